/*
 * Builds the setting for calls made outside a block's transactions and runs one such call.
 * blockContextOf copies a header's fields, saturating number and time to signed 64-bit.
 * fillCallEnvironment starts from that context, puts in a default base fee when the header has
 * none, makes the caller the origin at gas price zero, registers the native minter when its rule
 * is active at the header's height and time, and picks the revision. runTopLevelCall sends a
 * depth-0 message through the host and turns any status other than success into its text plus the
 * output.
 */
#include "orvex/exec/call_env.hpp"

#include <memory>

#include "orvex/core/state_transition.hpp"
#include "orvex/evm/native_minter.hpp"
#include "orvex/evm/status_text.hpp"

namespace orvex::exec {

core::BlockContext blockContextOf(const core::ChainConfig& cfg, const core::Header& header) {
    core::BlockContext block;
    block.coinbase = header.coinbase;
    // A number above INT64_MAX becomes INT64_MAX instead of wrapping negative.
    block.number = clampToInt64(header.number);
    block.timestamp = clampToInt64(header.time);
    block.gasLimit = header.gasLimit;
    block.difficulty = header.difficulty;
    block.baseFee = header.baseFee;
    block.chainId = cfg.chainIdOrZero();
    return block;
}

void fillCallEnvironment(CallEnvironment& env, const core::ChainConfig& cfg,
                         const core::Header& header, const Address& from,
                         const uint256& defaultBaseFee) {
    core::BlockContext block = blockContextOf(cfg, header);
    // An empty base fee, as on headers without one, is replaced so that the BASEFEE opcode still
    // has a value.
    if (!block.baseFee)
        block.baseFee = defaultBaseFee;
    env.tx = core::blockTxContext(block);
    env.tx.origin = from;
    env.tx.gasPrice = uint256{};
    if (cfg.rules(header.number, false, header.time).IsOrvexNativeMinter)
        env.extensions.add(
            evm::kNativeMinterAddress,
            std::make_shared<evm::NativeMinter>(cfg.system.emissionController));
    env.revision = cfg.revision(header.number, header.time);
}

std::expected<Bytes, CallError> runTopLevelCall(evm::StateHost& host, const Address& from,
                                                const Address& to, BytesView data,
                                                std::int64_t gas, const uint256& value,
                                                bool isStatic) {
    evm::Message msg;
    msg.kind = evm::CallKind::Call;
    msg.isStatic = isStatic;
    msg.depth = 0;
    msg.gas = gas;
    msg.sender = from;
    msg.recipient = to;
    msg.codeAddress = to;
    msg.input = data;
    msg.value = value;
    evm::CallResult r = host.call(msg);
    if (r.status == evm::StatusCode::Success)
        return std::move(r.output);
    return std::unexpected(
        CallError{Error{std::string(evm::statusErrorText(r.status))}, std::move(r.output)});
}

}  // namespace orvex::exec
