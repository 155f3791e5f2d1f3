/*
 * Implements token-paid gas: it encodes ABI call data for the protocol paymaster's prepay and
 * settle calls, checks stable-gas limits from the V2 height, and packages both into a block's
 * TransitionHooks. chainTransitionHooks reads the paymaster from the config and captures it, with
 * the coinbase, by value in the hook lambdas. The prepay hook encodes the message and calls the
 * paymaster; the settle hook encodes the coinbase and gas used. Both calls run as the paymaster
 * calling itself with fixed gas, and both are skipped, reporting success, when the paymaster is
 * unset or holds no code.
 */
#include "orvex/core/stable_gas.hpp"

#include <cstring>
#include <limits>
#include <string>

#include "orvex/evm/status_text.hpp"

namespace orvex::core {

namespace {

constexpr std::size_t kWord = 32;

void putAddressWord(std::uint8_t* out, const Address& a) {
    // This is the ABI address word: 12 zero bytes followed by the 20 address bytes.
    std::memset(out, 0, 12);
    std::memcpy(out + 12, a.data(), 20);
}

void putUintWord(std::uint8_t* out, const uint256& v) {
    v.toBigEndian(out);
}

bool hasCode(evm::StateHost& host, const Address& a) {
    // Any non-empty code counts as deployed.
    return host.state().getCodeSize(a) != 0;
}

/// A protocol call from the paymaster to itself, outside any transaction's gas.
Status callPaymaster(evm::StateHost& host, const Address& paymaster, const Bytes& input,
                     std::uint64_t gas) {
    evm::Message frame;
    frame.kind = evm::CallKind::Call;
    frame.depth = 0;
    frame.gas = static_cast<std::int64_t>(gas);
    frame.sender = paymaster;
    frame.recipient = paymaster;
    frame.codeAddress = paymaster;
    frame.input = input;
    const evm::CallResult r = host.call(frame);
    // Only the status matters; return data is dropped, and any non-success status becomes its
    // error text.
    if (r.status != evm::StatusCode::Success)
        return fail(std::string(evm::statusErrorText(r.status)));
    return ok();
}

}  // namespace

bool isStableGasMessage(const Message& msg) {
    // Messages with skipNonceChecks set do not count, so their gas is not reported as paid
    // externally.
    return msg.isStableGas && !msg.skipNonceChecks;
}

Bytes encodeStableGasPrepay(const Message& msg) {
    const std::size_t permitLen = msg.stableGasPermit.size();
    // The permit is rounded up to whole words: 2 bytes give 32, 33 give 64, and 0 gives 0. out is
    // zero-filled, so the padding stays zero; a 2-byte permit makes 4 + 192 + 32 = 228 bytes.
    const std::size_t padded = (permitLen + kWord - 1) / kWord * kWord;
    Bytes out(4 + 6 * kWord + padded, 0);
    std::memcpy(out.data(), kStableGasPrepaySelector, 4);
    std::uint8_t* p = out.data() + 4;
    putAddressWord(p, msg.stableGasToken);
    putAddressWord(p + kWord, msg.from);
    putUintWord(p + 2 * kWord, uint256{msg.stableGasGasUnitsMax});
    putUintWord(p + 3 * kWord, msg.stableGasMaxToken);
    putUintWord(p + 4 * kWord, uint256{5 * kWord});  // the permit follows the five head words
    // The offset 160 counts from the start of the arguments, just after the selector, and that is
    // where this length word sits.
    putUintWord(p + 5 * kWord, uint256{static_cast<std::uint64_t>(permitLen)});
    if (permitLen != 0)
        std::memcpy(p + 6 * kWord, msg.stableGasPermit.data(), permitLen);
    return out;
}

Bytes encodeStableGasSettle(const Address& coinbase, std::uint64_t gasUsed) {
    Bytes out(4 + 2 * kWord, 0);
    std::memcpy(out.data(), kStableGasSettleSelector, 4);
    putAddressWord(out.data() + 4, coinbase);
    putUintWord(out.data() + 4 + kWord, uint256{gasUsed});
    return out;
}

Status checkStableGasV2(evm::StateHost& host, const Message& msg, const Address& paymaster) {
    const std::uint64_t limit = msg.gasLimit;
    const std::uint64_t units = msg.stableGasGasUnitsMax;
    if (units == 0)
        return fail(std::string(kErrStableGasUnitsZero));
    if (units < limit)
        return fail(std::string(kErrStableGasUnitsBelow));
    // Example: a limit of 100000 gives a slack of 10000, so units must lie in [100000, 110000];
    // for limits under 10 the slack is 0 and units must equal the limit.
    const std::uint64_t slack = limit / 10;
    // This is checked before limit + slack is formed, so the sum cannot wrap.
    if (limit > std::numeric_limits<std::uint64_t>::max() - slack)
        return fail(std::string(kErrStableGasUnitsOverflow));
    if (units > limit + slack)
        return fail(std::string(kErrStableGasUnitsAbove));
    // The paymaster checks run after the units checks, so a bad units value is reported first.
    if (paymaster.isZero())
        return fail(std::string(kErrStableGasPaymasterUnset));
    if (!hasCode(host, paymaster))
        return fail(std::string(kErrStableGasPaymasterNoCode));
    return ok();
}

Status stableGasPrepay(evm::StateHost& host, const Message& msg, const Address& paymaster) {
    // Without a deployed paymaster the prepay is skipped and reports success.
    if (paymaster.isZero() || !hasCode(host, paymaster))
        return ok();
    return callPaymaster(host, paymaster, encodeStableGasPrepay(msg), kStableGasPrepayGas);
}

Status stableGasSettle(evm::StateHost& host, const Address& coinbase, std::uint64_t gasUsed,
                       const Address& paymaster) {
    if (paymaster.isZero() || !hasCode(host, paymaster))
        return ok();
    return callPaymaster(host, paymaster, encodeStableGasSettle(coinbase, gasUsed),
                         kStableGasSettleGas);
}

TransitionHooks chainTransitionHooks(const ChainConfig& cfg, std::uint64_t number,
                                     const Address& coinbase) {
    TransitionHooks h;
    h.baseFeeRecipient = coinbase;
    h.paysGasExternally = [](const Message& msg) { return isStableGasMessage(msg); };
    const Address paymaster = cfg.system.protocolPaymaster;
    // externalPreCheck is set only from the V2 height; below it the hooks carry no pre-check.
    if (cfg.IsOrvexStableGasV2(number)) {
        h.externalPreCheck = [paymaster](evm::StateHost& host, const Message& msg) {
            return checkStableGasV2(host, msg, paymaster);
        };
    }
    h.prepay = [paymaster](evm::StateHost& host, const Message& msg) {
        return stableGasPrepay(host, msg, paymaster);
    };
    // The coinbase and paymaster are captured by value, so the hooks outlive the caller's
    // arguments.
    h.settle = [coinbase, paymaster](evm::StateHost& host, const Message& /*msg*/,
                                     std::uint64_t gasUsed) {
        // The outcome of the settle call never changes the transaction's.
        (void)stableGasSettle(host, coinbase, gasUsed, paymaster);
    };
    return h;
}

}  // namespace orvex::core
