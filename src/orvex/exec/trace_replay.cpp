/*
 * Replays transactions under tracers on a private interpreter. replayTransactions applies a
 * block's transactions in order on one state, so each one starts from what the previous left, and
 * all of them draw on one gas pool and one usedGas counter. traceCall runs a single call as the
 * top frame on the given state. For each traced transaction the order is the same: onTxStart on
 * the state before it runs, execution with the tracer attached through TracerAttachment, then
 * onTxEnd after the tracer is detached.
 */
#include "orvex/exec/trace_replay.hpp"

#include "orvex/common/hex.hpp"
#include "orvex/core/stable_gas.hpp"
#include "orvex/evm/interpreter.hpp"
#include "orvex/evm/state_host.hpp"
#include "orvex/exec/call_env.hpp"

namespace orvex::exec {

namespace {

/// Detaches the tracer however the run ends.
struct TracerAttachment {
    evm::VM& vm;
    TracerAttachment(evm::VM& v, evm::Tracer* t) : vm(v) { vm.setTracer(t); }
    ~TracerAttachment() { vm.setTracer(nullptr); }
};

}  // namespace

Status replayTransactions(state::StateDB& state, const core::ChainConfig& cfg,
                          const core::Header& header, std::span<const ReplayTx> txs,
                          const std::function<TxTracer*(std::size_t)>& tracerFor) {
    CallEnvironment env;
    fillCallEnvironment(env, cfg, header, Address{}, uint256{kDefaultBaseFee});
    const core::BlockContext block = blockContextOf(cfg, header);
    // A private interpreter: a tracer attached to a shared one would see other readers' runs.
    evm::VM vm;
    evm::StateHost host(state, vm, env.revision, core::blockTxContext(block), evm::BlockHashFn{},
                        &env.extensions);
    const core::TransitionHooks hooks =
        core::chainTransitionHooks(cfg, header.number, header.coinbase);
    // One gas pool and one usedGas for the whole block, so the block's gas limit applies to the
    // transactions together.
    core::GasPool gp(header.gasLimit);
    std::uint64_t usedGas = 0;
    for (std::size_t i = 0; i < txs.size(); ++i) {
        const ReplayTx& tx = txs[i];
        // Untraced transactions still run, so later ones see their effects.
        TxTracer* tracer = tracerFor ? tracerFor(i) : nullptr;
        if (tracer != nullptr)
            tracer->onTxStart(state, tx.msg, header.coinbase);
        // The scope ends the attachment before onTxEnd, so the tracer is detached when it reads
        // the final state.
        Result<core::Receipt> receipt = [&] {
            TracerAttachment attached(vm, tracer);
            return core::applyTransaction(host, block, tx.msg, tx.info, gp, usedGas, hooks);
        }();
        if (!receipt)
            return fail(receipt.error().wrap("replay tx " + hexData(tx.info.hash.view())));
        if (tracer != nullptr)
            tracer->onTxEnd(state, TxTraceEnd{tx.msg.gasLimit, receipt->gasUsed,
                                              receipt->status != 1});
    }
    return ok();
}

Status traceCall(state::StateDB& state, const core::ChainConfig& cfg, const core::Header& header,
                 const TracedCall& call, TxTracer& tracer) {
    CallEnvironment env;
    fillCallEnvironment(env, cfg, header, call.from, uint256{kDefaultBaseFee});
    evm::VM vm;
    evm::StateHost host(state, vm, env.revision, env.tx, evm::BlockHashFn{}, &env.extensions);

    const evm::Revision rev = env.revision;
    // A call with no recipient is priced as a creation. The revision switches on the Homestead,
    // Istanbul and Berlin rules.
    const auto intrinsic = core::intrinsicGas(
        call.data, call.accessList, !call.to,
        core::IntrinsicGasRules{.homestead = rev >= evm::Revision::Homestead,
                                .istanbul = rev >= evm::Revision::Istanbul,
                                .berlin = rev >= evm::Revision::Berlin});
    if (!intrinsic)
        return fail(intrinsic.error());
    // For example, gas 20000 against an intrinsic 21000 fails here, before any tracer call.
    if (call.gas < *intrinsic)
        return fail("intrinsic gas too low: have " + std::to_string(call.gas) + ", want " +
                    std::to_string(*intrinsic));
    // Only the value is checked: the call pays no fee.
    if (state.getBalance(call.from) < call.value)
        return fail("insufficient funds for transfer");

    core::Message msg;
    msg.from = call.from;
    msg.to = call.to;
    msg.value = call.value;
    msg.gasLimit = call.gas;
    msg.data = call.data;
    // From Berlin on, the sender, the recipient and the declared entries start warm.
    if (rev >= evm::Revision::Berlin) {
        core::warmTransactionAccessList(state, call.from, call.to ? &*call.to : nullptr,
                                        call.accessList);
    }
    msg.accessList = call.accessList;
    tracer.onTxStart(state, msg, header.coinbase);

    evm::Message frame;
    frame.kind = call.to ? evm::CallKind::Call : evm::CallKind::Create;
    frame.depth = 0;
    // The frame gets what remains after intrinsic gas, clamped into int64.
    frame.gas = clampToInt64(call.gas - *intrinsic);
    frame.sender = call.from;
    if (call.to) {
        frame.recipient = *call.to;
        frame.codeAddress = *call.to;
    }
    frame.input = call.data;
    frame.value = call.value;
    evm::CallResult r;
    {
        TracerAttachment attached(vm, &tracer);
        r = host.call(frame);
    }
    // The state is finalised before onTxEnd, which expects the state the transaction left.
    state.finalise(cfg.IsEIP158(header.number));
    // A negative gasLeft counts as zero, so gas 100000 with 30000 left reports 70000 used.
    const auto left = static_cast<std::uint64_t>(r.gasLeft < 0 ? 0 : r.gasLeft);
    tracer.onTxEnd(state, TxTraceEnd{call.gas, call.gas - left,
                                     r.status != evm::StatusCode::Success});
    return ok();
}

}  // namespace orvex::exec
