// Mempool admission. A transaction seen for the first time is refused when it could never be
// mined (size, type, chain id, gas, fees, signature, funds); every check after that (re-checks,
// resubmissions of a transaction whose sender is cached) looks at the nonce only, so that the
// common path stays one hash, two cache lookups and a partial decode.

#include "orvex/app/app.hpp"
#include "orvex/app/admission.hpp"
#include "orvex/common/log.hpp"
#include "orvex/core/signer.hpp"
#include "orvex/crypto/keccak.hpp"

namespace orvex::app {

namespace {

/// Base fee of a block whose parent has none, as the executor starts it.
constexpr std::uint64_t kInitialBaseFee = 1'000'000'000;

abci::CheckTxResponse reject(std::string log) {
    abci::CheckTxResponse r;
    r.code = 1;
    r.log = std::move(log);
    return r;
}

}  // namespace

AdmissionLimits OrvexApp::admissionLimits() {
    AdmissionLimits limits;
    auto* e = executor();
    if (e == nullptr)
        return limits;
    limits.chainId = e->chainConfig().chainId;
    const exec::StateSnapshot snap = e->stateSnapshot();
    if (snap.parentHdr) {
        limits.blockGasLimit = snap.parentHdr->gasLimit;
        // The base fee the next block will charge, as the executor derives it.
        limits.baseFee = core::calcBaseFee(*snap.parentHdr, uint256{kInitialBaseFee});
    }
    return limits;
}

Result<abci::CheckTxResponse> OrvexApp::CheckTx(const abci::CheckTxRequest& req) {
    (void)executor();  // created on first need; admission works without one too
    const bool checkNonce = !s_.checktxDisableNonce &&
                            !(req.type == abci::CheckTxType::Recheck && s_.checktxSkipRecheck);
    const BytesView raw = req.tx;

    std::optional<Hash> txHash;
    std::optional<Address> sender;
    if (senderCache_->enabled()) {
        txHash = crypto::keccak256(raw);
        sender = senderCache_->get(*txHash);
    }
    std::optional<std::uint64_t> nonce;
    if (sender && checkNonce)
        nonce = fastTxNonce(raw);
    // Opened at most once: the funds check and the nonce check read the same committed state.
    std::unique_ptr<state::StateDB> committed;

    if (!sender || (checkNonce && !nonce)) {
        const TxPool::Lease tx(txPool_);
        if (auto decoded = tx->decodeInto(raw); !decoded) {
            logf("[checktx] bad encoding: %v (size=%d)", decoded.error(), raw.size());
            return reject(formatf("bad tx encoding: %v", decoded.error()));
        }
        if (!sender) {
            const AdmissionLimits limits = admissionLimits();
            if (auto why = statelessRefusal(*tx, raw.size(), limits))
                return reject(std::move(*why));
            core::Signer signer = core::Signer::homestead();
            if (limits.chainId)
                signer = core::Signer::cancun(*limits.chainId);
            Result<Address> from = fail("sender recovery aborted");
            try {
                from = signer.sender(*tx);
            } catch (const std::exception& ex) {
                from = fail(ex.what());
            }
            // Without a sender no nonce orders the transaction and nobody pays for it.
            if (!from)
                return reject("invalid sender: " + from.error().message);
            if (from->isZero())
                return reject("invalid sender");
            if (auto sdb = openState()) {
                committed = std::move(*sdb);
                if (auto why = fundsRefusal(*tx, committed->getBalance(*from)))
                    return reject(std::move(*why));
            }
            // Cached only once admitted: the cached path skips every check above.
            sender = *from;
            senderCache_->set(txHash ? *txHash : tx->hash(), *from);
        }
        if (checkNonce)
            nonce = tx->nonce();
    }

    if (sender && checkNonce && nonce) {
        std::uint64_t expected = 0;
        if (auto cached = nonceCache_->get(*sender)) {
            expected = *cached;
        } else {
            if (!committed) {
                auto sdb = openState();
                if (!sdb)
                    return {};
                committed = std::move(*sdb);
            }
            expected = committed->getNonce(*sender);
            nonceCache_->set(*sender, expected);
        }
        if (*nonce < expected)
            return reject(formatf("nonce too low: tx:%d state:%d", *nonce, expected));
        if (s_.checktxMaxFuture != 0 && *nonce > expected + s_.checktxMaxFuture)
            return reject(formatf("nonce too high: tx:%d state:%d (>%d future window)", *nonce,
                                  expected, s_.checktxMaxFuture));
        // The cache holds the pending nonce, so the window above counts from there and a
        // client may run ahead of the block by a whole window.
        if (*nonce == expected) {
            nonceCache_->bump(*sender, expected);
        } else {
            if (nonceGaps_->enabled() &&
                nonceGaps_->waitedTooLong(txHash ? *txHash : crypto::keccak256(raw),
                                          height_.load()))
                return reject(formatf("nonce gap not filled within %d blocks: tx:%d state:%d",
                                      s_.checktxGapTtlBlocks, *nonce, expected));
            nonceCache_->admitAhead(*sender, *nonce);
        }
    }
    return {};
}

}  // namespace orvex::app
