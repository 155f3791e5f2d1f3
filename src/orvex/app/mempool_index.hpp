#pragma once

// The transactions waiting in CometBFT's mempool, as admission saw them, keyed by sender and
// nonce. CometBFT keys its mempool by transaction hash, so a fee bump with the same sender and
// nonce sits there beside the transaction it replaces until the next re-check refuses the old
// one; this index says which of the two is the live one, for admission (the re-check refusal),
// proposal assembly (never both in a block) and the gateway (txpool_*, pending lookups).
//
// CometBFT tells the application neither when it evicts a transaction nor when it has stopped
// re-checking one, so an entry not checked at the last two heights counts as gone and is the
// first to make room. The index holds at most `maxEntries` transactions and `maxBytes` of raw
// encodings; past that a new transaction is admitted without being indexed.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "orvex/common/bytes.hpp"
#include "orvex/common/uint256.hpp"

namespace orvex::app {

/// A bump must raise both the fee cap and the tip by this share (in percent) of the old values.
inline constexpr unsigned kReplacementBumpPercent = 10;

/// Whether a transaction with fee cap `newCap` and tip `newTip` may replace one with `oldCap`
/// and `oldTip` (legacy and access-list transactions: cap = tip = gas price). Both must be
/// higher, and by at least 10% of the old value rounded down to whole wei.
bool outbids(const uint256& oldCap, const uint256& oldTip, const uint256& newCap,
             const uint256& newTip);

struct WaitingTx {
    Hash hash;
    Address sender;
    std::uint64_t nonce = 0;
    uint256 feeCap;
    uint256 tip;
    Bytes raw;
    std::int64_t lastChecked = 0;  // committed height of the last check that accepted it
};

class MempoolIndex {
  public:
    MempoolIndex(std::size_t maxEntries, std::size_t maxBytes);

    enum class Offer : std::uint8_t {
        Added,        // nothing waited at its sender and nonce
        Replaced,     // it outbid the transaction waiting there, which is no longer live
        Underpriced,  // another transaction waits there and is not outbid: refuse this one
        Known,        // this very transaction is the one waiting there
        NotIndexed,   // no room: admitted, but neither replaceable nor listed
    };
    /// Admission's decision for `tx` at committed height `height`, recorded when it is taken.
    Offer offer(WaitingTx tx, std::int64_t height);

    /// The hash waiting at (sender, nonce), if any.
    std::optional<Hash> liveAt(const Address& sender, std::uint64_t nonce) const;
    /// Whether another transaction than `hash` is the live one at (sender, nonce).
    bool superseded(const Hash& hash, const Address& sender, std::uint64_t nonce) const;
    /// A re-check accepted `hash` at `height`.
    void touch(const Hash& hash, std::int64_t height);
    /// The transaction left the mempool (refused at a re-check).
    void erase(const Hash& hash);
    /// A block carried each sender's nonce: whatever waited there can no longer be mined.
    void mined(std::span<const std::pair<Address, std::uint64_t>> slots);

    std::optional<WaitingTx> byHash(const Hash& hash) const;
    /// Copies of every entry, ordered by sender and nonce; `sender` keeps only that sender's.
    std::vector<WaitingTx> list(const std::optional<Address>& sender = std::nullopt) const;
    std::size_t size() const;
    std::size_t bytes() const;

  private:
    using Key = std::pair<Address, std::uint64_t>;
    void eraseLocked(std::map<Key, WaitingTx>::iterator it);
    /// Drops entries not checked at `height` or the height before.
    void pruneLocked(std::int64_t height);

    const std::size_t maxEntries_;
    const std::size_t maxBytes_;
    mutable std::mutex mu_;
    std::map<Key, WaitingTx> bySlot_;
    boost::unordered_flat_map<Hash, Key, FixedBytesHasher> byHash_;
    std::size_t bytes_ = 0;
};

}  // namespace orvex::app
