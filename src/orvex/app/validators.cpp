// The validator set read from the registry contract, and the proposer → operator index that
// block finalization uses for the coinbase and the fee split.

#include "orvex/app/app.hpp"
#include "orvex/app/contract_abi.hpp"

namespace orvex::app {

Address OrvexApp::operatorFromProposer(const Bytes& proposer) {
    if (proposer.size() < 20)
        return Address{};
    const Address key = Address::fromRight(BytesView(proposer).first(20));
    std::lock_guard lock(mu_);
    auto it = proposerIndex_.find(key);
    return it == proposerIndex_.end() ? Address{} : it->second;
}

Result<ValidatorSet> OrvexApp::fetchValidatorSet() {
    exec::EmbeddedExec* e = executor();
    if (e == nullptr)
        return fail("registry call: executor not available");
    const auto& selector = contractAbis().getActiveValidators.selector;
    // Gas 0: the executor's default for read-only calls; always the last committed state.
    auto answer = e->StaticCall(Address{}, s_.validatorRegistry,
                                BytesView(selector.data(), selector.size()), 0);
    if (!answer)
        return fail(answer.error().error.wrap("registry call"));
    auto views = decodeValidatorViews(*answer);
    if (!views)
        return fail(views.error().wrap("unpack getActiveValidators"));
    return validatorSetFromViews(*views);
}

Result<std::vector<abci::ValidatorUpdate>> OrvexApp::refreshValidatorSet() {
    if (exec_.load(std::memory_order_acquire) == nullptr || s_.validatorRegistry.isZero())
        return std::vector<abci::ValidatorUpdate>{};
    auto fresh = fetchValidatorSet();
    if (!fresh)
        return fail(fresh.error());
    // Removing every validator would leave CometBFT without one, and it halts the chain on
    // such an update; an emptied registry (or one whose code is gone) is refused instead.
    if (fresh->empty() && !validators_.empty())
        return fail("registry lists no active validator; keeping the current set");
    std::vector<abci::ValidatorUpdate> updates = diffValidatorSets(validators_, *fresh);
    std::unordered_map<Address, Address, FixedBytesHasher> index;
    for (const auto& [key, entry] : *fresh)
        if (!entry.tmAddress.isZero())
            index.emplace(entry.tmAddress, entry.operatorAddr);
    validators_ = std::move(*fresh);
    {
        std::lock_guard lock(mu_);
        proposerIndex_ = std::move(index);
    }
    return updates;
}

}  // namespace orvex::app
