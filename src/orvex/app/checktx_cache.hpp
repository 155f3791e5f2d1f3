#pragma once

// The two caches of transaction admission, shared with proposal assembly and finalization:
// the sender per transaction hash (survives commits, emptied wholesale when full) and the next
// expected nonce per sender with the nonces already admitted beyond it (valid for one admission
// epoch, i.e. one height).
// Each has its own reader/writer lock; no code holds both.

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include <boost/unordered/unordered_flat_map.hpp>

#include "orvex/common/bytes.hpp"

namespace orvex::app {

/// The nonce of a raw transaction read without decoding all of it: legacy lists and the typed
/// types 1, 2, 3 and 74. Nothing for anything else or on an RLP error.
std::optional<std::uint64_t> fastTxNonce(BytesView raw);

struct TxNonceGas {
    std::uint64_t nonce = 0;
    std::uint64_t gas = 0;
};

/// The nonce and the gas limit read in one pass over the front of the encoding, for the same
/// types as `fastTxNonce`; nothing when either cannot be read.
std::optional<TxNonceGas> fastTxNonceGas(BytesView raw);

class SenderCache {
  public:
    /// Enabled only when `enabled` and `maxEntries` > 0.
    SenderCache(bool enabled, std::int64_t maxEntries);
    bool enabled() const { return enabled_; }
    /// A non-zero cached sender.
    std::optional<Address> get(const Hash& txHash) const;
    /// Ignores the zero address; a full map is emptied before the new entry goes in.
    void set(const Hash& txHash, const Address& sender);
    std::size_t size() const;

  private:
    bool enabled_;
    std::size_t max_;
    mutable std::shared_mutex mu_;
    // Flat: every transaction of a block is looked up here, and a node per entry made each
    // lookup a chain of cache misses.
    boost::unordered_flat_map<Hash, Address, FixedBytesHasher> map_;
};

class NonceCache {
  public:
    /// How far past a sender's next expected nonce the cache remembers admitted nonces: the
    /// default future-nonce window of admission.
    static constexpr std::uint64_t kAheadRecord = 128;

    NonceCache(bool enabled, const std::atomic<std::int64_t>& epoch);
    bool enabled() const { return enabled_; }
    /// The sender's pending nonce: the next one not yet admitted in a row.
    std::optional<std::uint64_t> get(const Address& sender);
    /// Replaces the entry; nonces recorded ahead of the old one are forgotten.
    void set(const Address& sender, std::uint64_t nonce);
    /// Stores nonce + 1 unless the entry is already above `nonce`, then moves on past every
    /// nonce already admitted ahead of it.
    void bump(const Address& sender, std::uint64_t nonce);
    /// Remembers a nonce admitted beyond the sender's entry (a gap below it), so that `bump`
    /// moves past it once the gap is filled. Only the `kAheadRecord` nonces after the entry are
    /// kept; without an entry nothing is.
    void admitAhead(const Address& sender, std::uint64_t nonce);

  private:
    /// Bit i stands for nonce `next` + 1 + i.
    struct AheadBits {
        std::uint64_t lo = 0;
        std::uint64_t hi = 0;
        void shiftRight(std::uint64_t n);
        int trailingOnes() const;
    };
    struct Entry {
        std::uint64_t next = 0;
        AheadBits ahead;
    };

    void resetIfStaleLocked(std::int64_t current);
    static void advance(Entry& e, std::uint64_t next);

    bool enabled_;
    const std::atomic<std::int64_t>& epoch_;
    mutable std::shared_mutex mu_;
    std::int64_t cacheEpoch_ = 0;
    std::unordered_map<Address, Entry, FixedBytesHasher> map_;
};

}  // namespace orvex::app
