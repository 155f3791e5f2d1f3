/*
 * Exercises shareAmount and RewardLedger against a RewardSink double that records each successful
 * deposit and can be told to fail a number of calls. Each ledger test builds settings with both
 * reward contracts set. It feeds blocks through handleRewardSplits or flushScheduledRewards. It
 * then compares the recorded calls, the pending sentinel and validator queues and, where a
 * ScopedLogCapture is open, the logged lines. Fee amounts are chosen so that the default 8000 bps
 * base split gives whole numbers: a base of 1,000,000 becomes 800,000 for the sentinel and 200,000
 * for the validator.
 */
#include "orvex/app/rewards.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "orvex/common/log.hpp"

namespace orvex::app {
namespace {

// Fixed block time; the unlock times these tests expect are written as offsets from it, so every
// comparison is exact.
constexpr std::int64_t kTime = 1'700'000'000;

// Address with only the last byte set to b, so distinct b values give distinct contracts and
// operators.
Address addr(std::uint8_t b) {
    Address a;
    a[19] = b;
    return a;
}

/// Records every deposit in order; fails the ones it is told to.
struct RecordingSink final : RewardSink {
    // One successful deposit; the defaulted == compares whole call lists, so unused fields must
    // hold exactly what the tests write (height 0 for validator calls, empty operator and unlock 0
    // for sentinel calls).
    struct Call {
        char kind;  // 's' sentinel, 'v' validator
        std::int64_t height = 0;
        Address operatorAddr;
        std::uint64_t unlockAt = 0;
        BigInt amount;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;  // successful deposits only
    // Each failing call decrements its counter, so with 2 the next two calls of that kind fail and
    // the third succeeds; a failed call records nothing.
    int failSentinel = 0;     // that many sentinel deposits fail next
    int failValidator = 0;

