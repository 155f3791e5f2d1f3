#pragma once

#include <array>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "orvex/common/bytes.hpp"
#include "orvex/evm/code_analysis.hpp"
#include "orvex/evm/revision.hpp"

namespace orvex::evm {

/// Code analyses kept by code hash and shared by every interpreter of the process (the block
/// thread and the RPC readers), so that a contract is analysed once rather than once per thread
/// and per transaction. Bounded in bytes; when full, the analyses used least recently go first.
/// Safe to use from many threads at once: an analysis, once published, is never changed, and
/// a caller holds it by shared pointer for as long as its frame runs, even if it is evicted
/// meanwhile.
class CodeCache {
public:
    /// Bytes of analyses kept by default.
    static constexpr std::size_t kDefaultMaxBytes = std::size_t{64} << 20;

    explicit CodeCache(std::size_t maxBytes = kDefaultMaxBytes);
    CodeCache(const CodeCache&) = delete;
    CodeCache& operator=(const CodeCache&) = delete;

    /// The analysis of `code` (whose hash is `codeHash`) at revision `rev`: the kept one, or a
    /// new one, kept from then on. Two threads missing at once may both analyse; one result is
    /// kept, and both are equal.
    std::shared_ptr<const CodeAnalysis> get(BytesView code, const Hash& codeHash, Revision rev);

    /// Drops every analysis.
    void clear();

    /// Bytes of the analyses kept, for tests and metrics.
    std::size_t bytes() const;

private:
    /// Hashes spread over shards, each with a lock and its own share of the bound, so that
    /// threads running different contracts seldom wait for each other.
    static constexpr std::size_t kShards = 8;

    struct Entry {
        Hash hash;
        std::shared_ptr<const CodeAnalysis> analysis;
    };
    struct Shard {
        mutable std::mutex mu;
        std::list<Entry> lru;  // most recently used first
        std::unordered_map<Hash, std::list<Entry>::iterator> index;
        std::size_t bytes = 0;
    };

    Shard& shardOf(const Hash& h) { return shards_[h[0] % kShards]; }
    void evictOver(Shard& s);

    std::size_t shardMaxBytes_;
    std::array<Shard, kShards> shards_;
};

/// The process's cache, used by every VM not given one of its own.
CodeCache& sharedCodeCache();

}  // namespace orvex::evm
