#include "orvex/app/proposal.hpp"

#include <algorithm>
#include <map>

#include "orvex/common/log.hpp"
#include "orvex/core/transaction.hpp"
#include "orvex/crypto/eip55.hpp"
#include "orvex/crypto/keccak.hpp"

namespace orvex::app {

namespace {

struct ptx {
    const Bytes* raw;
    std::uint64_t nonce;
    std::uint64_t gas;
};

bool byNonce(const ptx& a, const ptx& b) {
    return a.nonce < b.nonce;
}

}  // namespace

std::vector<Bytes> assembleProposal(const std::vector<Bytes>& txs,
                                    std::int64_t maxTxBytes,
                                    std::uint64_t maxGas,
                                    const core::Signer& signer,
                                    SenderCache& senders,
                                    state::StateDB* sdb,
                                    const ProposalLogging& logging,
                                    core::Transaction* scratch,
                                    const MempoolIndex* mempool) {
    core::Transaction local;
    core::Transaction& tx = scratch != nullptr ? *scratch : local;
    std::vector<ptx> unsignedGroup;
    // Ordered by the address bytes, compared unsigned: the emission order.
    std::map<Address, std::vector<ptx>> groups;

    for (const Bytes& raw : txs) {
        std::optional<Address> sender;
        std::optional<TxNonceGas> head;
        Hash txHash;
        const bool hashed = senders.enabled() || mempool != nullptr;
        if (hashed)
            txHash = crypto::keccak256(raw);
        if (senders.enabled()) {
            sender = senders.get(txHash);
            if (sender)
                head = fastTxNonceGas(raw);
        }
        // Every use of `tx` below is reached only when it holds this transaction.
        if ((!sender || !head) && !tx.decodeInto(raw))
            continue;
        if (!sender) {
            Result<Address> from = fail("sender recovery aborted");
            try {
                from = signer.sender(tx);
            } catch (const std::exception& e) {
                from = fail(e.what());
            }
            if (from && !from->isZero()) {
                sender = *from;
                senders.set(tx.hash(), *from);
            } else if (!from && logging.prepLog) {
                logf("[prep] sender recovery failed: txType=%d txChainID=%v err=%v", tx.typeByte(),
                     tx.chainId(), from.error());
            }
        }
        if (!head)
            head = TxNonceGas{tx.nonce(), tx.gas()};
        // CometBFT keeps a bumped transaction beside its replacement until the next re-check;
        // of the two only the replacement may go in (the nonce rule below keeps one of two).
        if (sender && mempool != nullptr &&
            mempool->superseded(txHash, *sender, head->nonce))
            continue;
        const ptx p{&raw, head->nonce, head->gas};
        if (!sender || sender->isZero())
            unsignedGroup.push_back(p);
        else
            groups[*sender].push_back(p);
    }

    std::stable_sort(unsignedGroup.begin(), unsignedGroup.end(), byNonce);
    for (auto& [addr, list] : groups)
        std::stable_sort(list.begin(), list.end(), byNonce);

    std::vector<Bytes> out;
    out.reserve(txs.size());
    std::int64_t total = 0;
    std::uint64_t totalGas = 0;  // never above maxGas when it is set
    const auto fitsBytes = [&](const ptx& p) {
        return total + static_cast<std::int64_t>(p.raw->size()) <= maxTxBytes;
    };
    // The block's gas pool is charged each transaction's full gas limit before it runs, so the
    // sum of the limits is what must fit.
    const auto fitsGas = [&](const ptx& p) {
        return maxGas == 0 || p.gas <= maxGas - totalGas;
    };
    const auto append = [&](const ptx& p) {
        out.push_back(*p.raw);
        total += static_cast<std::int64_t>(p.raw->size());
        totalGas += p.gas;
    };

    for (const ptx& p : unsignedGroup) {
        if (!fitsBytes(p))
            goto done_all;
        if (fitsGas(p))
            append(p);
    }
    {
        std::size_t skipped = 0;
        std::size_t waiting = 0;
        for (auto& [addr, list] : groups) {
            std::uint64_t expected = sdb != nullptr ? sdb->getNonce(addr) : 0;
            for (std::size_t i = 0; i < list.size(); ++i) {
                const ptx& p = list[i];
                if (p.nonce == expected) {
                    // What does not fit waits for a later block with the rest of its sender's
                    // queue: a later nonce without this one would only fail in the block.
                    if (!fitsBytes(p) || !fitsGas(p)) {
                        waiting += list.size() - i;
                        break;
                    }
                    append(p);
                    ++expected;
                    continue;
                }
                if (logging.prepLog && logging.prepLogSkips)
                    logf("[prep] skipping tx from=%s txNonce=%d expected=%d sdbNil=%v",
                         crypto::toChecksumHex(addr), p.nonce, expected, sdb == nullptr);
                else if (logging.prepLog)
                    ++skipped;
            }
        }
        if (logging.prepLog && !logging.prepLogSkips && skipped > 0)
            logf("[prep] skipped %d txs (nonce gaps)", skipped);
        if (logging.prepLog && waiting > 0)
            logf("[prep] %d txs wait for a later block (gas or byte limit)", waiting);
    }
done_all:
    if (logging.prepLog)
        logf("[prep] returning %d txs for proposal", out.size());
    return out;
}

}  // namespace orvex::app
