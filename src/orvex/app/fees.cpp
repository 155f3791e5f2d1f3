// The per-block fee split between the reward contracts. Filled later with the reward
// contracts' deposits; until then every fee stays with the coinbase.

#include "orvex/app/app.hpp"

namespace orvex::app {

void OrvexApp::handleRewardSplits(const abci::FinalizeBlockRequest&,
                                  const std::optional<BigInt>&,
                                  const Address&) {}

}  // namespace orvex::app
