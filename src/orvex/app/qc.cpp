// Quorum certificates in vote extensions and the activation heights of certificates and the
// builder market.

#include <algorithm>
#include <chrono>

#include "orvex/app/app.hpp"
#include "orvex/common/log.hpp"

namespace orvex::app {

// Enforcement needs the setting and either no scheduled height (at <= 0) or a reached one. For
// example, with at = 10, height 9 is false and height 10 is true.
bool OrvexApp::qcActive(std::int64_t h) const {
    const std::int64_t at = qcActivateAt_.load();
    return s_.qcEnforce && (at <= 0 || h >= at);
}

// Same rule as qcActive, for builder payments, with its own setting and activation height.
bool OrvexApp::pbsActive(std::int64_t h) const {
    const std::int64_t at = pbsActivateAt_.load();
    return s_.builderPaymentRequired && (at <= 0 || h >= at);
}

// The empty response carries no extension; VerifyVoteExtension accepts empty extensions, so such
// votes still pass.
Result<abci::ExtendVoteResponse> OrvexApp::ExtendVote(const abci::ExtendVoteRequest&) {
    // This node never attests: certificates come from the outside attesters.
    return {};
}

Result<abci::VerifyVoteExtensionResponse> OrvexApp::VerifyVoteExtension(
    const abci::VerifyVoteExtensionRequest& req) {
    Metrics& m = metrics();
    // Every exit goes through answer, so each verdict is counted exactly once in the accept or
    // reject metric.
    const auto answer = [&](bool accept) {
        inc(accept ? m.voteExtensionsAccepted : m.voteExtensionsRejected);
        return abci::VerifyVoteExtensionResponse{accept ? abci::VerifyStatus::Accept
                                                        : abci::VerifyStatus::Reject};
    };
    if (req.voteExtension.empty())
        return answer(true);
    auto qc = decodeQCPayload(req.voteExtension);
    if (!qc) {
        logf("[qc] decode error: %v", qc.error());
        return answer(false);
    }
    // The payload's height must match the vote's before the threshold check and filing are tried.
    if (qc->Height != req.height) {
        logf("[qc] height mismatch: payload height=%d vote height=%d", qc->Height, req.height);
        return answer(false);
    }
    if (auto st = ValidateThreshold(*qc, s_.qcThresholdBps); !st) {
        logf("[qc] threshold check failed: %v", st.error());
        return answer(false);
    }
    // A certificate that decodes and meets the threshold is still rejected when storeQC refuses to
    // file it.
    return answer(storeQC(std::move(*qc)));
}

bool OrvexApp::storeQC(quorumCertificate qc) {
    std::lock_guard lock(mu_);
    const std::int64_t committed = height_.load();
    // Only heights committed+1 through committed+kQCFilingWindow are filed. With committed 0 and a
    // window of 8, that is 1..8, so heights 0 and 9 are refused.
    if (qc.Height <= committed || qc.Height > committed + kQCFilingWindow) {
        logf("[qc] certificate for height %d outside the filing window [%d, %d]; not filed",
             qc.Height, committed + 1, committed + kQCFilingWindow);
        return false;
    }
    const std::int64_t h = qc.Height;
    // A second certificate for a filed height replaces the first, so the store holds at most one
    // per height in the window.
    pendingQCs_.insert_or_assign(h, std::move(qc));
    return true;
}

// Needs a filed certificate for the height whose block hash matches. The certificate is erased
// before the builder check, so a receipt failure still uses it up.
orvex::Status OrvexApp::consumeQC(std::int64_t height, const Bytes& blockHash) {
    std::lock_guard lock(mu_);
    auto it = pendingQCs_.find(height);
    if (it == pendingQCs_.end())
        return fail(formatf("missing quorum certificate for height %d", height));
    // The length check comes first so std::equal reads no more than the 32 hash bytes.
    if (blockHash.size() != 32 ||
        !std::equal(blockHash.begin(), blockHash.end(), it->second.BlockHash.data()))
        return fail(formatf("quorum certificate block hash mismatch at height %d", height));
    const quorumCertificate qc = std::move(it->second);
    pendingQCs_.erase(it);
    // Only while builder payments are enforced at this height must a receipt exist and match both
    // the certificate's amount and its receipt hash; a matching receipt is then erased.
    if (pbsActive(height)) {
        auto r = builderReceipts_.find(height);
        if (r == builderReceipts_.end())
            return fail(formatf("missing builder receipt for height %d", height));
        if (qc.BuilderPayment != r->second.Amount || qc.BuilderReceipt != r->second.ReceiptHash)
            return fail(formatf("builder receipt mismatch at height %d", height));
        builderReceipts_.erase(r);
    }
    return ok();
}

void OrvexApp::dropConsumableUpToLocked(std::int64_t committed) {
    // Only FinalizeBlock of a height consumes its certificate and receipt, and a committed
    // height is never finalized again: whatever is left up to it is dead weight.
    pendingQCs_.erase(pendingQCs_.begin(), pendingQCs_.upper_bound(committed));
    // upper_bound(committed) removes every height at or below committed and keeps the later ones.
    builderReceipts_.erase(builderReceipts_.begin(), builderReceipts_.upper_bound(committed));
}

std::size_t OrvexApp::pendingQCCount() {
    std::lock_guard lock(mu_);
    return pendingQCs_.size();
}

std::size_t OrvexApp::builderReceiptCount() {
    std::lock_guard lock(mu_);
    return builderReceipts_.size();
}

// Scheduling runs only for a block whose time is within the skew of this node's clock. A skew of 0
// means 120 s. For example, a block 150 s old is ignored.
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
    // Schedules once: only while no height is set yet. Height 100 with within = 50 activates at
    // 150.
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
