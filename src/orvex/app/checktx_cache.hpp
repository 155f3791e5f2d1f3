#pragma once

// The two caches of transaction admission, shared with proposal assembly and finalization:
// the sender per transaction hash (survives commits, emptied wholesale when full) and the next
// expected nonce per sender (valid for one admission epoch, i.e. one height).
// Each has its own reader/writer lock; no code holds both.

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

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
    std::unordered_map<Hash, Address, FixedBytesHasher> map_;
};

class NonceCache {
  public:
    NonceCache(bool enabled, const std::atomic<std::int64_t>& epoch);
    bool enabled() const { return enabled_; }
    std::optional<std::uint64_t> get(const Address& sender);
    void set(const Address& sender, std::uint64_t nonce);
    /// Stores nonce + 1 unless the entry is already above `nonce`.
    void bump(const Address& sender, std::uint64_t nonce);

  private:
    void resetIfStaleLocked(std::int64_t current);

    bool enabled_;
    const std::atomic<std::int64_t>& epoch_;
    mutable std::shared_mutex mu_;
    std::int64_t cacheEpoch_ = 0;
    std::unordered_map<Address, std::uint64_t, FixedBytesHasher> map_;
};

}  // namespace orvex::app
