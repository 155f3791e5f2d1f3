// The chain's own JSON-RPC methods (orvex_*): state and trace roots, trace proofs and slices,
// data-availability commitments, the index's retention window, the finalized head, the dispute
// and slash queues, dispute verdicts and the node's consensus key.

#include <limits>

#include "orvex/app/app.hpp"
#include "orvex/common/ascii.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/crypto/eip55.hpp"
#include "orvex/rpc/dispute_callback.hpp"
#include "orvex/rpc/eth_json.hpp"
#include "orvex/rpc/gateway.hpp"

namespace orvex::rpc {

namespace {

using app::OrvexApp;

// Shared refusal text for every method called with too few parameters.
RpcOutcome missingParams() {
    return RpcOutcome::error("missing params");
}

/// A height the index can be asked for: heights beyond the signed range are held by no one.
std::int64_t asHeight(std::uint64_t h) {
    // Clamps instead of casting: 2^64 - 1 becomes 9223372036854775807 rather than a negative
    // height.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(h > kMax ? kMax : h);
}

/// "0x" + readable hex digits: that number; anything else (decimal included): the head.
std::int64_t hexOrCurrent(const RpcParams& p, const OrvexApp& a) {
    const std::string text = p.text(0);
    // Only text starting "0x" whose body leadingHexDigits accepts gives a number, so "0x1" is 1.
    // Texts such as "1", "latest" or "0x" fall back to the head from RPC_BlockNumber().
    if (text.size() >= 2 && text.starts_with("0x"))
        if (const auto v = leadingHexDigits(std::string_view(text).substr(2)))
            return asHeight(*v);
    return asHeight(a.RPC_BlockNumber());
}

/// "latest" or nothing: the head; "0x" + hex digits; or a whole decimal number.
std::int64_t flexibleHeight(const RpcParams& p, const OrvexApp& a) {
    const std::string text = p.text(0);
    // The head is read once up front and serves as the fallback for every unreadable form.
    const std::uint64_t head = a.RPC_BlockNumber();
    if (text.empty() || asciiLower(text) == "latest")
        return asHeight(head);
    // An unreadable hex body such as "0xzz" gives the head, not 0.
    if (text.starts_with("0x"))
        return asHeight(leadingHexDigits(std::string_view(text).substr(2)).value_or(head));
    std::uint64_t v = 0;
    for (const char c : text) {
        // Any non-digit makes the whole text unreadable, so "12a" answers with the head. The bound
        // (max - 9) / 10 stops before v * 10 + 9 could wrap, so a very long number also falls back
        // to the head.
        if (c < '0' || c > '9' || v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10)
            return asHeight(head);
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return asHeight(v);
}

/// "0x" + hex digits, else 0.
std::uint64_t hexOrZero(std::string_view text) {
    // Used for slice starts and counts and for dispute heights, so a decimal "5" reads as 0 here.
    return text.starts_with("0x") ? leadingHexDigits(text.substr(2)).value_or(0) : 0;
}

/// A trace leaf index: "0x" + hex digits, or decimal digits; nothing readable gives 0.
std::uint64_t leafIndex(std::string_view text) {
    // Unlike flexibleHeight, the decimal path stops at the first non-digit instead of giving up.
    // "12ab" is leaf 12, and "ab" is leaf 0.
    if (text.starts_with("0x"))
        return hexOrZero(text);
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            break;
        // A number too long to hold gives 0 rather than a wrapped value.
        if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10)
            return 0;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

BytesView view(const Bytes& b) {
    return BytesView(b.data(), b.size());
}

// Writes the hashes in list order. Callers pass w.key(...) so that the array becomes that key's
// value.
void writeHashList(JsonWriter& w, const std::vector<Hash>& list) {
    w.beginArray();
    for (const auto& h : list)
        writeHashText(w, h);
    w.endArray();
}

void writeDisputeEvent(JsonWriter& w, const app::DisputeEvent& e) {
    // Keys come out sorted whatever order they are written in here, as the test's serialised
    // answers show.
    w.beginSortedObject();
    writeQuantity(w.key("height"), e.Height);
    w.boolean("valid", e.Valid);
    writeQuantity(w.key("time"), e.When);
    w.hexBytes("blockHash", view(e.BlockHash));
    w.hexBytes("traceRoot", view(e.TraceRoot));
    w.hexBytes("stateRoot", view(e.StateRoot));
    w.hexBytes("receiptRoot", view(e.ReceiptRoot));
    writeChecksumAddress(w.key("proposer"), e.Proposer);
    writeChecksumAddress(w.key("challenger"), e.Challenger);
    w.boolean("slashProposer", e.SlashProposer);
    w.boolean("rewardChallenger", e.RewardChallenger);
    w.endObject();
}

void writeSlash(JsonWriter& w, const app::SlashAction& s) {
    w.beginSortedObject();
    writeQuantity(w.key("height"), s.Height);
    writeChecksumAddress(w.key("proposer"), s.Proposer);
    writeChecksumAddress(w.key("challenger"), s.Challenger);
    writeBigHex(w.key("amount"), s.Amount);
    writeQuantity(w.key("when"), s.When);
    w.string("reason", s.Reason);
    w.endObject();
}

/// orvex_setRetention changes what the index keeps: the dispute token or the admin token, as
/// the second parameter or as "Authorization: Bearer …".
bool retentionAuthorised(const Gateway& g, const RpcParams& p, const RpcCallContext& ctx) {
    // The token may arrive as the second parameter or in the HTTP Authorization header. ctx.http
    // is null for calls without an HTTP request, and then only the parameter is checked.
    const std::string given = p.text(1);
    // Both configured tokens are tried in turn, and one match in either place is enough.
    for (const std::string* t : {&g.disputeToken, &g.adminToken}) {
        if (tokenMatches(*t, given))
            return true;
        if (ctx.http != nullptr && bearerMatches(*t, *ctx.http))
            return true;
    }
    return false;
}

RpcOutcome traceSlice(OrvexApp& a, const RpcParams& p) {
    // Three parameters are needed: height, first leaf and leaf count.
    if (p.size() < 3)
        return missingParams();
    // The height takes the flexible form, while start and count must be "0x" numbers. Anything
    // else reads as 0, and the test shows a zero count refused.
    const std::int64_t height = flexibleHeight(p, a);
    const auto start = asHeight(hexOrZero(p.text(1)));
    const auto count = asHeight(hexOrZero(p.text(2)));
    auto slice = a.RPC_GetTraceSlice(height, start, count);
    // An error from the app is passed through as the answer's message.
    if (!slice)
        return RpcOutcome::error(slice.error());
    JsonWriter w;
    w.beginSortedObject();
    w.key("items").beginArray();
    for (const auto& it : slice->items) {
        w.beginSortedObject();
        writeQuantity(w.key("index"), it.Index);
        writeHashText(w.key("hash"), it.hash);
        writeHashText(w.key("leaf"), it.Leaf);
        writeHashText(w.key("root"), it.Root);
        // Each item carries either its own proof list or indices into sharedProofs. The other key
        // is written as null, so both keys are always present.
        if (it.ProofIdx.empty()) {
            writeHashList(w.key("proof"), it.Proof);
            w.null("indices");
        } else {
            w.null("proof");
            w.key("indices").beginArray();
            for (const auto i : it.ProofIdx)
                writeQuantity(w, i);
            w.endArray();
        }
        w.endObject();
    }
    w.endArray();
    // sharedProofs and next are left out, not written as null, when absent. next is the leaf to
    // ask for next; for example, start 0 with count 1 over three leaves gives next 0x1.
    if (!slice->shared.empty())
        writeHashList(w.key("sharedProofs"), slice->shared);
    if (slice->next)
        writeQuantity(w.key("next"), *slice->next);
    w.endObject();
    return RpcOutcome::json(w.take());
}

}  // namespace

// The lambdas hold raw pointers to g and its app, so g must outlive every call made through d.
void registerOrvexMethods(RpcDispatcher& d, Gateway& g) {
    OrvexApp* a = &g.app;
    Gateway* gw = &g;

    d.add("orvex_getStateRoot", [a](const RpcParams& p, RpcCallContext&) {
        const auto root = a->RPC_GetStateRoot(hexOrCurrent(p, *a));
        // Answers with the state root as a hex string, or null for a height without one, such as
        // 0x63 past the head.
        return root ? RpcOutcome::string(hexData(view(*root))) : RpcOutcome::null();
    });
    d.add("orvex_getTraceRoot", [a](const RpcParams& p, RpcCallContext&) {
        const auto b = a->RPC_GetBlockByNumber(flexibleHeight(p, *a));
        if (!b)
            return RpcOutcome::null();
        JsonWriter w;
        w.beginSortedObject();
        writeQuantity(w.key("blockNumber"), b->Height);
        // Both hashes are written as stored: blockHash is the EVM hash and cometbftHash the
        // consensus hash, without blockDisplayHash's fallback.
        w.hexBytes("blockHash", view(b->EVMHash));
        w.hexBytes("cometbftHash", view(b->BlockHash));
        w.hexBytes("traceRoot", view(b->TraceRoot));
        w.endObject();
        return RpcOutcome::json(w.take());
    });
    d.add("orvex_getTraceProof", [a](const RpcParams& p, RpcCallContext&) {
        if (p.size() < 2)
            return missingParams();
        // The height is echoed as parsed, so blockNumber repeats the parameter rather than reading
        // from the proof.
        const std::int64_t height = hexOrCurrent(p, *a);
        // The leaf index accepts decimal or hex, so "2" and "0x2" give the same proof. An index
        // past the leaves answers null.
        const std::int64_t index = asHeight(leafIndex(p.text(1)));
        const auto proof = a->RPC_GetTraceProof(height, index);
        if (!proof)
            return RpcOutcome::null();
        JsonWriter w;
        w.beginSortedObject();
        writeQuantity(w.key("blockNumber"), height);
        writeHashText(w.key("traceRoot"), proof->root);
        writeHashText(w.key("leaf"), proof->leaf);
        writeQuantity(w.key("index"), index);
        writeHashList(w.key("proof"), proof->proof);
        w.endObject();
        return RpcOutcome::json(w.take());
    });
    d.add("orvex_getTraceSlice",
          [a](const RpcParams& p, RpcCallContext&) { return traceSlice(*a, p); });
    d.add("orvex_getRetention", [a](const RpcParams& p, RpcCallContext&) {
        const auto v = a->RPC_StateAvailability(hexOrCurrent(p, *a));
        JsonWriter w;
        w.beginSortedObject();
        w.boolean("available", v.available);
        writeQuantity(w.key("earliest"), v.earliest);
        w.int64("retention", v.retention);
        w.boolean("archival", v.archival);
        w.endObject();
        return RpcOutcome::json(w.take());
    });
    d.add("orvex_setRetention", [a, gw](const RpcParams& p, RpcCallContext& ctx) {
        // The parameter count is checked before authorisation, so an empty call reports missing
        // params rather than unauthorized.
        if (p.empty())
            return missingParams();
        if (!retentionAuthorised(*gw, p, ctx))
            return RpcOutcome::error("unauthorized");
        // An unreadable retention value is taken as 0; the test shows that 0 switches the index to
        // archival.
        a->RPC_SetRetention(p.int64(0).value_or(0));
        return RpcOutcome::json("true");
    });
    d.add("orvex_getDACommitment", [a](const RpcParams& p, RpcCallContext&) {
        const std::int64_t height = flexibleHeight(p, *a);
        const auto da = a->RPC_GetDACommitment(height);
        if (!da)
            return RpcOutcome::null();
        JsonWriter w;
        w.beginSortedObject();
        writeQuantity(w.key("blockNumber"), height);
        w.hexBytes("commitment", view(da->commitment));
        // DA params are written only when the commitment carries them.
        if (da->params)
            app::writeDAParams(w.key("params"), *da->params, true);
        w.endObject();
        return RpcOutcome::json(w.take());
    });
    d.add("orvex_getFinalizedHead", [a](const RpcParams&, RpcCallContext&) {
        const auto b = a->RPC_GetFinalizedHead();
        // Null until some block is finalized.
        if (!b)
            return RpcOutcome::null();
        JsonWriter w;
        w.beginSortedObject();
        writeQuantity(w.key("blockNumber"), b->Height);
        w.hexBytes("blockHash", view(b->EVMHash));
        w.hexBytes("cometbftHash", view(b->BlockHash));
        w.hexBytes("stateRoot", view(b->StateRoot));
        w.hexBytes("traceRoot", view(b->TraceRoot));
        w.hexBytes("daCommitment", view(b->DACommitment));
        w.int64("challengeEnds", b->ChallengeExpiry);
        w.boolean("finalized", b->Finalized);
        w.endObject();
        return RpcOutcome::json(w.take());
    });
    d.add("orvex_getDisputeEvents", [a, gw](const RpcParams&, RpcCallContext& ctx) {
        // PopDisputeEvents drains the queue, so each event is answered once and a second call gets
        // an empty array.
        std::vector<app::DisputeEvent> events = a->PopDisputeEvents();
        JsonWriter w;
        w.beginArray();
        for (const auto& e : events)
            writeDisputeEvent(w, e);
        w.endArray();
        // Publishing comes after writing because the events are moved into publishFinality. It is
        // skipped when no publisher is set or nothing was drained.
        if (gw->publishFinality && !events.empty())
            gw->publishFinality(std::move(events), ctx.finalityLogSampleN);
        return RpcOutcome::json(w.take());
    });
    d.add(
        "orvex_setDisputeResult",
        [a, gw](const RpcParams& p, RpcCallContext&) {
            if (p.size() < 3)
                return missingParams();
            // The token (third parameter) is checked before the height or challenger is parsed, so
            // a bad token fails even for an unknown block.
            const std::string heightText = p.text(0);
            const bool valid = p.boolean(1);
            if (!tokenMatches(gw->disputeToken, p.text(2)))
                return RpcOutcome::error("unauthorized");
            const std::string challengerText = p.text(3);
            // A missing or empty fourth parameter gives the zero address as challenger.
            const Address challenger =
                challengerText.empty() ? Address{} : hexToAddress(challengerText);
            // The height must be "0x" hex; a decimal height reads as 0.
            const std::int64_t height = asHeight(hexOrZero(heightText));
            if (auto st = a->ApplyDisputeResult(height, valid, challenger); !st)
                return RpcOutcome::error(st.error());
            return RpcOutcome::json("true");
        },
        // Applying a verdict writes the dedupe file.
        {.blocking = true});
    d.add("orvex_getSlashQueue", [a](const RpcParams&, RpcCallContext&) {
        // Drained like the dispute events, so each slash is answered once.
        const std::vector<app::SlashAction> queue = a->PopSlashQueue();
        JsonWriter w;
        w.beginArray();
        for (const auto& s : queue)
            writeSlash(w, s);
        w.endArray();
        return RpcOutcome::json(w.take());
    });
    d.add(
        "orvex_getConsensusKey",
        [gw](const RpcParams&, RpcCallContext& ctx) {
            // Without an upstream client the answer is a JSON object with an error field, not an
            // RPC error.
            if (!gw->comet)
                return RpcOutcome::json(R"({"error":"upstream_unreachable"})");
            // ctx.cancel is handed on to the fetch.
            return RpcOutcome::json(fetchConsensusKey(*gw->comet, gw->cometBase, ctx.cancel));
        },
        {.blocking = true});
}

}  // namespace orvex::rpc
