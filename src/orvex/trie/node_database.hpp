#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "orvex/common/bytes.hpp"

namespace orvex::trie {

/// Nodes written by one commit, encoded back to back in one buffer.
class NodeBatch {
public:
    struct Entry {
        Hash hash;
        std::size_t offset;
        std::size_t size;
    };

    void add(const Hash& hash, BytesView encoded) {
        entries_.push_back({hash, data_.size(), encoded.size()});
        data_.insert(data_.end(), encoded.begin(), encoded.end());
    }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() {
        entries_.clear();
        data_.clear();
    }
    const std::vector<Entry>& entries() const { return entries_; }
    BytesView encoded(const Entry& e) const { return {data_.data() + e.offset, e.size}; }

    /// For the trie's commit, which encodes straight into the buffer.
    Bytes& buffer() { return data_; }
    std::vector<Entry>& entryList() { return entries_; }

private:
    std::vector<Entry> entries_;
    Bytes data_;
};

/// Hash-keyed store of encoded trie nodes, shared by every trie of a chain. Nodes are only
/// ever added and their bytes never move (they sit in append-only arenas), so any root once
/// committed stays readable and a view handed out stays valid for the store's lifetime.
/// Thread-safe: many readers may look nodes up while one writer adds a batch; the map is
/// sharded so that a writer blocks only the readers of the shard it is filling at that moment.
class NodeDatabase {
public:
    NodeDatabase() = default;
    NodeDatabase(const NodeDatabase&) = delete;
    NodeDatabase& operator=(const NodeDatabase&) = delete;

    /// Encoded node by hash; the view stays valid as long as the store.
    std::optional<BytesView> find(const Hash& hash) const;
    bool contains(const Hash& hash) const { return find(hash).has_value(); }
    /// A copy of the node, null when unknown.
    std::shared_ptr<const Bytes> get(const Hash& hash) const;

    /// Adds a node; a node already present is kept (same hash, same content).
    void put(const Hash& hash, BytesView encoded);
    /// Adds every node of the batch, taking each shard's lock once.
    void putBatch(const NodeBatch& batch);

    std::size_t size() const;
    /// Bytes of node encodings held.
    std::size_t byteSize() const;

private:
    static constexpr std::size_t kShards = 64;
    static constexpr std::size_t kChunk = 256 * 1024;
    struct Shard {
        mutable std::shared_mutex mu;
        boost::unordered_flat_map<Hash, BytesView, FixedBytesHasher> map;
        std::vector<std::unique_ptr<std::uint8_t[]>> chunks;
        std::uint8_t* cur = nullptr;
        std::size_t left = 0;
        std::size_t bytes = 0;

        void insert(const Hash& hash, BytesView encoded);  // under the write lock
    };
    // The hasher mixes the leading bytes; shard on the last byte so that the two stay independent.
    static std::size_t shardIndex(const Hash& h) { return h[31] % kShards; }

    std::array<Shard, kShards> shards_;
};

}  // namespace orvex::trie
