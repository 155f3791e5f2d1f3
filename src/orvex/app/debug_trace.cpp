// Re-execution for the debug tracers: a recorded transaction replayed on the state its block's
// parent committed, with the block's earlier transactions applied first; whole blocks; and
// calls traced on the state a block committed.

#include <chrono>
#include <limits>
#include <set>

#include "orvex/app/app.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/evm/precompiles.hpp"
#include "orvex/evm/state_host.hpp"
#include "orvex/exec/state_override.hpp"
#include "orvex/exec/trace_replay.hpp"

namespace orvex::app {

namespace {

// Refuses negative values and values wider than 256 bits, with "<what> out of range".
Result<uint256> amount(const BigInt& v, std::string_view what) {
    if (v < 0 || !fitsUint256(v))
        return fail(std::string(what) + " out of range");
    return toUint256(v);
}

/// The message block execution derived from the transaction, rebuilt from its record.
Result<exec::ReplayTx> replayTxOf(const txRecord& t) {
    // The record does not keep the paymaster fields such a transaction executed with.
    if (t.Type == static_cast<std::uint8_t>(core::TxType::StableGas))
        return fail("tracing is not available for stable-gas transactions");
    // The replayed message is rebuilt field by field from the stored transaction record.
    exec::ReplayTx r;
    core::Message& m = r.msg;
    m.from = t.From;
    m.to = t.To;
    m.nonce = t.Nonce;
    ORVEX_TRY(value, amount(t.Value, "value"));
    m.value = value;
    m.gasLimit = t.Gas;
    // Prefers the price the receipt recorded as actually paid, and uses the record's gas price
    // only when the receipt lacks one.
    const BigInt& price =
        t.Receipt && t.Receipt->EffectiveGasPrice ? *t.Receipt->EffectiveGasPrice : t.GasPrice;
    ORVEX_TRY(gasPrice, amount(price, "gas price"));
    // Records without EIP-1559 caps use the gas price for both the fee cap and the tip cap.
    ORVEX_TRY(feeCap, amount(t.MaxFeePerGas.value_or(t.GasPrice), "fee cap"));
    ORVEX_TRY(tipCap, amount(t.MaxPriorityFeePerGas.value_or(t.GasPrice), "tip cap"));
    m.gasPrice = gasPrice;
    m.gasFeeCap = feeCap;
    m.gasTipCap = tipCap;
    m.data = t.Input;
    m.accessList = t.AccessList;
    r.info.type = t.Type;
    r.info.hash = t.hash;
    // A negative index is clamped to 0.
    r.info.index = static_cast<std::uint32_t>(t.Index < 0 ? 0 : t.Index);
    return r;
}

}  // namespace

// Replays the first `count` transactions of block `b` on the state its parent committed, with
// `tracerFor` choosing a tracer (or none) for each index. It returns the hashes of the
// transactions it replayed.
Result<std::vector<Hash>> OrvexApp::traceBlockPrefix(const blockRecord& b, std::size_t count,
                                                     const TracerFor& tracerFor) {
    auto* e = executor();
    if (e == nullptr)
        return fail("state database not initialized");
    if (b.Height <= 0)
        return fail("genesis is not traceable");
    const auto parentHeight = static_cast<std::uint64_t>(b.Height - 1);
    std::unique_ptr<state::StateDB> parentState;
    // A block at height 1 has the genesis block as its parent. That state is opened from the
    // executor's genesis root after checking the root is still held. Every other parent is opened
    // by number.
    if (parentHeight == 0) {
        // The index holds no record of the genesis block: its root is the executor's own.
        const Hash root = e->GenesisStateRoot();
        if (!stateRootHeld(root))
            return fail(historicalStateUnavailable(0));
        ORVEX_TRY(st, state::StateDB::open(e->stateSnapshot().stateDB, root));
        parentState = std::move(st);
    } else {
        BlockRef parentRef;
        parentRef.kind = BlockRef::Kind::Number;
        parentRef.number = parentHeight;
        ORVEX_TRY(parent, RPC_StateAt(parentRef));
        parentState = std::move(parent.state);
    }
    core::Header header = headerOf(b);
    // Difficulty is the genesis's for the life of the chain; the record does not keep it.
    if (const auto snap = e->stateSnapshot(); snap.parentHdr)
        header.difficulty = snap.parentHdr->difficulty;

    std::vector<exec::ReplayTx> txs;
    std::vector<Hash> hashes;
    // `count` is clamped to the block's size, so passing the full transaction count, as
    // `RPC_TraceBlock` does, replays every transaction.
    count = std::min(count, b.TxHashes.size());
    txs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Hash& h = b.TxHashes[i];
        // Each transaction in the prefix is needed, because later ones run on the state earlier
        // ones leave. One missing record fails the whole trace.
        auto rec = RPC_GetTx(h);
        if (!rec)
            return fail("transaction " + hexData(h.view()) + " of block " +
                        std::to_string(b.Height) + " is no longer held");
        ORVEX_TRY(tx, replayTxOf(*rec));
        txs.push_back(std::move(tx));
        hashes.push_back(h);
    }
    // With no `tracerFor`, every transaction runs untraced.
    const auto replayed = exec::replayTransactions(
        *parentState, e->chainConfig(), header, txs,
        [&](std::size_t i) { return tracerFor ? tracerFor(i, hashes[i]) : nullptr; });
    if (!replayed)
        return fail(replayed.error());
    return hashes;
}

