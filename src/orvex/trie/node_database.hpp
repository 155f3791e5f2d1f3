#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvex/common/bytes.hpp"

namespace orvex::trie {

/// Nodes written by one commit: (Keccak-256 of the encoding, encoding).
using NodeBatch = std::vector<std::pair<Hash, std::shared_ptr<const Bytes>>>;

/// Hash-keyed store of encoded trie nodes, shared by every trie of a chain. Nodes are only
/// ever added, so any root once committed stays readable. Thread-safe: many readers may look
/// nodes up while one writer adds a batch; the map is sharded so that a writer blocks only the
/// readers of the shard it is filling at that moment.
class NodeDatabase {
public:
    NodeDatabase() = default;
    NodeDatabase(const NodeDatabase&) = delete;
    NodeDatabase& operator=(const NodeDatabase&) = delete;

    /// Encoded node by hash; null when unknown.
    std::shared_ptr<const Bytes> get(const Hash& hash) const;
    bool contains(const Hash& hash) const;

    /// Runs `f(BytesView encoding)` under the shard's read lock, without copying the node
    /// handle; returns false (and does not call `f`) when the node is unknown.
    template <typename F>
    bool visit(const Hash& hash, F&& f) const {
        const Shard& s = shardOf(hash);
        std::shared_lock lock(s.mu);
        auto it = s.map.find(hash);
        if (it == s.map.end())
            return false;
        f(BytesView{*it->second});
        return true;
    }

    /// Adds a node; a node already present is kept (same hash, same content).
    void put(const Hash& hash, std::shared_ptr<const Bytes> encoded);
    /// Adds every node of the batch, taking each shard's lock once.
    void putBatch(const NodeBatch& batch);

    std::size_t size() const;

private:
    static constexpr std::size_t kShards = 64;
    struct Shard {
        mutable std::shared_mutex mu;
        std::unordered_map<Hash, std::shared_ptr<const Bytes>, FixedBytesHasher> map;
    };
    // The hasher mixes the leading bytes; shard on the last byte so that the two stay independent.
    static std::size_t shardIndex(const Hash& h) { return h[31] % kShards; }
    const Shard& shardOf(const Hash& h) const { return shards_[shardIndex(h)]; }

    std::array<Shard, kShards> shards_;
};

}  // namespace orvex::trie
