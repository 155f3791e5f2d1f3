/*
 * Reads a raw transaction's nonce, and its gas limit, straight from the front of its RLP encoding,
 * and keeps the two admission caches. enterTx strips a typed transaction's type byte and opens the
 * field list, readNonce steps past the chain id when there is one, and fastTxNonceGas then skips
 * the fee fields to reach the gas limit. SenderCache maps a transaction hash to its non-zero
 * sender under a reader/writer lock and empties itself when full. NonceCache keeps, per sender,
 * the next expected nonce plus a 128-bit record of nonces admitted beyond it, and drops all of it
 * whenever the shared epoch counter moves.
 */
#include "orvex/app/checktx_cache.hpp"

#include <bit>
#include <mutex>

#include "orvex/rlp/rlp.hpp"

namespace orvex::app {

namespace {

/// Enters the transaction's field list: past the type byte of a typed transaction (1, 2, 3 or
/// 74). Tells how many fee fields sit between the nonce and the gas limit, and whether a chain id
/// comes first.
struct TxLayout {
    // The field list with the type byte and list header removed; each read below takes from its
    // front, so reads must follow the field order.
    BytesView fields;
    bool chainIdFirst = false;
    // Fee items between the nonce and the gas limit: legacy and type 1 have one gas price, types
    // 2, 3 and 74 a tip cap and a fee cap.
    int feeFields = 1;
};

std::optional<TxLayout> enterTx(BytesView raw) {
    if (raw.empty())
        return std::nullopt;
    const std::uint8_t first = raw[0];
    TxLayout layout;
    // A byte below 0x80 cannot open an RLP list, so it is read as a transaction type; a legacy
    // transaction starts directly with its list header.
    if (first < 0x80) {
        if (first != 1 && first != 2 && first != 3 && first != 74)
            return std::nullopt;
        raw = raw.subspan(1);
        layout.chainIdFirst = true;
        // Access-list transactions carry one gas price; the others a tip cap and a fee cap.
        layout.feeFields = first == 1 ? 1 : 2;
    }
    auto list = rlp::readList(raw);
    if (!list)
        return std::nullopt;
    layout.fields = *list;
    return layout;
}

std::optional<std::uint64_t> readNonce(TxLayout& layout) {
    // Typed transactions start with the chain id, read as a 256-bit integer only to step past it.
    if (layout.chainIdFirst && !rlp::readUint256(layout.fields))
        return std::nullopt;
    auto n = rlp::readUint64(layout.fields);
    return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> fastTxNonce(BytesView raw) {
    auto layout = enterTx(raw);
    return layout ? readNonce(*layout) : std::nullopt;
}

std::optional<TxNonceGas> fastTxNonceGas(BytesView raw) {
    auto layout = enterTx(raw);
    if (!layout)
        return std::nullopt;
    auto nonce = readNonce(*layout);
    if (!nonce)
        return std::nullopt;
    // Example, type 2: chain id, nonce, tip cap, fee cap, gas limit; after the nonce two items are
    // skipped and the next field is the gas limit. A legacy list skips only its gas price.
    for (int i = 0; i < layout->feeFields; ++i)
        if (!rlp::readItem(layout->fields))
            return std::nullopt;
    auto gas = rlp::readUint64(layout->fields);
    if (!gas)
        return std::nullopt;
    return TxNonceGas{*nonce, *gas};
}

// A non-positive maxEntries disables the cache and leaves max_ at 0, so a negative limit never
// converts to a huge size_t.
SenderCache::SenderCache(bool enabled, std::int64_t maxEntries)
    : enabled_(enabled && maxEntries > 0),
      max_(maxEntries > 0 ? static_cast<std::size_t>(maxEntries) : 0) {}

std::optional<Address> SenderCache::get(const Hash& txHash) const {
    if (!enabled_)
        return std::nullopt;
    std::shared_lock lock(mu_);
    auto it = map_.find(txHash);
    // A stored zero address counts as a miss, matching set, which never stores one.
    if (it == map_.end() || it->second.isZero())
        return std::nullopt;
    return it->second;
}

void SenderCache::set(const Hash& txHash, const Address& sender) {
    if (!enabled_ || sender.isZero())
        return;
    std::unique_lock lock(mu_);
    // The check runs before the insert, so with max 2 a third hash empties the map and leaves one
    // entry, even when that hash was already present.
    if (map_.size() >= max_)
        map_ = {};
    map_[txHash] = sender;
}

std::size_t SenderCache::size() const {
    std::shared_lock lock(mu_);
    return map_.size();
}

// Only a reference to the epoch counter is kept: the counter must outlive the cache, and each
// access compares it with cacheEpoch_.
NonceCache::NonceCache(bool enabled, const std::atomic<std::int64_t>& epoch)
    : enabled_(enabled), epoch_(epoch) {}

// Caller holds the unique lock. A changed epoch drops every entry with its ahead record, so
// nothing learned in one epoch is used in the next.
void NonceCache::resetIfStaleLocked(std::int64_t current) {
    if (cacheEpoch_ != current) {
        map_ = {};
        cacheEpoch_ = current;
    }
}

void NonceCache::AheadBits::shiftRight(std::uint64_t n) {
    // Shifts of 128 or more clear both words; the n > 0 guard keeps n == 0 from computing hi <<
    // 64, which C++ leaves undefined.
    if (n >= 128) {
        lo = hi = 0;
    } else if (n >= 64) {
        lo = hi >> (n - 64);
        hi = 0;
    } else if (n > 0) {
        lo = (lo >> n) | (hi << (64 - n));
        hi >>= n;
    }
}

int NonceCache::AheadBits::trailingOnes() const {
    const int low = std::countr_one(lo);
    // The hi word is counted only when all 64 bits of lo are set, so the result runs from 0 to
    // 128.
    return low < 64 ? low : 64 + std::countr_one(hi);
}

void NonceCache::advance(Entry& e, std::uint64_t next) {
    // Line the record up so that bit 0 stands for `next`, then skip the run of admitted nonces
    // that starts there.
    e.ahead.shiftRight(next - e.next - 1);
    // The shift above cannot wrap: bump calls this only when next exceeds e.next. Example: next 10
    // with bits for 11, 12, 13; advance(e, 11) shifts by 0, finds a run of 3 and sets next to 14.
    const int run = e.ahead.trailingOnes();
    e.next = next + static_cast<std::uint64_t>(run);
    // Shifting by run + 1 also drops the zero bit at the new next, so bit 0 again stands for next
    // + 1.
    e.ahead.shiftRight(static_cast<std::uint64_t>(run) + 1);
}

std::optional<std::uint64_t> NonceCache::get(const Address& sender) {
    if (!enabled_)
        return std::nullopt;
    const std::int64_t current = epoch_.load();
    {
        std::shared_lock lock(mu_);
        // Fast path under the shared lock while the epoch is current; a stale epoch falls through
        // to the unique lock, which re-reads the counter since it may have moved again, and a
        // thread arriving after another's reset finds nothing to reset.
        if (cacheEpoch_ == current) {
            auto it = map_.find(sender);
            if (it == map_.end())
                return std::nullopt;
            return it->second.next;
        }
    }
    std::unique_lock lock(mu_);
    resetIfStaleLocked(epoch_.load());
    auto it = map_.find(sender);
    if (it == map_.end())
        return std::nullopt;
    return it->second.next;
}

void NonceCache::set(const Address& sender, std::uint64_t nonce) {
    if (!enabled_)
        return;
    std::unique_lock lock(mu_);
    resetIfStaleLocked(epoch_.load());
    // Replaces the whole entry, so nonces recorded ahead of the old one are dropped.
    map_[sender] = Entry{nonce, {}};
}

void NonceCache::bump(const Address& sender, std::uint64_t nonce) {
    if (!enabled_)
        return;
    std::unique_lock lock(mu_);
    resetIfStaleLocked(epoch_.load());
    auto it = map_.find(sender);
    // Without an entry the stored value is nonce + 1; an entry already above nonce is left alone,
    // e.g. next 9 and bump(a, 3) keeps 9.
    if (it == map_.end())
        map_.emplace(sender, Entry{nonce + 1, {}});
    else if (it->second.next <= nonce)
        advance(it->second, nonce + 1);
}

void NonceCache::admitAhead(const Address& sender, std::uint64_t nonce) {
    if (!enabled_)
        return;
    std::unique_lock lock(mu_);
    resetIfStaleLocked(epoch_.load());
    auto it = map_.find(sender);
    // Without an entry there is no base to count from; a nonce at or below next is already
    // counted.
    if (it == map_.end() || nonce <= it->second.next)
        return;
    // Bits count from next + 1: with next 10, nonce 11 is bit 0 and nonce 138 is bit 127, the last
    // kept; 139 is dropped.
    const std::uint64_t bit = nonce - it->second.next - 1;
    if (bit < 64)
        it->second.ahead.lo |= std::uint64_t{1} << bit;
    else if (bit < kAheadRecord)
        it->second.ahead.hi |= std::uint64_t{1} << (bit - 64);
}

}  // namespace orvex::app
