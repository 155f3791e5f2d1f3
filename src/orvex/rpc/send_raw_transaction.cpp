/*
 * Implements eth_sendRawTransaction. It decodes the raw bytes and applies the local refusals. It
 * then forwards the base64 transaction to CometBFT as a JSON-RPC POST and answers the transaction
 * hash as hex. In sync mode only the CheckTx result is checked. In commit mode both the check and
 * the block execution result are checked, and an optional receipt wait follows. The broadcast runs
 * under a Deadline built from timeoutMs and the request's cancel token, while the receipt wait
 * watches only the request's token, so its time comes on top of the broadcast timeout.
 */
#include "orvex/rpc/send_raw_transaction.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "orvex/common/hex.hpp"
#include "orvex/common/json_writer.hpp"
#include "orvex/core/transaction.hpp"
#include "orvex/rpc/base64.hpp"
#include "orvex/rpc/eth_params.hpp"
#include "orvex/rpc/deadline.hpp"

namespace orvex::rpc {

namespace {

// Returns null both when the key is absent and when it holds a non-object, so callers pass either
// case to checkUpstreamResult the same way.
const boost::json::object* objectMember(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

/// Polls for the receipt every 100 ms until it shows, the deadline passes or the request ends.
void waitForReceipt(const ReceiptLookup& lookup, const Hash& hash, std::int64_t waitMs,
                    const CancelToken& cancel) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    // Each pass runs the lookup first, so an already indexed receipt returns at once; with an
    // empty lookup the function just waits out the deadline or the cancel. For waitMs = 250 the
    // lookup runs at about 0, 100 and 200 ms, and the pass that sleeps up to 250 ms returns after
    // that sleep without a further lookup.
    for (;;) {
        if (lookup && lookup(hash))
            return;
        const auto now = Clock::now();
        if (now >= deadline || cancel.cancelled())
            return;
        // The step is cut at the deadline when that comes first, so the last pass can be shorter
        // than 100 ms.
        auto until = std::min(deadline, now + std::chrono::milliseconds(100));
        // Sleep in short steps so that a cancelled request stops waiting soon.
        while (Clock::now() < until && !cancel.cancelled())
            std::this_thread::sleep_for(
                std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(10)));
        if (Clock::now() >= deadline || cancel.cancelled())
            return;
    }
}

/// CometBFT refuses a transaction its mempool cache already holds with an RPC error rather than
/// a CheckTx code; wallets know that case by the word Ethereum nodes use for it.
bool alreadyInMempool(const boost::json::value& error) {
    // The phrase may appear anywhere inside the "data" or the "message" string; a missing or
    // non-string member counts as no match.
    const auto mentions = [](const boost::json::value* v) {
        return v != nullptr && v->is_string() &&
               std::string_view(v->get_string().data(), v->get_string().size())
                       .find("tx already exists in cache") != std::string_view::npos;
    };
    const auto* o = error.if_object();
    return o != nullptr && (mentions(o->if_contains("data")) || mentions(o->if_contains("message")));
}

}  // namespace

RpcOutcome sendRawTransaction(CometClient& client, const SendRawOptions& options,
                              const ReceiptLookup& lookup, const RpcParams& params,
                              const CancelToken& requestCancel,
                              const AdmissionPrecheck& precheck) {
    // A timeout of zero or below becomes 1 ms, so the deadline is always later than its
    // construction.
    const auto timeout = std::chrono::milliseconds(std::max<std::int64_t>(1, options.timeoutMs));
    Deadline deadline(Deadline::Clock::now() + timeout, requestCancel);
    // The token fires on either the deadline or the request's own cancel; only the CometBFT call
    // uses it.
    const CancelToken cancel = deadline.token();
    if (params.empty())
        return RpcOutcome::error("missing param");
    const auto data = dataParam(params, 0);
    if (!data)
        return data.error();
    const Bytes& raw = *data;
    auto tx = core::Transaction::decode(raw);
    if (!tx)
        return RpcOutcome::error("bad tx encoding: " + tx.error().message);
    // Decoding, the protection rule and the precheck all run before any network call, so a refused
    // transaction never reaches CometBFT.
    if (!options.allowUnprotected && !tx->isProtected())
        return RpcOutcome::error(std::string(kUnprotectedTxRefusal));
    if (precheck)
        if (auto why = precheck(*tx, raw.size()))
            return RpcOutcome::error(std::move(*why));
    const Hash hash = tx->hash();
    const std::string hashText = hexData(hash);

    const bool commit = options.commitMode;
    JsonWriter w;
    // The single param is the base64 of the bytes exactly as received, not of a re-encoding of the
    // decoded transaction.
    w.beginSortedObject()
        .int64("id", 1)
        .string("jsonrpc", "2.0")
        .string("method", commit ? "broadcast_tx_commit" : "broadcast_tx_sync")
        .key("params")
        .beginArray()
        .string(base64Encode(raw))
        .endArray()
        .endObject();
    auto answer = callCometBFT(client, cancel, "POST", options.cometBase, w.str());
    if (!answer) {
        // Distinguishes the gateway's own timeout from other transport failures, so only that case
        // names the configured timeout.
        if (deadline.expired())
            return RpcOutcome::error("broadcast timed out (timeout = " + durationText(timeout) +
                                     ")");
        return RpcOutcome::error(answer.error());
    }
    // An "error" member holding null counts as no error.
    if (const auto* e = answer->if_contains("error"); e != nullptr && !e->is_null())
        return RpcOutcome::error(alreadyInMempool(*e) ? "already known" : "rpc upstream error");
    const auto* result = objectMember(*answer, "result");
    // In sync mode the result object itself is the CheckTx answer.
    if (!commit) {
        if (auto st = checkUpstreamResult("check_tx", result); !st)
            return RpcOutcome::error(st.error());
        return RpcOutcome::string(hashText);
    }
    // When the commit answer has no result object, neither check runs and the hash is answered.
    if (result != nullptr) {
        if (auto st = checkUpstreamResult("check_tx", objectMember(*result, "check_tx")); !st)
            return RpcOutcome::error(st.error());
        // CometBFT 0.38 reports the block execution as "tx_result"; older servers called it
        // "deliver_tx". Reading only the old name would report a failed execution as success.
        const auto* executed = objectMember(*result, "tx_result");
        if (executed == nullptr)
            executed = objectMember(*result, "deliver_tx");
        if (auto st = checkUpstreamResult("deliver_tx", executed); !st)
            return RpcOutcome::error(st.error());
    }
    // The wait gets requestCancel rather than the broadcast token, so an expired broadcast
    // deadline does not cut it short; the hash is answered whether or not the receipt appeared.
    if (options.waitReceiptMs >= 1)
        waitForReceipt(lookup, hash, options.waitReceiptMs, requestCancel);
    return RpcOutcome::string(hashText);
}

void registerSendRawTransaction(RpcDispatcher& dispatcher, std::shared_ptr<CometClient> client,
                                SendRawOptions options, ReceiptLookup lookup,
                                AdmissionPrecheck precheck) {
    // The lambda owns moved copies of its captures, and the shared client lives as long as the
    // dispatcher entry; ctx.cancel becomes the request token, and the call is registered as
    // blocking on the Upstream pool.
    dispatcher.add(
        "eth_sendRawTransaction",
        [client = std::move(client), options = std::move(options), lookup = std::move(lookup),
         precheck = std::move(precheck)](const RpcParams& p, RpcCallContext& ctx) {
            return sendRawTransaction(*client, options, lookup, p, ctx.cancel, precheck);
        },
        {.blocking = true, .pool = WorkPool::Upstream});
}

}  // namespace orvex::rpc
