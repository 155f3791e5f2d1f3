// The builder market as block finalization and proposal assembly see it: the payment a block
// opens with. The relay client comes with relay automation; until then automation stays off.

#include "orvex/app/app.hpp"
#include "orvex/app/builder_receipt.hpp"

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
    if (req.txs.empty())
        return fail("builder payment required but block has no transactions");
    // Only the decoded value counts: neither the recipient, the sender nor the outcome.
    const TxPool::Lease tx(txPool_);
    if (auto decoded = tx->decodeInto(req.txs.front()); !decoded)
        return fail(decoded.error().wrap("decode builder payment tx"));
    if (tx->value().isZero())
        return fail("builder payment tx value must be > 0");
    return BuilderPayment{toBigInt(tx->value()),
                          builderReceiptHash(req.hash, tx->hash(), tx->value())};
}

void OrvexApp::markAssignmentFulfilled(std::int64_t) {
    // No relay assignment can be open while automation is off.
}

}  // namespace orvex::app
