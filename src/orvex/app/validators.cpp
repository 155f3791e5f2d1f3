// The validator set read from the registry contract, and the proposer → operator index that
// block finalization uses for the coinbase.

#include "orvex/app/app.hpp"

namespace orvex::app {

Address OrvexApp::operatorFromProposer(const Bytes& proposer) {
    if (proposer.size() < 20)
        return Address{};
    const Address key = Address::fromRight(BytesView(proposer).first(20));
    std::lock_guard lock(mu_);
    auto it = proposerIndex_.find(key);
    return it == proposerIndex_.end() ? Address{} : it->second;
}

Result<std::vector<abci::ValidatorUpdate>> OrvexApp::refreshValidatorSet() {
    // Filled later with the registry reader; only called when a registry is configured.
    return fail("validator registry reader not available");
}

}  // namespace orvex::app