orvex::Status OrvexApp::RPC_TraceTransaction(const Hash& hash, exec::TxTracer& tracer) {
    auto rec = RPC_GetTx(hash);
    // A block number beyond the int64 range cannot be looked up by number, so it is reported as
    // not found.
    if (!rec || rec->BlockNumber > static_cast<std::uint64_t>(
                                       std::numeric_limits<std::int64_t>::max()))
        return fail("transaction " + hexData(hash.view()) + " not found");
    auto b = RPC_GetBlockByNumber(static_cast<std::int64_t>(rec->BlockNumber));
    if (!b)
        return fail("block " + std::to_string(rec->BlockNumber) + " not found");
    // `at` starts one past the end to mean "not found". If the hash appeared twice, the loop would
    // keep the last match.
    std::size_t at = b->TxHashes.size();
    for (std::size_t i = 0; i < b->TxHashes.size(); ++i)
        if (b->TxHashes[i] == hash)
            at = i;
    if (at == b->TxHashes.size())
        return fail("transaction " + hexData(hash.view()) + " not found");
    // Replays everything up to and including the transaction. Only its own index gets the caller's
    // tracer; the earlier ones just rebuild the state it ran on.
    auto done = traceBlockPrefix(*b, at + 1, [&](std::size_t i, const Hash&) {
        return i == at ? &tracer : nullptr;
    });
    if (!done)
        return fail(done.error());
    return orvex::ok();
}

Result<std::vector<Hash>> OrvexApp::RPC_TraceBlock(const BlockRef& at,
                                                  const TracerFor& tracerFor) {
    std::shared_ptr<blockRecord> b;
    switch (at.kind) {
        case BlockRef::Kind::Hash:
            b = RPC_GetBlockByHash(at.hash);
            break;
        case BlockRef::Kind::Number:
            if (at.number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                b = RPC_GetBlockByNumber(static_cast<std::int64_t>(at.number));
            break;
        case BlockRef::Kind::Earliest:
            // Genesis is not traceable, so "earliest" means block 1.
            b = RPC_GetBlockByNumber(1);
            break;
        case BlockRef::Kind::Safe:
        case BlockRef::Kind::Finalized:
            b = RPC_GetFinalizedHead();
            break;
        case BlockRef::Kind::Latest:
            // The head height is clamped to the int64 range before the lookup.
            b = RPC_GetBlockByNumber(static_cast<std::int64_t>(
                std::min<std::uint64_t>(RPC_BlockNumber(),
                                        std::numeric_limits<std::int64_t>::max())));
            break;
    }
    // A hash or number that matches no block, or a number beyond the int64 range, ends here.
    if (!b)
        return fail("block not found");
    return traceBlockPrefix(*b, b->TxHashes.size(), tracerFor);
}

// Traces a call on the state as of `at`. Difficulty is taken from the executor's parent header, as
// in block replay. Overrides are applied to the state opened for this call before the call runs.
orvex::Status OrvexApp::RPC_TraceCall(const exec::TracedCall& call, const BlockRef& at,
                                      exec::TxTracer& tracer,
                                      const exec::StateOverrides* overrides) {
    auto* e = executor();
    if (e == nullptr)
        return fail("state database not initialized");
    ORVEX_TRY(opened, RPC_StateAt(at));
    if (!opened.header)
        return fail("no parent header available; EmbeddedExec not properly initialized");
    core::Header header = *opened.header;
    if (const auto snap = e->stateSnapshot(); snap.parentHdr)
        header.difficulty = snap.parentHdr->difficulty;
    if (overrides != nullptr)
        exec::applyStateOverrides(*opened.state, *overrides);
    return exec::traceCall(*opened.state, e->chainConfig(), header, call, tracer);
}

// Repeats the call until the access list it touches equals the list it was given, starting from
// the caller's list. Each round opens the state afresh, so no round sees another round's writes.
Result<AccessListResult> OrvexApp::RPC_CreateAccessList(const exec::TracedCall& call,
                                                       const BlockRef& at) {
    auto* e = executor();
    if (e == nullptr)
        return fail("state database not initialized");
    // Each run may touch what the list it was given made cheaper or reachable; a few rounds
    // settle it (peers stop at the first repeat too).
    constexpr int kMaxRounds = 8;
    exec::TracedCall c = call;
    for (int round = 0; round < kMaxRounds; ++round) {
        ORVEX_TRY(opened, RPC_StateAt(at));
        if (!opened.header)
            return fail("no parent header available; EmbeddedExec not properly initialized");
        const core::ChainConfig& cfg = e->chainConfig();
        // The sender, the recipient (or the address a creation would deploy to, derived from the
        // sender's current nonce) and the active revision's precompiles are excluded from the
        // list. Under EIP-2929 they are warm for every call anyway.
        std::set<Address> excluded{c.from};
        excluded.insert(c.to ? *c.to
                             : evm::StateHost::createAddress(c.from,
                                                             opened.state->getNonce(c.from)));
        for (const Address& p : evm::precompileAddresses(
                 cfg.revision(opened.header->number, opened.header->time)))
            excluded.insert(p);
        exec::TraceLimits limits;
        // Each round gets its own 10-second deadline.
        limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        exec::AccessListTracer tracer(limits, std::move(excluded));
        if (auto st = exec::traceCall(*opened.state, cfg, *opened.header, c, tracer); !st)
            return fail(st.error());
        // A tracer that stopped early, for example at its deadline, fails the request with its
        // stated reason.
        if (tracer.stopReason())
            return fail(*tracer.stopReason());
        core::AccessList found = tracer.accessList();
        // The last allowed round returns whatever it found, even if the list has not settled. A
        // call that fails still yields a list, with the failure reported in `error`.
        if (found == c.accessList || round + 1 == kMaxRounds) {
            AccessListResult out;
            out.accessList = std::move(found);
            out.gasUsed = tracer.gasUsed();
            out.error = tracer.failure();
            return out;
        }
        c.accessList = std::move(found);
    }
    return fail("access list did not settle");
}

}  // namespace orvex::app
