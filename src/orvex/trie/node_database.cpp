#include "orvex/trie/node_database.hpp"

#include <cstring>
#include <mutex>

namespace orvex::trie {

void NodeDatabase::Shard::insert(const Hash& hash, BytesView encoded) {
    if (map.contains(hash))
        return;
    const std::size_t n = encoded.size();
    std::uint8_t* dst;
    if (n > kChunk / 4) {
        // A large node gets a chunk of its own rather than wasting the rest of the current one.
        chunks.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(n));
        dst = chunks.back().get();
    } else {
        if (left < n) {
            chunks.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kChunk));
            cur = chunks.back().get();
            left = kChunk;
        }
        dst = cur;
        cur += n;
        left -= n;
    }
    if (n != 0)
        std::memcpy(dst, encoded.data(), n);
    bytes += n;
    map.emplace(hash, BytesView{dst, n});
}

std::optional<BytesView> NodeDatabase::find(const Hash& hash) const {
    const Shard& s = shards_[shardIndex(hash)];
    std::shared_lock lock(s.mu);
    auto it = s.map.find(hash);
    if (it == s.map.end())
        return std::nullopt;
    return it->second;
}

std::shared_ptr<const Bytes> NodeDatabase::get(const Hash& hash) const {
    auto v = find(hash);
    if (!v)
        return nullptr;
    return std::make_shared<const Bytes>(v->begin(), v->end());
}

void NodeDatabase::put(const Hash& hash, BytesView encoded) {
    Shard& s = shards_[shardIndex(hash)];
    std::unique_lock lock(s.mu);
    s.insert(hash, encoded);
}

void NodeDatabase::putBatch(const NodeBatch& batch) {
    if (batch.empty())
        return;
    // Bucket the batch by shard first so each shard's write lock is taken once and held only
    // for its own inserts.
    const auto& entries = batch.entries();
    std::array<std::uint32_t, kShards + 1> start{};
    for (const auto& e : entries)
        ++start[shardIndex(e.hash) + 1];
    for (std::size_t i = 1; i <= kShards; ++i)
        start[i] += start[i - 1];
    std::vector<std::uint32_t> order(entries.size());
    auto fill = start;
    for (std::uint32_t i = 0; i < entries.size(); ++i)
        order[fill[shardIndex(entries[i].hash)]++] = i;
    for (std::size_t sh = 0; sh < kShards; ++sh) {
        if (start[sh] == start[sh + 1])
            continue;
        Shard& s = shards_[sh];
        std::unique_lock lock(s.mu);
        for (std::uint32_t k = start[sh]; k < start[sh + 1]; ++k) {
            const auto& e = entries[order[k]];
            s.insert(e.hash, batch.encoded(e));
        }
    }
}

std::size_t NodeDatabase::size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
        std::shared_lock lock(s.mu);
        n += s.map.size();
    }
    return n;
}

std::size_t NodeDatabase::byteSize() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
        std::shared_lock lock(s.mu);
        n += s.bytes;
    }
    return n;
}

}  // namespace orvex::trie
