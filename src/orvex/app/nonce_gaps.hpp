#pragma once

// Transactions admitted above a nonce gap, with the height at which each was first seen. Such a
// transaction can only be mined once its sender fills the gap; CometBFT 0.38 keeps a mempool
// entry until the application refuses it on a re-check, so the re-check of one that has waited
// too long refuses it and the mempool lets it go. Executable transactions never expire.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "orvex/common/bytes.hpp"

namespace orvex::app {

class NonceGapWatch {
  public:
    /// `ttlBlocks` ≤ 0 turns the watch off. At most `maxEntries` transactions are remembered;
    /// past that, records older than the TTL are dropped and, if still full, new ones are not
    /// kept (such a transaction then only expires once it is noted again).
    NonceGapWatch(std::int64_t ttlBlocks, std::size_t maxEntries);

    bool enabled() const { return ttl_ > 0; }

    /// Notes a transaction found above its sender's pending nonce at committed height `height`;
    /// true when it was first noted `ttlBlocks` or more blocks ago.
    bool waitedTooLong(const Hash& txHash, std::int64_t height);

    std::size_t size() const;

  private:
    void pruneLocked(std::int64_t height);

    const std::int64_t ttl_;
    const std::size_t max_;
    mutable std::mutex mu_;
    std::unordered_map<Hash, std::int64_t, FixedBytesHasher> firstSeen_;
    std::int64_t lastPrune_ = 0;
};

}  // namespace orvex::app
