// The builder market as block finalization and proposal assembly see it: the payment a block
// opens with, and the relay automation that sells the proposer's heights to builders.

#include "orvex/app/app.hpp"
#include "orvex/app/builder_receipt.hpp"

namespace orvex::app {

void OrvexApp::initBuilderAutomation() {
    s_.builder = readBuilderRelaySettings();
    builderAuto_.init(s_.builder, [this] {
        std::lock_guard lock(mu_);
        return height_.load();
    });
}

void OrvexApp::maybeAssignBuilder(std::int64_t height) {
    if (!builderAuto_.enabled() || !s_.builderPaymentRequired || !pbsActive(height))
        return;
    builderAuto_.maybeAssignBuilder(height);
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

void OrvexApp::markAssignmentFulfilled(std::int64_t height) {
    builderAuto_.markAssignmentFulfilled(height);
}

}  // namespace orvex::app
