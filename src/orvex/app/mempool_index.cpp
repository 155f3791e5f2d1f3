/*
 * Keeps one waiting transaction per sender and nonce, indexed both by that slot and by hash, under
 * one mutex. offer makes admission's decision: a same-hash offer refreshes the entry, a different
 * hash must outbid the occupant to take the slot in place, and a new slot needs room, with stale
 * entries pruned first when a bound is reached. touch, erase and mined keep the index in step with
 * re-checks and blocks. Every mutation keeps byHash_ holding exactly the hashes stored in bySlot_,
 * and bytes_ equal to the sum of their raw sizes.
 */
#include "orvex/app/mempool_index.hpp"

#include <algorithm>

namespace orvex::app {

namespace {

/// old + 10% of old (rounded down), or nothing when that does not fit in 256 bits.
std::optional<uint256> bumped(const uint256& old) {
    // Splitting old into hundreds and a remainder avoids forming old * 10, which could overflow,
    // yet equals floor(old * 10 / 100) exactly: 1000 gives 100 + 0 = 100, and 5 gives 0 + 0 = 0.
    const uint256 extra = old / uint256{100} * uint256{kReplacementBumpPercent} +
                          old % uint256{100} * uint256{kReplacementBumpPercent} / uint256{100};
    const uint256 sum = old + extra;
    // Unsigned addition wraps on overflow, so a sum below old reveals it; no raise can then
    // qualify.
    if (sum < old)
        return std::nullopt;
    return sum;
}

bool raisedEnough(const uint256& oldV, const uint256& newV) {
    // The strict check matters when the bump rounds to 0: an old tip of 5 needs only 5 by the
    // bump, but must still reach 6.
    if (newV <= oldV)
        return false;
    const auto need = bumped(oldV);
    return need && newV >= *need;
}

}  // namespace

bool outbids(const uint256& oldCap, const uint256& oldTip, const uint256& newCap,
             const uint256& newTip) {
    return raisedEnough(oldCap, newCap) && raisedEnough(oldTip, newTip);
}

MempoolIndex::MempoolIndex(std::size_t maxEntries, std::size_t maxBytes)
    : maxEntries_(maxEntries), maxBytes_(maxBytes) {}

MempoolIndex::Offer MempoolIndex::offer(WaitingTx tx, std::int64_t height) {
    std::lock_guard lock(mu_);
    const Key key{tx.sender, tx.nonce};
    // Set before any branch so the stored entry, whether added or replacing, carries the height of
    // this decision.
    tx.lastChecked = height;
    if (auto it = bySlot_.find(key); it != bySlot_.end()) {
        WaitingTx& old = it->second;
        if (old.hash == tx.hash) {
            old.lastChecked = height;
            return Offer::Known;
        }
        if (!outbids(old.feeCap, old.tip, tx.feeCap, tx.tip))
            return Offer::Underpriced;
        // The slot is taken over in place: the replacement never needs room of its own beyond
        // the difference in size.
        if (bytes_ - old.raw.size() + tx.raw.size() > maxBytes_) {
            // Over the byte bound the old entry is dropped as well, leaving the slot empty, so
            // neither transaction is listed or replaceable there.
            eraseLocked(it);
            return Offer::NotIndexed;
        }
        // The old hash must leave byHash_ before the new one goes in, or a lookup by the old hash
        // would reach the new entry.
        byHash_.erase(old.hash);
        bytes_ = bytes_ - old.raw.size() + tx.raw.size();
        byHash_.emplace(tx.hash, key);
        old = std::move(tx);
        return Offer::Replaced;
    }
    // Pruning runs only when a new slot would pass a bound; the check repeats because pruning
    // removes only stale entries and may free nothing.
    if (bySlot_.size() >= maxEntries_ || bytes_ + tx.raw.size() > maxBytes_)
        pruneLocked(height);
    if (bySlot_.size() >= maxEntries_ || bytes_ + tx.raw.size() > maxBytes_)
        return Offer::NotIndexed;
    bytes_ += tx.raw.size();
    byHash_.emplace(tx.hash, key);
    bySlot_.emplace(key, std::move(tx));
    return Offer::Added;
}

std::optional<Hash> MempoolIndex::liveAt(const Address& sender, std::uint64_t nonce) const {
    std::lock_guard lock(mu_);
    auto it = bySlot_.find(Key{sender, nonce});
    if (it == bySlot_.end())
        return std::nullopt;
    return it->second.hash;
}

bool MempoolIndex::superseded(const Hash& hash, const Address& sender,
                              std::uint64_t nonce) const {
    const auto live = liveAt(sender, nonce);
    return live && *live != hash;
}

void MempoolIndex::touch(const Hash& hash, std::int64_t height) {
    std::lock_guard lock(mu_);
    // An unknown hash is ignored; at() relies on each byHash_ key having its slot in bySlot_.
    if (auto it = byHash_.find(hash); it != byHash_.end())
        bySlot_.at(it->second).lastChecked = height;
}

void MempoolIndex::erase(const Hash& hash) {
    std::lock_guard lock(mu_);
    if (auto it = byHash_.find(hash); it != byHash_.end())
        eraseLocked(bySlot_.find(it->second));
}

void MempoolIndex::mined(std::span<const std::pair<Address, std::uint64_t>> slots) {
    std::lock_guard lock(mu_);
    for (const auto& [sender, nonce] : slots)
        if (auto it = bySlot_.find(Key{sender, nonce}); it != bySlot_.end())
            eraseLocked(it);
}

std::optional<WaitingTx> MempoolIndex::byHash(const Hash& hash) const {
    std::lock_guard lock(mu_);
    auto it = byHash_.find(hash);
    if (it == byHash_.end())
        return std::nullopt;
    // Returns a copy, which stays valid after the lock is released.
    return bySlot_.at(it->second);
}

std::vector<WaitingTx> MempoolIndex::list(const std::optional<Address>& sender) const {
    std::lock_guard lock(mu_);
    std::vector<WaitingTx> out;
    // Keys order by sender then nonce, so lower_bound at nonce 0 lands on the sender's first entry
    // and the loop stops at the first other sender.
    auto it = sender ? bySlot_.lower_bound(Key{*sender, 0}) : bySlot_.begin();
    for (; it != bySlot_.end() && (!sender || it->first.first == *sender); ++it)
        out.push_back(it->second);
    return out;
}

std::size_t MempoolIndex::size() const {
    std::lock_guard lock(mu_);
    return bySlot_.size();
}

std::size_t MempoolIndex::bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

// Caller holds mu_ and passes a valid bySlot_ iterator; both maps and the byte count change
// together.
void MempoolIndex::eraseLocked(std::map<Key, WaitingTx>::iterator it) {
    bytes_ -= it->second.raw.size();
    byHash_.erase(it->second.hash);
    bySlot_.erase(it);
}

void MempoolIndex::pruneLocked(std::int64_t height) {
    for (auto it = bySlot_.begin(); it != bySlot_.end();) {
        // next is taken before any erase, since erasing invalidates it.
        auto next = std::next(it);
        // Stale means last accepted before height - 1: at height 7, an entry last checked at 5
        // goes and one checked at 6 stays.
        if (it->second.lastChecked < height - 1)
            eraseLocked(it);
        it = next;
    }
}

}  // namespace orvex::app
