// The builder market as block finalization and proposal assembly see it. The relay client and
// the payment verification are filled in with the builder market; until then automation stays
// disabled and a required payment cannot be verified.

#include "orvex/app/app.hpp"

namespace orvex::app {

void OrvexApp::initBuilderAutomation() {
    // Filled later with the relay client: no relays are configured, so automation is off.
}

void OrvexApp::maybeAssignBuilder(std::int64_t) {
    // Automation is off: the proposer builds its own block.
}

Result<BuilderPayment> OrvexApp::collectBuilderPayment(const abci::FinalizeBlockRequest& req) {
    if (!s_.builderPaymentRequired || !pbsActive(req.height))
        return BuilderPayment{BigInt(0), Hash{}};
    // Filled later with the payment verification.
    return fail("builder payment verification not available");
}

void OrvexApp::markAssignmentFulfilled(std::int64_t) {
    // No relay assignment can be open while automation is off.
}

}  // namespace orvex::app