    Status depositSentinelReward(std::int64_t height, const BigInt& amount) override {
        if (failSentinel > 0) {
            --failSentinel;
            return fail("sentinel reward call: execution reverted");
        }
        // Sentinel deposits carry the block height but no operator or unlock time.
        calls.push_back({'s', height, {}, 0, amount});
        return ok();
    }
    Status depositValidatorReward(const Address& op,
                                  std::uint64_t unlockAt,
                                  const BigInt& amount) override {
        if (failValidator > 0) {
            --failValidator;
            return fail("validator reward call: execution reverted");
        }
        calls.push_back({'v', 0, op, unlockAt, amount});
        return ok();
    }
};

// Both reward contracts are non-zero so every share can be paid; the split bps keep the
// AppSettings defaults (8000 base, 8000 tips, 2000 builder payment to the sentinel).
AppSettings rewardSettings(std::int64_t delay) {
    AppSettings s;
    s.sentinelRewards = addr(0xa1);
    s.validatorRewards = addr(0xa2);
    s.baseDelaySeconds = delay;
    return s;
}

// Builds BlockFees in field order: height, block time, base fees, tips, optional builder (PBS)
// payment and proposer; the proposer defaults to addr(0x0b), which the expected validator calls
// use.
BlockFees fees(std::int64_t height, std::int64_t time, BigInt base, BigInt tips = 0,
               std::optional<BigInt> pbs = std::nullopt, Address op = addr(0x0b)) {
    return {height, time, std::move(base), std::move(tips), std::move(pbs), op};
}

// Covers rounding down (999 at 8000 bps is 799.2, giving 799; 1 at 9999 bps gives 0), the bps ends
// 0 and 10000, absent, zero and negative amounts, a negative bps, and values far past 64 bits
// (2^300 at 5000 bps halves exactly).
TEST(ShareAmount, RoundsDownAndClampsAtTheEdges) {
    const BigInt big = BigInt(1) << 300;
    struct Case {
        std::optional<BigInt> amount;
        std::int64_t bps;
        BigInt want;
    };
    const Case cases[] = {
        {BigInt(999), 8000, 799},   {BigInt(1000), 0, 0},     {BigInt(1000), 10000, 1000},
        {BigInt(1), 9999, 0},       {BigInt(10000), 1, 1},    {BigInt(9999), 1, 0},
        {std::nullopt, 5000, 0},    {BigInt(0), 5000, 0},     {BigInt(-10), 5000, 0},
        {BigInt(1000), -1, 0},      {big, 5000, big / 2},     {big + 1, 10000, big + 1},
    };
    // The message names the failing case, since inside the loop a failure would otherwise show
    // only the same source line.
    for (const auto& c : cases)
        EXPECT_EQ(shareAmount(c.amount, c.bps), c.want)
            << (c.amount ? c.amount->str() : "absent") << " bps " << c.bps;
}

// With a delay of 0 or below, base fees are deposited in the same block: sentinel first with the
// height, then the validator with unlock time block time plus delay (kTime - 5 when the delay is
// -5); nothing is queued.
TEST(RewardLedger, ImmediateSplitOfBaseFees) {
    for (const std::int64_t delay : {0, -5}) {
        const AppSettings s = rewardSettings(delay);
        RewardLedger l(s);
        RecordingSink sink;
        l.handleRewardSplits(fees(7, kTime, 1'000'000), sink);
        const std::vector<RecordingSink::Call> want = {
            {'s', 7, {}, 0, 800000},
            {'v', 0, addr(0x0b), static_cast<std::uint64_t>(kTime + delay), 200000}};
        EXPECT_EQ(sink.calls, want) << "delay " << delay;
        EXPECT_TRUE(l.pendingSentinelRewards().empty());
        EXPECT_TRUE(l.pendingValidatorRewards().empty());
    }
}

TEST(RewardLedger, DelayedBaseFeesPayAtTheirBlockTime) {
    const AppSettings s = rewardSettings(1800);
    RewardLedger l(s);
    RecordingSink sink;
    // Tips and the builder share are never held back.
    l.handleRewardSplits(fees(5, kTime, 1'000'000, 1000, BigInt("1000000000000000000")), sink);
    // Only the sentinel shares of tips and builder payment go out now: 1000 at 8000 bps gives 800,
    // 10^18 at 2000 bps gives 2*10^17; neither produces a validator call, and the base fees wait
    // in both queues until kTime + 1800.
    const std::vector<RecordingSink::Call> sameBlock = {
        {'s', 5, {}, 0, 800}, {'s', 5, {}, 0, BigInt("200000000000000000")}};
    EXPECT_EQ(sink.calls, sameBlock);
    ASSERT_EQ(l.pendingSentinelRewards().size(), 1u);
    ASSERT_EQ(l.pendingValidatorRewards().size(), 1u);
    EXPECT_EQ(l.pendingSentinelRewards()[0].unlockAt, kTime + 1800);
    EXPECT_EQ(l.pendingValidatorRewards()[0].amount, 200000);

    sink.calls.clear();
    l.handleRewardSplits(fees(6, kTime + 1799, 0), sink);  // due by block time, not wall clock
    EXPECT_TRUE(sink.calls.empty());
    l.handleRewardSplits(fees(7, kTime + 1800, 0), sink);  // an empty block still pays what is due
    // The paid sentinel entry keeps its original height 5, and the validator deposit carries the
    // entry's unlock time.
    const std::vector<RecordingSink::Call> paid = {
        {'s', 5, {}, 0, 800000},
        {'v', 0, addr(0x0b), static_cast<std::uint64_t>(kTime + 1800), 200000}};
    EXPECT_EQ(sink.calls, paid);
    EXPECT_TRUE(l.pendingSentinelRewards().empty());
    EXPECT_TRUE(l.pendingValidatorRewards().empty());
}

// A zero proposer or a zero sentinel contract drops that share entirely, on both the immediate
// (delay 0) and the delayed (1800) path: no deposit, no queue entry, and in the sentinel case no
// log line.
TEST(RewardLedger, SharesThatCannotBePaidStayWithTheCoinbase) {
    for (const std::int64_t delay : {0, 1800}) {
        {  // proposer unknown: the validator share is neither paid nor queued
            const AppSettings s = rewardSettings(delay);
            RewardLedger l(s);
            RecordingSink sink;
            l.handleRewardSplits(fees(3, kTime, 1'000'000, 0, std::nullopt, Address{}), sink);
            for (const auto& c : sink.calls)
                EXPECT_EQ(c.kind, 's');
            EXPECT_TRUE(l.pendingValidatorRewards().empty());
        }
        {  // no sentinel contract: nothing moves to it, nothing piles up for it
            AppSettings s = rewardSettings(delay);
            s.sentinelRewards = Address{};
            RewardLedger l(s);
            RecordingSink sink;
            ScopedLogCapture cap;
            l.handleRewardSplits(fees(3, kTime, 1'000'000, 1000, BigInt(10)), sink);
            for (const auto& c : sink.calls)
                EXPECT_EQ(c.kind, 'v');
            EXPECT_TRUE(l.pendingSentinelRewards().empty());
            EXPECT_TRUE(cap.lines().empty());
        }
    }
}

// Heights 1 to 3 arrive 19 to 17 seconds before kTime with a 10 s delay, so their base fees unlock
// at kTime - 9, - 8 and - 7 and none is due yet; base 10000*h splits into 8000*h for the sentinel
// and 2000*h for the validator.
TEST(RewardLedger, FailedPayoutsStayQueuedInOrder) {
    const AppSettings s = rewardSettings(10);
    RewardLedger l(s);
    RecordingSink sink;
    for (std::int64_t h = 1; h <= 3; ++h)
        l.handleRewardSplits(fees(h, kTime + h - 20, 10000 * h), sink);
    ASSERT_TRUE(sink.calls.empty());
    ASSERT_EQ(l.pendingSentinelRewards().size(), 3u);

    ScopedLogCapture cap;
    sink.failSentinel = 1;  // the first due sentinel entry (height 1) reverts
    sink.failValidator = 2;
    // Flushing at kTime makes all six entries due; the sentinel queue is paid before the validator
    // queue, each in height order, and every failure is logged and left queued.
    l.flushScheduledRewards(kTime, sink);
    const std::vector<RecordingSink::Call> paid = {
        {'s', 2, {}, 0, 16000},
        {'s', 3, {}, 0, 24000},
        {'v', 0, addr(0x0b), static_cast<std::uint64_t>(kTime - 7), 6000}};
    EXPECT_EQ(sink.calls, paid);
    const std::vector<std::string> logged = {
        "[fees] sentinel payout error: sentinel reward call: execution reverted",
        "[fees] validator payout error: validator reward call: execution reverted",
        "[fees] validator payout error: validator reward call: execution reverted"};
    EXPECT_EQ(cap.lines(), logged);
    // Failed entries keep their original order, so the retry below pays height 1 before height 2.
    ASSERT_EQ(l.pendingSentinelRewards().size(), 1u);
    EXPECT_EQ(l.pendingSentinelRewards()[0].height, 1);
    ASSERT_EQ(l.pendingValidatorRewards().size(), 2u);
    EXPECT_EQ(l.pendingValidatorRewards()[0].height, 1);
    EXPECT_EQ(l.pendingValidatorRewards()[1].height, 2);

    sink.calls.clear();
    // One second later the three remaining entries are still due and the sink no longer fails.
    l.flushScheduledRewards(kTime + 1, sink);
    const std::vector<RecordingSink::Call> retried = {
        {'s', 1, {}, 0, 8000},
        {'v', 0, addr(0x0b), static_cast<std::uint64_t>(kTime - 9), 2000},
        {'v', 0, addr(0x0b), static_cast<std::uint64_t>(kTime - 8), 4000}};
    EXPECT_EQ(sink.calls, retried);
    EXPECT_TRUE(l.pendingSentinelRewards().empty());
    EXPECT_TRUE(l.pendingValidatorRewards().empty());
}

// With no delay every share is deposited directly; the log order shows the deposit order (sentinel
// base, validator base, sentinel tip, sentinel builder share), and a failed immediate deposit is
// only logged, never queued for retry.
TEST(RewardLedger, ImmediateDepositFailuresAreLoggedOnly) {
    const AppSettings s = rewardSettings(0);
    RewardLedger l(s);
    RecordingSink sink;
    sink.failSentinel = 3;
    sink.failValidator = 1;
    ScopedLogCapture cap;
    // failSentinel 3 covers the sentinel's base 80, tip 80 and builder share 20; failValidator 1
    // covers the validator's base 20.
    l.handleRewardSplits(fees(9, kTime, 100, 100, BigInt(100)), sink);
    const std::vector<std::string> logged = {
        "[fees] sentinel base deposit error: sentinel reward call: execution reverted",
        "[fees] validator base deposit error: validator reward call: execution reverted",
        "[fees] sentinel tip deposit error: sentinel reward call: execution reverted",
        "[fees] sentinel PBS deposit error: sentinel reward call: execution reverted"};
    EXPECT_EQ(cap.lines(), logged);
    EXPECT_TRUE(sink.calls.empty());
    EXPECT_TRUE(l.pendingSentinelRewards().empty());  // immediate shares are never queued
}

TEST(RewardLedger, ExtremeTimesNeitherWrapNorAskTheClock) {
    {  // a delay that would overflow the block time is never due
        const AppSettings s = rewardSettings(std::numeric_limits<std::int64_t>::max());
        RewardLedger l(s);
        RecordingSink sink;
        l.handleRewardSplits(fees(1, kTime, 1000), sink);
        ASSERT_EQ(l.pendingSentinelRewards().size(), 1u);
        // The unlock time saturates at the int64 maximum instead of wrapping, and a flush at one
        // below it pays nothing.
        EXPECT_EQ(l.pendingSentinelRewards()[0].unlockAt, std::numeric_limits<std::int64_t>::max());
        l.flushScheduledRewards(std::numeric_limits<std::int64_t>::max() - 1, sink);
        EXPECT_TRUE(sink.calls.empty());
    }
    {  // an unlock time before 1970 is due at the first block with a real time, every node alike
        const AppSettings s = rewardSettings(1800);
        RewardLedger l(s);
        // Arguments are height, unlock time, amount and, for the validator, operator; an unlock
        // time of -50 is stored as 1.
        l.enqueueSentinelReward(1, -50, 10);
        // Unlock time 0 is raised in the same way, since the flush at 0 below pays nothing.
        l.enqueueValidatorReward(1, 0, 10, addr(0x0b));
        l.enqueueValidatorReward(1, 5, 0, addr(0x0b));        // nothing to pay
        l.enqueueValidatorReward(1, 5, 10, Address{});        // nobody to pay
        ASSERT_EQ(l.pendingSentinelRewards().size(), 1u);
        ASSERT_EQ(l.pendingValidatorRewards().size(), 1u);
        EXPECT_EQ(l.pendingSentinelRewards()[0].unlockAt, 1);
        RecordingSink sink;
        // Block time 0 pays nothing; block time 1 pays the sentinel entry and the one validator
        // entry that was kept.
        l.flushScheduledRewards(0, sink);
        EXPECT_TRUE(sink.calls.empty());
        l.flushScheduledRewards(1, sink);
        EXPECT_EQ(sink.calls.size(), 2u);
    }
}

}  // namespace
}  // namespace orvex::app
