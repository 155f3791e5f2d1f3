// The per-block fee split between the reward contracts, paid by the executor's deposit calls
// inside the block that is still open.

#include "orvex/app/app.hpp"

namespace orvex::app {

namespace {

class ExecRewardSink final : public RewardSink {
  public:
    ExecRewardSink(exec::EmbeddedExec& e, const AppSettings& s) : e_(e), s_(s) {}

    Status depositSentinelReward(std::int64_t height, const BigInt& amount) override {
        if (s_.sentinelRewards.isZero())
            return fail("sentinel rewards disabled");
        // The same amount goes as the share and as the total.
        return e_.DepositSentinelRewards(s_.sentinelRewards, amount, amount, height);
    }

    Status depositValidatorReward(const Address& operatorAddr,
                                  std::uint64_t unlockAt,
                                  const BigInt& amount) override {
        // Never send the value to the zero address.
        if (s_.validatorRewards.isZero())
            return fail("validator rewards disabled");
        return e_.DepositValidatorRewards(s_.validatorRewards, operatorAddr, unlockAt, amount);
    }

  private:
    exec::EmbeddedExec& e_;
    const AppSettings& s_;
};

}  // namespace

void OrvexApp::handleRewardSplits(const abci::FinalizeBlockRequest& req,
                                  const std::optional<BigInt>& builderAmount,
                                  const Address& operatorAddr) {
    exec::EmbeddedExec* e = exec_.load(std::memory_order_acquire);
    if (e == nullptr)
        return;
    // Nothing to split into and nothing held back: spare the fee totals' lock.
    if (s_.sentinelRewards.isZero() && s_.validatorRewards.isZero())
        return;
    BlockFees fees;
    fees.height = req.height;
    fees.time = req.time.seconds;
    // Only what the coinbase was paid in native coin can be split: stable-gas transactions'
    // fees never reach it.
    fees.base = e->BlockNativeBaseFees();
    fees.tips = e->BlockNativePriorityFees();
    fees.builderPayment = builderAmount;
    fees.operatorAddr = operatorAddr;
    ExecRewardSink sink(*e, s_);
    rewards_.handleRewardSplits(fees, sink);
}

}  // namespace orvex::app
