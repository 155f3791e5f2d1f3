// Mempool admission. A transaction seen for the first time is refused when it could never be
// mined (size, type, chain id, gas, fees, signature, funds); every check after that (re-checks,
// resubmissions of a transaction whose sender is cached) looks at the nonce only, so that the
// common re-check path stays one hash, three lookups and a partial decode. A new transaction at
// a nonce another one already waits at is a fee bump: it replaces that one or is refused.

#include "orvex/app/app.hpp"
#include "orvex/app/admission.hpp"
#include "orvex/common/log.hpp"
#include "orvex/core/signer.hpp"
#include "orvex/crypto/keccak.hpp"

namespace orvex::app {

namespace {

/// Base fee of a block whose parent has none, as the executor starts it.
constexpr std::uint64_t kInitialBaseFee = 1'000'000'000;

WaitingTx waitingTx(const core::Transaction& tx, const Address& sender, BytesView raw,
                    const Hash& txHash) {
    WaitingTx w;
    w.hash = txHash;
    w.sender = sender;
    w.nonce = tx.nonce();
    w.feeCap = tx.gasFeeCap();
    w.tip = tx.gasTipCap();
    w.raw.assign(raw.begin(), raw.end());
    return w;
}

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
    const Hash txHash = crypto::keccak256(req.tx);
    abci::CheckTxResponse r = checkTx(req, txHash);
    // CometBFT drops a transaction whose re-check is refused; one it keeps was seen at this
    // height, which keeps its entry from counting as gone.
    if (req.type == abci::CheckTxType::Recheck) {
        if (r.code == 0)
            mempool_->touch(txHash, height_.load());
        else
            mempool_->erase(txHash);
    }
    return r;
}

abci::CheckTxResponse OrvexApp::checkTx(const abci::CheckTxRequest& req, const Hash& txHash) {
    (void)executor();  // created on first need; admission works without one too
    const bool recheck = req.type == abci::CheckTxType::Recheck;
    const bool checkNonce = !s_.checktxDisableNonce && !(recheck && s_.checktxSkipRecheck);
    const BytesView raw = req.tx;

    std::optional<Address> sender;
    if (senderCache_->enabled())
        sender = senderCache_->get(txHash);
    std::optional<std::uint64_t> nonce;
    if (sender)
        nonce = fastTxNonce(raw);
    // Opened at most once: the funds check and the nonce check read the same committed state.
    std::unique_ptr<state::StateDB> committed;

    // A new transaction is always decoded: the mempool index keeps its fees for replacements.
    std::optional<TxPool::Lease> tx;
    if (!sender || (checkNonce && !nonce) || !recheck) {
        tx.emplace(txPool_);
        core::Transaction& t = **tx;
        if (auto decoded = t.decodeInto(raw); !decoded) {
            logf("[checktx] bad encoding: %v (size=%d)", decoded.error(), raw.size());
            return reject(formatf("bad tx encoding: %v", decoded.error()));
        }
        if (!sender) {
            const AdmissionLimits limits = admissionLimits();
            if (auto why = statelessRefusal(t, raw.size(), limits))
                return reject(std::move(*why));
            core::Signer signer = core::Signer::homestead();
            if (limits.chainId)
                signer = core::Signer::cancun(*limits.chainId);
            Result<Address> from = fail("sender recovery aborted");
            try {
                from = signer.sender(t);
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
                if (auto why = fundsRefusal(t, committed->getBalance(*from)))
                    return reject(std::move(*why));
            }
            // Cached only once admitted: the cached path skips every check above.
            sender = *from;
            senderCache_->set(txHash, *from);
        }
        nonce = t.nonce();
    }

    // Another transaction waiting at this sender's nonce: a re-check of the one it replaced is
    // refused (CometBFT then drops it), a new one must outbid it. The nonce cache already counts
    // that nonce, so a replacement skips the nonce check.
    if (sender && nonce) {
        if (recheck) {
            if (mempool_->superseded(txHash, *sender, *nonce))
                return reject("replaced by a transaction with a higher fee");
        } else if (auto live = mempool_->liveAt(*sender, *nonce); live && *live != txHash) {
            if (mempool_->offer(waitingTx(**tx, *sender, raw, txHash), height_.load()) ==
                MempoolIndex::Offer::Underpriced)
                return reject("replacement transaction underpriced");
            return {};
        }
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
            if (nonceGaps_->enabled() && nonceGaps_->waitedTooLong(txHash, height_.load()))
                return reject(formatf("nonce gap not filled within %d blocks: tx:%d state:%d",
                                      s_.checktxGapTtlBlocks, *nonce, expected));
            nonceCache_->admitAhead(*sender, *nonce);
        }
    }
    if (!recheck && sender && tx &&
        mempool_->offer(waitingTx(**tx, *sender, raw, txHash), height_.load()) ==
            MempoolIndex::Offer::Underpriced)
        return reject("replacement transaction underpriced");
    return {};
}

}  // namespace orvex::app
