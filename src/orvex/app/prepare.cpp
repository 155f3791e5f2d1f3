// PrepareProposal and ProcessProposal on the application object.

#include <chrono>

#include "orvex/app/app.hpp"
#include "orvex/app/proposal.hpp"
#include "orvex/common/log.hpp"
#include "orvex/core/signer.hpp"

namespace orvex::app {

Result<abci::PrepareProposalResponse> OrvexApp::PrepareProposal(const abci::PrepareProposalRequest& req) {
    if (s_.prepLog)
        logf("[prep] height=%d incomingTxs=%d maxBytes=%d", req.height, req.txs.size(),
             req.maxTxBytes);
    Metrics& m = metrics();
    // Timing covers builder assignment, signer choice, state opening and assembly, and is recorded
    // in prepareSeconds at the end.
    const auto start = std::chrono::steady_clock::now();

    maybeAssignBuilder(req.height);

    auto* e = executor();
    // Homestead is the fallback when there is no executor or its chain config has no chain id.
    // Otherwise the signer follows the config at this height and time.
    core::Signer signer = core::Signer::homestead();
    if (e != nullptr && e->chainConfig().chainId) {
        // Negative height or time is clamped to 0 before the unsigned cast; without the clamp -1
        // would become 2^64-1.
        const auto height = static_cast<std::uint64_t>(req.height < 0 ? 0 : req.height);
        const auto time = static_cast<std::uint64_t>(req.time.seconds < 0 ? 0 : req.time.seconds);
        signer = core::makeSigner(e->chainConfig(), height, time);
        if (s_.prepLog)
            logf("[prep] using MakeSigner with chainID=%v height=%d", *e->chainConfig().chainId,
                 req.height);
    } else if (s_.prepLog) {
        logf("[prep] WARNING: using HomesteadSigner (exec=%v cfg=%v)", e != nullptr, e != nullptr);
    }

    // When state cannot be opened, sdb stays null and assembly still runs, with every sender's
    // expected nonce then 0.
    std::unique_ptr<state::StateDB> sdb;
    if (auto opened = openState())
        sdb = std::move(*opened);
    else
        logf("[prep] openState error: %v", opened.error());

    const TxPool::Lease tx(txPool_);
    abci::PrepareProposalResponse r;
    // With no executor the gas limit passed is 0, which assembleProposal treats as no gas limit.
    // The leased transaction serves as the decoding scratch object.
    r.txs = assembleProposal(req.txs, req.maxTxBytes, e != nullptr ? e->NextBlockGasLimit() : 0,
                             signer, *senderCache_, sdb.get(),
                             ProposalLogging{s_.prepLog, s_.prepLogSkips}, &*tx, mempool_.get());
    observe(m.prepareSeconds,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return r;
}

Result<abci::ProcessProposalResponse> OrvexApp::ProcessProposal(const abci::ProcessProposalRequest&) {
    // Every proposal is accepted without looking at its transactions.
    return abci::ProcessProposalResponse{abci::ProposalStatus::Accept};
}

}  // namespace orvex::app
