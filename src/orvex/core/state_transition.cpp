/*
 * Validates one transaction message and applies it to the world state, then turns the outcome into
 * a receipt. applyMessage runs the pre-checks, buys gas from the block's GasPool and the sender,
 * subtracts intrinsic gas and runs one depth-0 frame through the host. It then grants a capped
 * refund, returns unused gas to the sender and the pool, and pays the fees. TransitionHooks
 * replace the native gas payment for messages they mark as paying gas externally, and can redirect
 * the base fee. applyTransaction wraps applyMessage with log attribution, finalisation, the
 * running gas total and receipt fields.
 */
#include "orvex/core/state_transition.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <limits>
#include <vector>

#include "orvex/common/hex.hpp"
#include "orvex/crypto/eip55.hpp"

namespace orvex::core {

namespace {

using evm::Revision;

// Divisors of gas used that cap the refund: half before London, a fifth from London on.
constexpr std::uint64_t kRefundQuotient = 2;
constexpr std::uint64_t kRefundQuotientLondon = 5;

// Checksummed hex, used only inside error texts.
std::string addr(const Address& a) {
    return crypto::toChecksumHex(a);
}

void appendPart(std::string& out, std::string_view s) {
    out.append(s);
}
// msgText has only these two overloads to choose from, so each part must convert to
// std::string_view or std::uint64_t.
void appendPart(std::string& out, std::uint64_t v) {
    out.append(std::to_string(v));
}

/// Concatenates texts and unsigned integers into an error message.
template <typename... Parts>
std::string msgText(const Parts&... parts) {
    // The fold appends the parts left to right. For example, ("nonce too high", ": tx: ", 1) gives
    // "nonce too high: tx: 1".
    std::string out;
    (appendPart(out, parts), ...);
    return out;
}

uint256 u256(std::uint64_t v) {
    return uint256{v};
}

/// a × b as a 256-bit value, or nothing when it overflows.
std::optional<uint256> checkedMul(std::uint64_t a, const uint256& b) {
    // The product is taken in 256 bits, so only a product beyond 256 bits is reported. For
    // example, 100000 × 10 gives 1000000.
    auto [p, overflow] = mulOverflow(u256(a), b);
    if (overflow)
        return std::nullopt;
    return p;
}

}  // namespace

// On failure the pool is left as it was. A pool of 99999 refuses an amount of 100000.
Status GasPool::subGas(std::uint64_t amount) {
    if (gas_ < amount)
        return fail(std::string(kErrGasLimitReached));
    gas_ -= amount;
    return ok();
}

// The sum saturates at the uint64 maximum instead of wrapping.
void GasPool::addGas(std::uint64_t amount) {
    // Returned gas was taken from this pool before, so the sum stays in range for valid use.
    gas_ = amount > std::numeric_limits<std::uint64_t>::max() - gas_
               ? std::numeric_limits<std::uint64_t>::max()
               : gas_ + amount;
}

evm::TxContext blockTxContext(const BlockContext& block) {
    evm::TxContext ctx;
    ctx.coinbase = block.coinbase;
    ctx.number = block.number;
    ctx.timestamp = block.timestamp;
    constexpr auto kMaxInt64 = std::numeric_limits<std::int64_t>::max();
    // The interpreter's gas limit is signed, so a block gas limit above the int64 maximum is
    // clamped to it.
    ctx.gasLimit = block.gasLimit > static_cast<std::uint64_t>(kMaxInt64)
                       ? kMaxInt64
                       : static_cast<std::int64_t>(block.gasLimit);
    ctx.difficulty = block.difficulty;
    ctx.chainId = block.chainId;
    // Before London the block has no base fee, and the interpreter sees zero.
    ctx.baseFee = block.baseFee.value_or(uint256{});
    return ctx;
}

namespace {

/// Gas charged before execution, under the rules of `rev`.
Result<std::uint64_t> intrinsicGasAt(BytesView data, const AccessList& accessList, bool isCreate,
                                     Revision rev) {
    // Each flag holds for its revision and every later one, so Berlin also implies Istanbul and
    // Homestead rules.
    return intrinsicGas(data, accessList, isCreate,
                        IntrinsicGasRules{.homestead = rev >= Revision::Homestead,
                                          .istanbul = rev >= Revision::Istanbul,
                                          .berlin = rev >= Revision::Berlin});
}

}  // namespace

void warmTransactionAccessList(state::StateDB& st, const Address& from, const Address* to,
                               const AccessList& accessList) {
    // Naming the sender in the coinbase's place keeps the coinbase cold.
    st.prepareAccessList(from, to, from, {});
    // Each entry's address is warmed even when it lists no keys. Keys are read as 32-byte
    // big-endian slot numbers.
    for (const auto& e : accessList) {
        st.addAddressToAccessList(e.address);
        for (const auto& k : e.storageKeys)
            st.addSlotToAccessList(e.address, uint256::fromBigEndian(k.view()));
    }
}

Result<ExecutionResult> applyMessage(evm::StateHost& host, const BlockContext& block,
                                     const Message& msg, GasPool& gp,
                                     const TransitionHooks& hooks) {
    state::StateDB& st = host.state();
    const Revision rev = host.revision();
    const bool london = rev >= Revision::London;
    // External payment applies only when the predicate hook is set and accepts this message.
    const bool external = hooks.paysGasExternally && hooks.paysGasExternally(msg);

    // Pre-checks, in the order Ethereum applies them.
    if (!msg.skipNonceChecks) {
        // Nonce checks run in a fixed order: too high, then too low, then the maximum. For
        // example, a state nonce of 2 with a tx nonce of 1 fails as too low.
        const std::uint64_t stNonce = st.getNonce(msg.from);
        if (stNonce < msg.nonce)
            return fail(msgText(kErrNonceTooHigh, ": address ", addr(msg.from), ", tx: ",
                                msg.nonce, " state: ", stNonce));
        if (stNonce > msg.nonce)
            return fail(msgText(kErrNonceTooLow, ": address ", addr(msg.from), ", tx: ",
                                msg.nonce, " state: ", stNonce));
        // A nonce already at the uint64 maximum could not be incremented by this transaction.
        if (stNonce == std::numeric_limits<std::uint64_t>::max())
            return fail(
                msgText(kErrNonceMax, ": address ", addr(msg.from), ", nonce: ", stNonce));
    }
    if (!msg.skipFromEOACheck) {
        // EIP-3607: a sender holding code cannot have signed anything.
        const Hash codeHash = st.getCodeHash(msg.from);
        // A zero hash is an account with no record and the empty-code hash is an account without
        // code; both count as externally owned.
        if (!codeHash.isZero() && codeHash != state::kEmptyCodeHash)
            return fail(msgText(kErrSenderNoEOA, ": address ", addr(msg.from),
                                ", codehash: ", hexData(codeHash.view())));
    }
    // Fee-cap checks only apply under London with a base fee present; a pre-London block carries
    // none.
    if (london && block.baseFee) {
        if (msg.gasFeeCap < msg.gasTipCap)
            return fail(msgText(kErrTipAboveFeeCap, ": address ", addr(msg.from),
                                ", maxPriorityFeePerGas: ", toDecimal(msg.gasTipCap),
                                ", maxFeePerGas: ", toDecimal(msg.gasFeeCap)));
        if (msg.gasFeeCap < *block.baseFee)
            return fail(msgText(kErrFeeCapTooLow, ": address ", addr(msg.from),
                                ", maxFeePerGas: ", toDecimal(msg.gasFeeCap),
                                ", baseFee: ", toDecimal(*block.baseFee)));
    }
    if (external && hooks.externalPreCheck) {
        if (auto s = hooks.externalPreCheck(host, msg); !s)
            return fail(s.error());
    }

    // Gas purchase.
    uint256 gasCost;  // gas limit × gas price, taken from the sender
    // Under London, the balance must cover gasLimit × feeCap + value, but only gasLimit × gasPrice
    // is debited. For example, a limit of 100000, a cap of 10 and a value of 1 need 1000001.
    if (!external) {
        auto mgval = checkedMul(msg.gasLimit, msg.gasPrice);
        std::optional<uint256> check = london ? checkedMul(msg.gasLimit, msg.gasFeeCap) : mgval;
        if (check) {
            auto [sum, overflow] = addOverflow(*check, msg.value);
            check = overflow ? std::nullopt : std::optional<uint256>(sum);
        }
        // An overflow of either the debit or the check amount is reported as insufficient funds.
        if (!mgval || !check)
            return fail(msgText(kErrInsufficientFunds, ": address ", addr(msg.from),
                                " required balance exceeds 256 bits"));
        const uint256 have = st.getBalance(msg.from);
        if (have < *check)
            return fail(msgText(kErrInsufficientFunds, ": address ", addr(msg.from), " have ",
                                toDecimal(have), " want ", toDecimal(*check)));
        gasCost = *mgval;
    }
    // Gas leaves the pool before the sender is debited. From here on, a rejection leaves both
    // changes in place.
    if (auto s = gp.subGas(msg.gasLimit); !s)
        return fail(s.error());
    if (!external)
        st.subBalance(msg.from, gasCost);
    std::uint64_t gasRemaining = msg.gasLimit;

    // Intrinsic gas.
    auto intrinsic = intrinsicGasAt(msg.data, msg.accessList, msg.isCreate(), rev);
    if (!intrinsic)
        return fail(intrinsic.error());
    // For example, a plain transfer with a limit of 20999 against 21000 intrinsic gas is rejected
    // after the purchase.
    if (gasRemaining < *intrinsic)
        return fail(msgText(kErrIntrinsicGas, ": have ", gasRemaining, ", want ", *intrinsic));
    gasRemaining -= *intrinsic;

    // The value is checked against the balance left after the gas debit.
    if (!msg.value.isZero() && st.getBalance(msg.from) < msg.value)
        return fail(msgText(kErrInsufficientFundsForTransfer, ": address ", addr(msg.from)));

    evm::TxContext ctx = host.txContext();
    ctx.origin = msg.from;
    ctx.gasPrice = msg.gasPrice;
    // Origin and gas price change per message, while the rest of the host's context stays the
    // block's.
    host.setTxContext(ctx);

    if (rev >= Revision::Berlin) {
        warmTransactionAccessList(st, msg.from, msg.to ? &*msg.to : nullptr, msg.accessList);
    }

    // Prepay runs after warming and before the sender's nonce increase below.
    if (external && hooks.prepay) {
        if (auto s = hooks.prepay(host, msg); !s)
            return fail(s.error());
    }

    // Execution. A creation increases the sender's nonce inside the host.
    evm::Message frame;
    frame.depth = 0;
    // The frame's gas is signed, so it is clamped to the int64 maximum; any part that did not fit
    // is added back after the call.
    frame.gas = static_cast<std::int64_t>(
        std::min<std::uint64_t>(gasRemaining, std::numeric_limits<std::int64_t>::max()));
    frame.sender = msg.from;
    frame.input = msg.data;
    frame.value = msg.value;
    if (msg.isCreate()) {
        frame.kind = evm::CallKind::Create;
    } else {
        frame.kind = evm::CallKind::Call;
        frame.recipient = *msg.to;
        frame.codeAddress = *msg.to;
        // Only calls increase the nonce here; for a creation the host does it.
        st.setNonce(msg.from, st.getNonce(msg.from) + 1);
    }
    evm::CallResult res = host.call(frame);
    // Negative gas left counts as zero.
    gasRemaining = static_cast<std::uint64_t>(std::max<std::int64_t>(res.gasLeft, 0)) +
                   (gasRemaining - static_cast<std::uint64_t>(frame.gas));

    // Refund, capped at a share of the gas used (EIP-3529 under London).
    const std::uint64_t quotient = london ? kRefundQuotientLondon : kRefundQuotient;
    // Example under London: 31012 used caps the refund at 6202. A counter of 9600 then gives 6202,
    // and gas used becomes 24810.
    std::uint64_t refund = (msg.gasLimit - gasRemaining) / quotient;
    const auto counter = static_cast<std::uint64_t>(std::max<std::int64_t>(res.gasRefund, 0));
    // A failed execution gets no refund, whatever the counter holds.
    if (res.status != evm::StatusCode::Success)
        refund = 0;
    refund = std::min(refund, counter);
    gasRemaining += refund;
    // Unused and refunded gas is repaid at gasPrice, the same rate that was debited.
    if (!external)
        st.addBalance(msg.from, u256(gasRemaining) * msg.gasPrice);
    // The pool gets back the same amount, so it ends up lower only by the gas used.
    gp.addGas(gasRemaining);
    const std::uint64_t gasUsed = msg.gasLimit - gasRemaining;

    // Fees.
    if (external) {
        // Settle's outcome is not inspected, and it runs only if the hook is set.
        if (hooks.settle)
            hooks.settle(host, msg, gasUsed);
    } else {
        // Under London, the coinbase gets min(tipCap, feeCap − baseFee) per gas. For example, a
        // tip cap of 2, a fee cap of 100 and a base fee of 7 give 2.
        uint256 tip = msg.gasPrice;
        if (london && block.baseFee)
            tip = std::min(msg.gasTipCap, msg.gasFeeCap - *block.baseFee);
        st.addBalance(block.coinbase, u256(gasUsed) * tip);
        // Without a recipient, the base-fee share is credited to no one.
        if (london && block.baseFee && hooks.baseFeeRecipient)
            st.addBalance(*hooks.baseFeeRecipient, u256(gasUsed) * *block.baseFee);
    }

    ExecutionResult out;
    out.usedGas = gasUsed;
    out.refundedGas = refund;
    out.status = res.status;
    out.returnData = std::move(res.output);
    return out;
}

// An error from applyMessage returns before finalising, so cumulativeGasUsed is only increased for
// an included transaction.
Result<Receipt> applyTransaction(evm::StateHost& host, const BlockContext& block,
                                 const Message& msg, const TxInfo& tx, GasPool& gp,
                                 std::uint64_t& cumulativeGasUsed, const TransitionHooks& hooks) {
    state::StateDB& st = host.state();
    // Set before execution so the logs the transaction emits are attributed to its hash and index.
    st.setTxContext(tx.hash, tx.index);
    auto res = applyMessage(host, block, msg, gp, hooks);
    if (!res)
        return fail(res.error());
    // The flag tells finalise whether the revision is at least SpuriousDragon.
    st.finalise(host.revision() >= Revision::SpuriousDragon);
    cumulativeGasUsed += res->usedGas;

    Receipt r;
    r.type = tx.type;
    r.status = res->failed() ? kReceiptStatusFailed : kReceiptStatusSuccessful;
    r.cumulativeGasUsed = cumulativeGasUsed;
    r.gasUsed = res->usedGas;
    // A negative block number is recorded as zero.
    const auto blockNumber = static_cast<std::uint64_t>(std::max<std::int64_t>(block.number, 0));
    r.logs = st.takeTxLogs(blockNumber);
    if (!hooks.leaveBloom)
        r.bloom = logsBloom(r.logs);
    // The address derives from the sender and the message's nonce, which the nonce check has
    // matched to the pre-state nonce.
    if (msg.isCreate())
        r.contractAddress = evm::StateHost::createAddress(msg.from, msg.nonce);
    r.txHash = tx.hash;
    r.txIndex = tx.index;
    r.blockNumber = blockNumber;
    r.effectiveGasPrice = msg.gasPrice;
    return r;
}

}  // namespace orvex::core
