/*
 * Registers the txpool JSON-RPC methods over the application's pool list from `RPC_TxPool`.
 * `content` splits the list into runs of consecutive transactions from the same sender, relying on
 * it being ordered by sender. For each run, `writeByNonce` writes that sender's pending or queued
 * transactions keyed by nonce, either as full transaction objects or as one-line inspect
 * summaries. Every method is registered as blocking.
 */
#include "orvex/rpc/txpool_methods.hpp"

#include <optional>
#include <string>
#include <vector>

#include "orvex/app/app.hpp"
#include "orvex/crypto/eip55.hpp"
#include "orvex/rpc/eth_json.hpp"
#include "orvex/rpc/eth_params.hpp"

namespace orvex::rpc {

namespace {

using PoolTxs = std::vector<app::OrvexApp::PoolTx>;

/// geth's one-line summary of a waiting transaction.
std::string inspectLine(const app::txRecord& tx) {
    std::string to =
        tx.To ? crypto::toChecksumHex(*tx.To) : std::string("contract creation");
    // The result reads like "0xAbC…: 1000 wei + 21000 gas × 1 wei", with the checksummed recipient
    // or "contract creation".
    return to + ": " + toDecimal(tx.Value) + " wei + " + std::to_string(tx.Gas) +
           " gas \u00d7 " + toDecimal(tx.GasPrice) + " wei";
}

/// One sender's transactions of one kind, keyed by decimal nonce.
void writeByNonce(JsonWriter& w, const PoolTxs& txs, std::size_t from, std::size_t to,
                  bool queued, bool inspect, const BigInt& chainId) {
    w.beginSortedObject();
    for (std::size_t i = from; i < to; ++i) {
        // Transactions of the other kind in the same range are skipped, so one range serves both
        // the pending and the queued pass.
        if (txs[i].queued != queued)
            continue;
        w.key(std::to_string(txs[i].tx.Nonce));
        if (inspect)
            w.string(inspectLine(txs[i].tx));
        else
            writeTransaction(w, txs[i].tx, TxShape::ByHash, pendingPlacement(),
                             chainId);
    }
    w.endObject();
}

/// {"pending": {address: {nonce: …}}, "queued": {…}}; the list is ordered by sender.
std::string content(const PoolTxs& txs, bool inspect, const BigInt& chainId) {
    JsonWriter w;
    w.beginSortedObject();
    // Two passes over the whole list, pending first and then queued.
    for (const bool queued : {false, true}) {
        w.key(queued ? "queued" : "pending").beginSortedObject();
        for (std::size_t i = 0; i < txs.size();) {
            std::size_t end = i;
            bool any = false;
            // `end` stops at the first transaction whose sender differs from `txs[i]`, so [i, end)
            // is one sender's run.
            while (end < txs.size() && txs[end].tx.From == txs[i].tx.From) {
                // `any` records whether the run holds a transaction of this kind, so senders with
                // none are left out rather than written as empty objects.
                any = any || txs[end].queued == queued;
                ++end;
            }
            if (any) {
                w.key(crypto::toChecksumHex(txs[i].tx.From));
                writeByNonce(w, txs, i, end, queued, inspect, chainId);
            }
            // The next run starts where this one ended, so each transaction is looked at once per
            // pass.
            i = end;
        }
        w.endObject();
    }
    w.endObject();
    return w.take();
}

}  // namespace

void registerTxPoolMethods(RpcDispatcher& d, Gateway& g) {
    app::OrvexApp* a = &g.app;
    // Each reads the committed nonces to tell pending from queued.
    const RpcMethodOptions blocking{.blocking = true};
    d.add(
        "txpool_status",
        [a](const RpcParams&, RpcCallContext&) {
            std::uint64_t pending = 0, queued = 0;
            // Each pool entry counts once, as queued or as pending.
            for (const auto& t : a->RPC_TxPool())
                ++(t.queued ? queued : pending);
            JsonWriter w;
            w.beginSortedObject();
            w.quantity("pending", pending);
            w.quantity("queued", queued);
            w.endObject();
            return RpcOutcome::json(w.take());
        },
        blocking);
    d.add(
        "txpool_content",
        [a](const RpcParams&, RpcCallContext&) {
            return RpcOutcome::json(content(a->RPC_TxPool(), false, a->RPC_ChainID()));
        },
        blocking);
    d.add(
        "txpool_inspect",
        [a](const RpcParams&, RpcCallContext&) {
            return RpcOutcome::json(content(a->RPC_TxPool(), true, a->RPC_ChainID()));
        },
        blocking);
    d.add(
        "txpool_contentFrom",
        [a](const RpcParams& p, RpcCallContext&) {
            if (p.empty())
                return RpcOutcome::error("missing param");
            const auto addr = addressParam(p, 0);
            if (!addr)
                return addr.error();
            // Only this address's transactions, so the whole list is one sender's range.
            const PoolTxs txs = a->RPC_TxPool(*addr);
            const BigInt chainId = a->RPC_ChainID();
            JsonWriter w;
            w.beginSortedObject();
            w.key("pending");
            // Both keys are always written, so an address with nothing in the pool gives
            // {"pending":{},"queued":{}}.
            writeByNonce(w, txs, 0, txs.size(), false, false, chainId);
            w.key("queued");
            writeByNonce(w, txs, 0, txs.size(), true, false, chainId);
            w.endObject();
            return RpcOutcome::json(w.take());
        },
        blocking);
}

}  // namespace orvex::rpc
