// Instructions that run nested frames (calls and creations) or end the account (SELFDESTRUCT).
// The interpreter checks depth and balance and charges gas; the host runs the child frame.

#include <algorithm>
#include <cstring>

#include "orvex/evm/instructions.hpp"

namespace orvex::evm {

namespace {

// Berlin cold-account surcharge: 2600 for a cold account minus the 100 warm cost already in the
// base gas, so 2500 more.
constexpr std::int64_t kColdAccountExtra = 2600 - 100;
constexpr std::int64_t kCallValueCost = 9000;
constexpr std::int64_t kNewAccountCost = 25000;
// Added to the forwarded gas of a value-bearing call after the caller has been charged, so the
// callee receives it at no cost to the caller.
constexpr std::int64_t kCallStipend = 2300;
// Added to the refund counter for a first SELFDESTRUCT of an account, before London only.
constexpr std::int64_t kSelfDestructRefund = 24000;

/// EIP-150: a child gets at most all but one 64th of what is left.
constexpr std::int64_t allButOne64th(std::int64_t gas) {
    // Integer division rounds the withheld part down: 6400 gives 6300, while 63 gives all 63
    // because 63 / 64 is 0.
    return gas - gas / 64;
}

BytesView memoryView(ExecutionState& st, const uint256& offset, const uint256& size) {
    // A zero size yields an empty view without reading the offset, which may then be any word; a
    // non-zero range must already have passed memory expansion so that the pointer lies inside
    // memory.
    if (size.isZero())
        return {};
    return {st.memory.data() + offset.low64(), static_cast<std::size_t>(size.low64())};
}

}  // namespace

StatusCode opCall(ExecutionState& st, uint256* sp, CallKind kind, bool isStaticCall) {
    // STATICCALL arrives as kind Call with isStaticCall set and has no value argument, like
    // DELEGATECALL; only CALL and CALLCODE take seven inputs.
    const bool hasValueArg =
        (kind == CallKind::Call && !isStaticCall) || kind == CallKind::CallCode;
    const int inputs = hasValueArg ? 7 : 6;
    uint256* const result = sp - inputs;

    const uint256 gasRequested = sp[-1];
    const Address dst = toAddress(sp[-2]);
    const uint256 value = hasValueArg ? sp[-3] : uint256();
    // Index of argsOffset: for CALL, sp[-1] to sp[-7] are gas, address, value, argsOffset,
    // argsSize, retOffset and retSize; without a value every later input moves up by one.
    const int a = hasValueArg ? 4 : 3;
    const uint256 argsOffset = sp[-a];
    const uint256 argsSize = sp[-a - 1];
    const uint256 retOffset = sp[-a - 2];
    const uint256 retSize = sp[-a - 3];
    const bool transfersValue = hasValueArg && !value.isZero();

    // Only a CALL with a non-zero value is refused in a static frame; CALLCODE with value and
    // zero-value CALLs pass.
    if (kind == CallKind::Call && transfersValue && st.msg.isStatic)
        return StatusCode::StaticModeViolation;

    if (st.atLeast(Revision::Berlin) && st.host.accessAccount(dst) == AccessStatus::Cold) {
        st.gas -= kColdAccountExtra;
        if (st.gas < 0)
            return StatusCode::OutOfGas;
    }
    // Both the argument and return areas are grown here, so the input view and the later copy of
    // output can index memory directly.
    if (!st.memory.expand(st.gas, argsOffset, argsSize) ||
        !st.memory.expand(st.gas, retOffset, retSize))
        return StatusCode::OutOfGas;

    std::int64_t extra = 0;
    if (transfersValue)
        extra += kCallValueCost;
    // The new-account charge applies only to plain CALL; CALLCODE and DELEGATECALL run in the
    // caller's own account.
    if (kind == CallKind::Call && !isStaticCall) {
        // Before Spurious Dragon any call to a missing account creates it; after, only a value
        // transfer to an empty one does (EIP-161).
        if (st.atLeast(Revision::SpuriousDragon)) {
            if (transfersValue && !st.host.accountExists(dst))
                extra += kNewAccountCost;
        } else if (!st.host.accountExists(dst)) {
            extra += kNewAccountCost;
        }
    }
    // Value and new-account costs are charged before the child's share is computed, so the 63/64
    // cap applies to what is left after them.
    st.gas -= extra;
    if (st.gas < 0)
        return StatusCode::OutOfGas;

    std::int64_t callGas = 0;
    if (st.atLeast(Revision::TangerineWhistle)) {
        const std::int64_t cap = allButOne64th(st.gas);
        // The request wins only when it is below the cap; a request wider than 64 bits, or one at
        // or over the cap, gets the cap. A 0xffff request with roughly 160800 gas left is passed
        // as is.
        callGas = gasRequested.fitsUint64() &&
                          gasRequested.low64() < static_cast<std::uint64_t>(cap)
                      ? static_cast<std::int64_t>(gasRequested.low64())
                      : cap;
    } else {
        // Before Tangerine Whistle there is no cap: the full request must be affordable from what
        // is left, or the frame runs out of gas.
        if (!gasRequested.fitsUint64() ||
            gasRequested.low64() > static_cast<std::uint64_t>(st.gas))
            return StatusCode::OutOfGas;
        callGas = static_cast<std::int64_t>(gasRequested.low64());
    }
    st.gas -= callGas;
    if (transfersValue)
        callGas += kCallStipend;

    // Cleared and preset to 0 before the checks, so a skipped call leaves empty return data and
    // pushes 0.
    st.returnData.clear();
    *result = uint256();
    if (st.msg.depth >= kCallDepthLimit ||
        (transfersValue && st.host.getBalance(st.msg.recipient) < value)) {
        // A skipped call hands back the forwarded gas with the stipend included, so a value call
        // skipped here nets 9000 - 2300 = 6700.
        st.gas += callGas;
        st.childGasLeft = callGas;
        return StatusCode::Success;
    }

    Message child;
    // STATICCALL is sent as a plain CALL whose static mode travels in isStatic; a static frame
    // also makes every child static.
    child.kind = isStaticCall ? CallKind::Call : kind;
    child.isStatic = st.msg.isStatic || isStaticCall;
    child.depth = st.msg.depth + 1;
    child.gas = callGas;
    child.codeAddress = dst;
    child.input = memoryView(st, argsOffset, argsSize);
    // DELEGATECALL keeps the caller's recipient, sender and value; CALLCODE runs in the caller's
    // account with the caller as sender and the given value; CALL and STATICCALL target dst.
    switch (kind) {
    case CallKind::DelegateCall:
        child.recipient = st.msg.recipient;
        child.sender = st.msg.sender;
        child.value = st.msg.value;
        break;
    case CallKind::CallCode:
        child.recipient = st.msg.recipient;
        child.sender = st.msg.recipient;
        child.value = value;
        break;
    default:
        child.recipient = dst;
        child.sender = st.msg.recipient;
        child.value = value;
        break;
    }

    CallResult r = st.host.call(child);
    // The whole output becomes return data, whatever the status.
    st.returnData = std::move(r.output);
    if (!retSize.isZero()) {
        // At most retSize bytes are copied; when the output is shorter, the rest of the return
        // area keeps its previous contents.
        const std::size_t n =
            std::min<std::size_t>(static_cast<std::size_t>(retSize.low64()), st.returnData.size());
        if (n != 0)
            std::memcpy(st.memory.data() + retOffset.low64(), st.returnData.data(), n);
    }
    // Whatever the child did not use comes back to the caller, stipend included, and is also
    // recorded in childGasLeft.
    st.gas += r.gasLeft;
    st.childGasLeft = r.gasLeft;
    // Refunds from a failed or reverted child are dropped, and the result stays 0.
    if (r.status == StatusCode::Success) {
        st.refund += r.gasRefund;
        *result = uint256(1);
    }
    return StatusCode::Success;
}

StatusCode opCreate(ExecutionState& st, uint256* sp, CallKind kind) {
    // CREATE and CREATE2 are refused outright in a static frame, before any input is read.
    if (st.msg.isStatic)
        return StatusCode::StaticModeViolation;
    const bool isCreate2 = kind == CallKind::Create2;
    uint256* const result = sp - (isCreate2 ? 4 : 3);
    const uint256 value = sp[-1];
    const uint256 offset = sp[-2];
    const uint256 size = sp[-3];
    const uint256 salt = isCreate2 ? sp[-4] : uint256();

    if (!st.memory.expand(st.gas, offset, size))
        return StatusCode::OutOfGas;
    // CREATE2 also pays 6 per word of init code for hashing it.
    if (isCreate2) {
        // Hashing the init code for the address.
        st.gas -= wordCost(size.isZero() ? 0 : size.low64(), 6);
        if (st.gas < 0)
            return StatusCode::OutOfGas;
    }

    st.returnData.clear();
    *result = uint256();
    // A depth or balance failure happens before any gas is forwarded, so only the base and memory
    // costs stay charged and 0 is pushed.
    if (st.msg.depth >= kCallDepthLimit || st.host.getBalance(st.msg.recipient) < value)
        return StatusCode::Success;

    // No amount is requested: the child gets all but one 64th of the remaining gas, or all of it
    // before Tangerine Whistle.
    const std::int64_t callGas =
        st.atLeast(Revision::TangerineWhistle) ? allButOne64th(st.gas) : st.gas;
    st.gas -= callGas;

    Message child;
    child.kind = kind;
    child.depth = st.msg.depth + 1;
    child.gas = callGas;
    child.sender = st.msg.recipient;
    child.input = memoryView(st, offset, size);
    child.value = value;
    child.create2Salt = salt;

    CallResult r = st.host.call(child);
    st.gas += r.gasLeft;
    st.childGasLeft = r.gasLeft;
    // On success the new address is pushed and the return data stays empty.
    if (r.status == StatusCode::Success) {
        st.refund += r.gasRefund;
        *result = fromAddress(r.createAddress);
    } else if (r.status == StatusCode::Revert) {
        // Only a revert's output is kept as return data; any other failure leaves it empty and
        // pushes 0.
        st.returnData = std::move(r.output);
    }
    return StatusCode::Success;
}

StatusCode opSelfDestruct(ExecutionState& st, uint256* sp) {
    if (st.msg.isStatic)
        return StatusCode::StaticModeViolation;
    const Address beneficiary = toAddress(sp[-1]);
    // A cold beneficiary costs the full 2600 from Berlin on, not a surcharge over a warm cost.
    if (st.atLeast(Revision::Berlin) &&
        st.host.accessAccount(beneficiary) == AccessStatus::Cold) {
        st.gas -= 2600;
    }
    if (st.atLeast(Revision::TangerineWhistle)) {
        // From Spurious Dragon the new-account charge needs both a non-zero balance to move and a
        // missing beneficiary; in Tangerine Whistle a missing beneficiary alone triggers it;
        // earlier revisions charge nothing here.
        if (st.atLeast(Revision::SpuriousDragon)) {
            if (!st.host.getBalance(st.msg.recipient).isZero() &&
                !st.host.accountExists(beneficiary))
                st.gas -= kNewAccountCost;
        } else if (!st.host.accountExists(beneficiary)) {
            st.gas -= kNewAccountCost;
        }
    }
    // One check covers all charges, so gas may dip below zero between them.
    if (st.gas < 0)
        return StatusCode::OutOfGas;
    const bool first = st.host.selfDestruct(st.msg.recipient, beneficiary);
    // The refund is granted only when the host reports this as the account's first self-destruct,
    // and never from London on.
    if (first && !st.atLeast(Revision::London))
        st.refund += kSelfDestructRefund;
    return StatusCode::Success;
}

}  // namespace orvex::evm
