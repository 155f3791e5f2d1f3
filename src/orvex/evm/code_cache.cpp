#include "orvex/evm/code_cache.hpp"

namespace orvex::evm {

CodeCache::CodeCache(std::size_t maxBytes) : shardMaxBytes_(maxBytes / kShards) {}

std::shared_ptr<const CodeAnalysis> CodeCache::get(BytesView code, const Hash& codeHash,
                                                   Revision rev) {
    Shard& s = shardOf(codeHash);
    {
        std::lock_guard lock(s.mu);
        auto it = s.index.find(codeHash);
        if (it != s.index.end() && it->second->analysis->rev == rev) {
            s.lru.splice(s.lru.begin(), s.lru, it->second);
            return it->second->analysis;
        }
    }
    // Analysed outside the lock: other threads keep using the shard meanwhile.
    auto fresh = std::make_shared<CodeAnalysis>();
    analyzeCode(code, rev, *fresh);
    std::shared_ptr<const CodeAnalysis> analysis = std::move(fresh);

    std::lock_guard lock(s.mu);
    auto it = s.index.find(codeHash);
    if (it != s.index.end()) {
        if (it->second->analysis->rev == rev) {
            // Another thread got there first: keep one.
            s.lru.splice(s.lru.begin(), s.lru, it->second);
            return it->second->analysis;
        }
        // Block gas depends on the revision: the newer analysis replaces the other.
        s.bytes -= it->second->analysis->memoryBytes();
        s.lru.erase(it->second);
        s.index.erase(it);
    }
    s.lru.push_front(Entry{codeHash, analysis});
    s.index.emplace(codeHash, s.lru.begin());
    s.bytes += analysis->memoryBytes();
    evictOver(s);
    return analysis;
}

void CodeCache::evictOver(Shard& s) {
    // The entry just added stays even when it alone passes the bound: its caller runs it now.
    while (s.bytes > shardMaxBytes_ && s.lru.size() > 1) {
        const Entry& last = s.lru.back();
        s.bytes -= last.analysis->memoryBytes();
        s.index.erase(last.hash);
        s.lru.pop_back();
    }
}

void CodeCache::clear() {
    for (Shard& s : shards_) {
        std::lock_guard lock(s.mu);
        s.index.clear();
        s.lru.clear();
        s.bytes = 0;
    }
}

std::size_t CodeCache::bytes() const {
    std::size_t total = 0;
    for (const Shard& s : shards_) {
        std::lock_guard lock(s.mu);
        total += s.bytes;
    }
    return total;
}

CodeCache& sharedCodeCache() {
    static CodeCache cache;
    return cache;
}

}  // namespace orvex::evm
