// Mempool admission: encoding, sender and nonce, nothing more (fees and balances are checked
// when the block executes).

#include "orvex/app/app.hpp"
#include "orvex/common/log.hpp"
#include "orvex/core/signer.hpp"
#include "orvex/crypto/keccak.hpp"

namespace orvex::app {

namespace {

abci::CheckTxResponse reject(std::string log) {
    abci::CheckTxResponse r;
    r.code = 1;
    r.log = std::move(log);
    return r;
}

}  // namespace

Result<abci::CheckTxResponse> OrvexApp::CheckTx(const abci::CheckTxRequest& req) {
    auto* e = executor();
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

    if (!sender || (checkNonce && !nonce)) {
        const TxPool::Lease tx(txPool_);
        if (auto decoded = tx->decodeInto(raw); !decoded) {
            logf("[checktx] bad encoding: %v (size=%d)", decoded.error(), raw.size());
            return reject(formatf("bad tx encoding: %v", decoded.error()));
        }
        if (!sender) {
            core::Signer signer = core::Signer::homestead();
            if (e != nullptr && e->chainConfig().chainId)
                signer = core::Signer::cancun(*e->chainConfig().chainId);
            Result<Address> from = fail("sender recovery aborted");
            try {
                from = signer.sender(*tx);
            } catch (const std::exception& ex) {
                from = fail(ex.what());
            }
            if (from && !from->isZero()) {
                sender = *from;
                senderCache_->set(txHash ? *txHash : tx->hash(), *from);
            }
        }
        if (checkNonce)
            nonce = tx->nonce();
    }

    if (sender && checkNonce && nonce) {
        std::uint64_t expected = 0;
        if (auto cached = nonceCache_->get(*sender)) {
            expected = *cached;
        } else {
            auto sdb = openState();
            if (!sdb)
                return {};
            expected = (*sdb)->getNonce(*sender);
            nonceCache_->set(*sender, expected);
        }
        if (*nonce < expected)
            return reject(formatf("nonce too low: tx:%d state:%d", *nonce, expected));
        if (s_.checktxMaxFuture != 0 && *nonce > expected + s_.checktxMaxFuture)
            return reject(formatf("nonce too high: tx:%d state:%d (>%d future window)", *nonce,
                                  expected, s_.checktxMaxFuture));
        if (*nonce == expected)
            nonceCache_->bump(*sender, expected);
    }
    return {};
}

}  // namespace orvex::app
