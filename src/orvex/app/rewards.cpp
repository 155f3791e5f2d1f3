// GCC 12 misreads cpp_int copies at -O3 as out of bounds.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wstringop-overflow"

#include "orvex/app/rewards.hpp"

#include <limits>

#include "orvex/common/log.hpp"

namespace orvex::app {

namespace {

/// t + delay without wrapping: a huge configured delay means "never", not a time in the past.
std::int64_t unlockTime(std::int64_t t, std::int64_t delay) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(t, delay, &out))
        return delay > 0 ? std::numeric_limits<std::int64_t>::max()
                         : std::numeric_limits<std::int64_t>::min();
    return out;
}

/// A block time before 1970 would otherwise wrap to a far-future unsigned unlock time.
std::uint64_t unlockArg(std::int64_t unlockAt) {
    return unlockAt < 0 ? 0 : static_cast<std::uint64_t>(unlockAt);
}

}  // namespace

BigInt shareAmount(const std::optional<BigInt>& amount, std::int64_t bps) {
    if (!amount || *amount <= 0 || bps <= 0)
        return 0;
    return *amount * bps / 10000;
}

void RewardLedger::handleRewardSplits(const BlockFees& fees, RewardSink& sink) {
    const std::int64_t h = fees.height;
    const std::int64_t t = fees.time;
    // Without a sentinel contract a sentinel share could never be paid: it stays with the
    // coinbase instead of failing (and, held back, piling up) block after block.
    const bool sentinelOn = !s_.sentinelRewards.isZero();

    if (fees.base > 0) {
        const BigInt s = shareAmount(fees.base, s_.baseSentinelBps);
        const BigInt v = fees.base - s;
        const std::int64_t unlock = unlockTime(t, s_.baseDelaySeconds);
        if (s > 0 && sentinelOn) {
            if (s_.baseDelaySeconds <= 0) {
                if (auto st = sink.depositSentinelReward(h, s); !st)
                    logf("[fees] sentinel base deposit error: %v", st.error());
            } else {
                enqueueSentinelReward(h, unlock, s);
            }
        }
        if (v > 0 && !s_.validatorRewards.isZero() && !fees.operatorAddr.isZero()) {
            if (s_.baseDelaySeconds <= 0) {
                if (auto st = sink.depositValidatorReward(fees.operatorAddr, unlockArg(unlock), v);
                    !st)
                    logf("[fees] validator base deposit error: %v", st.error());
            } else {
                enqueueValidatorReward(h, unlock, v, fees.operatorAddr);
            }
        }
    }

    if (fees.tips > 0 && sentinelOn) {
        // Tips are never held back; the rest of them stays with the coinbase.
        if (const BigInt ts = shareAmount(fees.tips, s_.tipsSentinelBps); ts > 0)
            if (auto st = sink.depositSentinelReward(h, ts); !st)
                logf("[fees] sentinel tip deposit error: %v", st.error());
    }

    if (fees.builderPayment && *fees.builderPayment > 0 && sentinelOn) {
        if (const BigInt ps = shareAmount(fees.builderPayment, s_.pbsSentinelBps); ps > 0)
            if (auto st = sink.depositSentinelReward(h, ps); !st)
                logf("[fees] sentinel PBS deposit error: %v", st.error());
    }

    flushScheduledRewards(t, sink);
}

void RewardLedger::enqueueSentinelReward(std::int64_t height,
                                         std::int64_t unlockAt,
                                         const BigInt& amount) {
    if (amount <= 0 || s_.sentinelRewards.isZero())
        return;
    // An unlock time before 1970 is due at once. The local clock is never asked: a replaying
    // node must hold back exactly what the others did.
    sentinel_.push_back({unlockAt < 1 ? 1 : unlockAt, amount, height});
}

void RewardLedger::enqueueValidatorReward(std::int64_t height,
                                          std::int64_t unlockAt,
                                          const BigInt& amount,
                                          const Address& operatorAddr) {
    if (amount <= 0 || operatorAddr.isZero() || s_.validatorRewards.isZero())
        return;
    validator_.push_back({unlockAt < 1 ? 1 : unlockAt, amount, height, operatorAddr});
}

void RewardLedger::flushScheduledRewards(std::int64_t now, RewardSink& sink) {
    // Due is decided by block time alone, for the same reason as above.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < sentinel_.size(); ++i) {
        pendingSentinelReward& r = sentinel_[i];
        if (now >= r.unlockAt) {
            auto st = sink.depositSentinelReward(r.height, r.amount);
            if (st)
                continue;
            logf("[fees] sentinel payout error: %v", st.error());
        }
        if (kept != i)
            sentinel_[kept] = std::move(r);
        ++kept;
    }
    sentinel_.resize(kept);

    kept = 0;
    for (std::size_t i = 0; i < validator_.size(); ++i) {
        pendingValidatorReward& r = validator_[i];
        if (now >= r.unlockAt) {
            auto st = sink.depositValidatorReward(r.operatorAddr, unlockArg(r.unlockAt), r.amount);
            if (st)
                continue;
            logf("[fees] validator payout error: %v", st.error());
        }
        if (kept != i)
            validator_[kept] = std::move(r);
        ++kept;
    }
    validator_.resize(kept);
}

}  // namespace orvex::app
