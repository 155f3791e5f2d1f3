#include "orvex/trie/node_database.hpp"

#include <mutex>

namespace orvex::trie {

std::shared_ptr<const Bytes> NodeDatabase::get(const Hash& hash) const {
    const Shard& s = shardOf(hash);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(hash);
    return it == s.map.end() ? nullptr : it->second;
}

bool NodeDatabase::contains(const Hash& hash) const {
    const Shard& s = shardOf(hash);
    std::shared_lock lock(s.mu);
    return s.map.contains(hash);
}

void NodeDatabase::put(const Hash& hash, std::shared_ptr<const Bytes> encoded) {
    Shard& s = shards_[shardIndex(hash)];
    std::unique_lock lock(s.mu);
    s.map.try_emplace(hash, std::move(encoded));
}

void NodeDatabase::putBatch(const NodeBatch& batch) {
    if (batch.empty())
        return;
    // Bucket the batch by shard first so each shard's write lock is taken once and held only
    // for its own inserts.
    std::array<std::uint32_t, kShards + 1> start{};
    for (const auto& [h, _] : batch)
        ++start[shardIndex(h) + 1];
    for (std::size_t i = 1; i <= kShards; ++i)
        start[i] += start[i - 1];
    std::vector<std::uint32_t> order(batch.size());
    auto fill = start;
    for (std::uint32_t i = 0; i < batch.size(); ++i)
        order[fill[shardIndex(batch[i].first)]++] = i;
    for (std::size_t sh = 0; sh < kShards; ++sh) {
        if (start[sh] == start[sh + 1])
            continue;
        Shard& s = shards_[sh];
        std::unique_lock lock(s.mu);
        for (std::uint32_t k = start[sh]; k < start[sh + 1]; ++k) {
            const auto& [h, enc] = batch[order[k]];
            s.map.try_emplace(h, enc);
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

}  // namespace orvex::trie
