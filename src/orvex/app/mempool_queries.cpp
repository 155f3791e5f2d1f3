// The gateway's view of the mempool: transactions admission indexed, read back as records with
// no block, split into pending and queued against the committed nonces.

#include "orvex/app/app.hpp"
#include "orvex/app/tx_record.hpp"

namespace orvex::app {

namespace {

std::optional<txRecord> waitingRecord(const WaitingTx& w, const AppSettings& s) {
    auto tx = core::Transaction::decode(w.raw);
    if (!tx)
        return std::nullopt;
    return buildTxRecord(*tx, w.sender, s, Bytes{}, 0, 0, tx->gasFeeCap(), nullptr);
}

}  // namespace

std::optional<txRecord> OrvexApp::RPC_GetPendingTx(const Hash& h) {
    const auto w = mempool_->byHash(h);
    if (!w)
        return std::nullopt;
    return waitingRecord(*w, s_);
}

std::vector<OrvexApp::PoolTx> OrvexApp::RPC_TxPool(const std::optional<Address>& sender) {
    const std::vector<WaitingTx> waiting = mempool_->list(sender);
    std::vector<PoolTx> out;
    if (waiting.empty())
        return out;
    std::unique_ptr<state::StateDB> sdb;
    if (auto opened = openState())
        sdb = std::move(*opened);
    out.reserve(waiting.size());
    std::optional<Address> current;
    std::uint64_t next = 0;  // the current sender's next executable nonce
    bool gap = false;
    for (const WaitingTx& w : waiting) {
        if (w.sender != current) {
            current = w.sender;
            next = sdb ? sdb->getNonce(w.sender) : 0;
            gap = false;
        }
        // Mined already, its entry not yet dropped: the re-check will refuse it.
        if (w.nonce < next)
            continue;
        auto rec = waitingRecord(w, s_);
        if (!rec)
            continue;
        // The list is in nonce order: pending runs on from the committed nonce until a gap.
        gap = gap || w.nonce != next;
        const bool queued = gap;
        if (!queued)
            ++next;
        out.push_back(PoolTx{std::move(*rec), queued});
    }
    return out;
}

}  // namespace orvex::app
