#pragma once

// The fee split: shares of a block's base fees, priority fees and builder payment moved from
// the coinbase into the sentinel and validator reward contracts, base-fee shares possibly held
// back until a later block. The ledger holds what is held back and decides every payment; the
// payments themselves go through a RewardSink (the executor's deposit calls in the open block).

#include <cstdint>
#include <optional>
#include <vector>

#include "orvex/app/settings.hpp"
#include "orvex/common/bigint.hpp"
#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"

namespace orvex::app {

struct pendingSentinelReward {
    std::int64_t unlockAt = 0;  // Unix seconds
    BigInt amount;              // wei
    std::int64_t height = 0;    // block whose fees it comes from
};

struct pendingValidatorReward {
    std::int64_t unlockAt = 0;
    BigInt amount;
    std::int64_t height = 0;
    Address operatorAddr;  // the validator credited
};

/// ⌊amount × bps / 10000⌋; 0 for an absent or non-positive amount, or bps ≤ 0.
BigInt shareAmount(const std::optional<BigInt>& amount, std::int64_t bps);

/// The deposit calls of the fee split, made inside the open block.
class RewardSink {
  public:
    virtual ~RewardSink() = default;
    /// `deposit(height, amount, amount)` on the sentinel reward contract with `amount` as value.
    virtual Status depositSentinelReward(std::int64_t height, const BigInt& amount) = 0;
    /// `deposit(operator, unlockAt)` on the validator reward contract with `amount` as value.
    virtual Status depositValidatorReward(const Address& operatorAddr,
                                          std::uint64_t unlockAt,
                                          const BigInt& amount) = 0;
};

/// What the split of one block starts from.
struct BlockFees {
    std::int64_t height = 0;
    std::int64_t time = 0;  // block time, Unix seconds
    BigInt base;            // base fees the coinbase collected in the block
    BigInt tips;            // priority fees
    std::optional<BigInt> builderPayment;
    Address operatorAddr;  // the proposer's operator; zero when unknown
};

/// The held-back rewards, in insertion order. They live in memory only: a restarted node
/// rebuilds them by replaying the chain from its first block, since every decision here depends
/// on block data and settings alone (never on the local clock), so every node holds the same
/// lists and makes the same deposits.
class RewardLedger {
  public:
    explicit RewardLedger(const AppSettings& s) : s_(s) {}

    /// The whole split of one block, then the payment of every held-back reward due at its time.
    /// Failed payments are logged and never fail the block.
    void handleRewardSplits(const BlockFees& fees, RewardSink& sink);

    /// Appends a sentinel reward; nothing for a non-positive amount or without a sentinel
    /// contract (it could never be paid).
    void enqueueSentinelReward(std::int64_t height, std::int64_t unlockAt, const BigInt& amount);
    /// Appends a validator reward; nothing for a non-positive amount, a zero operator or
    /// without a validator reward contract.
    void enqueueValidatorReward(std::int64_t height,
                                std::int64_t unlockAt,
                                const BigInt& amount,
                                const Address& operatorAddr);
    /// Pays every entry due at block time `now`, sentinel list first; an entry whose payment
    /// fails stays, and the entries that stay keep their order.
    void flushScheduledRewards(std::int64_t now, RewardSink& sink);

    const std::vector<pendingSentinelReward>& pendingSentinelRewards() const { return sentinel_; }
    const std::vector<pendingValidatorReward>& pendingValidatorRewards() const {
        return validator_;
    }

  private:
    const AppSettings& s_;
    std::vector<pendingSentinelReward> sentinel_;
    std::vector<pendingValidatorReward> validator_;
};

}  // namespace orvex::app
