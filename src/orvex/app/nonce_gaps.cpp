#include "orvex/app/nonce_gaps.hpp"

#include <algorithm>

namespace orvex::app {

NonceGapWatch::NonceGapWatch(std::int64_t ttlBlocks, std::size_t maxEntries)
    : ttl_(std::max<std::int64_t>(ttlBlocks, 0)), max_(maxEntries) {}

bool NonceGapWatch::waitedTooLong(const Hash& txHash, std::int64_t height) {
    if (ttl_ <= 0)
        return false;
    std::lock_guard lock(mu_);
    // A record older than twice the TTL belongs to a transaction that left the mempool some
    // other way (mined, evicted, filled its gap and waited for space): sweep those now and then.
    if (height - lastPrune_ >= ttl_)
        pruneLocked(height);
    auto it = firstSeen_.find(txHash);
    if (it == firstSeen_.end()) {
        if (firstSeen_.size() >= max_)
            pruneLocked(height);
        if (firstSeen_.size() < max_)
            firstSeen_.emplace(txHash, height);
        return false;
    }
    if (height - it->second < ttl_)
        return false;
    firstSeen_.erase(it);
    return true;
}

std::size_t NonceGapWatch::size() const {
    std::lock_guard lock(mu_);
    return firstSeen_.size();
}

void NonceGapWatch::pruneLocked(std::int64_t height) {
    lastPrune_ = height;
    std::erase_if(firstSeen_, [&](const auto& kv) { return height - kv.second >= 2 * ttl_; });
}

}  // namespace orvex::app
