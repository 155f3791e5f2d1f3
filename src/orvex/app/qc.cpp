// Quorum certificates in vote extensions and the activation heights of certificates and the
// builder market.

#include <chrono>

#include "orvex/app/app.hpp"
#include "orvex/common/log.hpp"

namespace orvex::app {

bool OrvexApp::qcActive(std::int64_t h) const {
    const std::int64_t at = qcActivateAt_.load();
    return s_.qcEnforce && (at <= 0 || h >= at);
}

bool OrvexApp::pbsActive(std::int64_t h) const {
    const std::int64_t at = pbsActivateAt_.load();
    return s_.builderPaymentRequired && (at <= 0 || h >= at);
}

Result<abci::ExtendVoteResponse> OrvexApp::ExtendVote(const abci::ExtendVoteRequest&) {
    // This node never attests: certificates come from the outside attesters.
    return {};
}

Result<abci::VerifyVoteExtensionResponse> OrvexApp::VerifyVoteExtension(
    const abci::VerifyVoteExtensionRequest& req) {
    if (req.voteExtension.empty())
        return abci::VerifyVoteExtensionResponse{abci::VerifyStatus::Accept};
    // Certificate decoding and the threshold check are added with the certificate codec;
    // until then a non-empty extension cannot be verified and is refused.
    logf("[qc] decode error: %v", "quorum certificate decoding not available");
    return abci::VerifyVoteExtensionResponse{abci::VerifyStatus::Reject};
}

orvex::Status OrvexApp::consumeQC(std::int64_t height, const Bytes& blockHash) {
    std::lock_guard lock(mu_);
    auto it = pendingQCs_.find(height);
    if (it == pendingQCs_.end())
        return fail(formatf("missing quorum certificate for height %d", height));
    if (blockHash.size() != 32 || it->second.BlockHash != blockHash)
        return fail(formatf("quorum certificate block hash mismatch at height %d", height));
    const quorumCertificate qc = std::move(it->second);
    pendingQCs_.erase(it);
    if (pbsActive(height)) {
        auto r = builderReceipts_.find(height);
        if (r == builderReceipts_.end())
            return fail(formatf("missing builder receipt for height %d", height));
        if (!qc.BuilderPayment || *qc.BuilderPayment != r->second.Amount ||
            qc.BuilderReceiptHash != r->second.ReceiptHash)
            return fail(formatf("builder receipt mismatch at height %d", height));
        builderReceipts_.erase(r);
    }
    return ok();
}

void OrvexApp::maybeScheduleActivations(std::int64_t height, std::int64_t blockTime) {
    if (blockTime == 0)
        return;
    std::int64_t skew = s_.activationSkewAllowSec;
    if (skew == 0)
        skew = 120;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const std::int64_t diff = now - blockTime;
    if (diff > skew || diff < -skew)
        return;
    if (qcActivateAt_.load() < 1 && s_.qcActivateWithin > 0) {
        qcActivateAt_ = height + s_.qcActivateWithin;
        logf("[qc] scheduled QC enforcement at height %d (within=%d)", qcActivateAt_.load(),
             s_.qcActivateWithin);
    }
    if (pbsActivateAt_.load() < 1 && s_.pbsActivateWithin > 0) {
        pbsActivateAt_ = height + s_.pbsActivateWithin;
        logf("[pbs] scheduled PBS enforcement at height %d (within=%d)", pbsActivateAt_.load(),
             s_.pbsActivateWithin);
    }
}

}  // namespace orvex::app
