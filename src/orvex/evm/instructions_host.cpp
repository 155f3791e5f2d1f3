// Instructions that read or write accounts, storage and logs through the host.

#include <algorithm>
#include <cstring>

#include "orvex/evm/instructions.hpp"

namespace orvex::evm {

namespace {

// EIP-2929 surcharges on top of the warm cost already in the base gas.
constexpr std::int64_t kColdAccountExtra = 2600 - 100;
// SLOAD's base gas already holds the warm 100, so a cold slot adds 2000.
constexpr std::int64_t kColdSloadExtra = 2100 - 100;
// SSTORE adds the full cold cost to the cost it computes itself.
constexpr std::int64_t kColdSloadCost = 2100;

/// Charges the cold-account surcharge from Berlin on. False when out of gas.
bool chargeAccountAccess(ExecutionState& st, const Address& addr) {
    // Before Berlin there is no access tracking, so the host is not asked and nothing is charged.
    if (!st.atLeast(Revision::Berlin))
        return true;
    if (st.host.accessAccount(addr) == AccessStatus::Cold) {
        st.gas -= kColdAccountExtra;
        // Gas stays reduced even when negative; callers turn false into OutOfGas.
        return st.gas >= 0;
    }
    return true;
}

}  // namespace

void copyPadded(std::uint8_t* dst, BytesView src, const uint256& srcOffset, std::uint64_t size) {
    if (size == 0)
        return;
    std::uint64_t copied = 0;
    // An offset that does not fit in 64 bits, or lies at or past the end, copies nothing and
    // zeroes the whole range. For example, a 4-byte src with offset 2 and size 5 copies 2 bytes
    // and zeroes 3.
    if (srcOffset.fitsUint64() && srcOffset.low64() < src.size()) {
        const std::uint64_t off = srcOffset.low64();
        copied = std::min<std::uint64_t>(size, src.size() - off);
        std::memcpy(dst, src.data() + off, static_cast<std::size_t>(copied));
    }
    if (copied < size)
        std::memset(dst + copied, 0, static_cast<std::size_t>(size - copied));
}

StatusCode opBalance(ExecutionState& st, uint256* sp) {
    const Address addr = toAddress(sp[-1]);
    if (!chargeAccountAccess(st, addr))
        return StatusCode::OutOfGas;
    // One input and one output, so the result overwrites the address slot.
    sp[-1] = st.host.getBalance(addr);
    return StatusCode::Success;
}

StatusCode opExtCodeSize(ExecutionState& st, uint256* sp) {
    const Address addr = toAddress(sp[-1]);
    if (!chargeAccountAccess(st, addr))
        return StatusCode::OutOfGas;
    sp[-1] = uint256(static_cast<std::uint64_t>(st.host.getCodeSize(addr)));
    return StatusCode::Success;
}

StatusCode opExtCodeCopy(ExecutionState& st, uint256* sp) {
    const Address addr = toAddress(sp[-1]);
    const uint256& memOffset = sp[-2];
    const uint256& codeOffset = sp[-3];
    const uint256& size = sp[-4];
    // Memory is expanded, then the copy cost is charged, then the cold access; each step can end
    // the frame out of gas.
    if (!st.memory.expand(st.gas, memOffset, size))
        return StatusCode::OutOfGas;
    const std::uint64_t n = size.isZero() ? 0 : size.low64();
    st.gas -= wordCost(n, 3);
    if (st.gas < 0)
        return StatusCode::OutOfGas;
    if (!chargeAccountAccess(st, addr))
        return StatusCode::OutOfGas;
    // A zero size skips fetching the code altogether.
    if (n != 0) {
        const auto code = st.host.getCode(addr);
        copyPadded(st.memory.data() + memOffset.low64(), *code, codeOffset, n);
    }
    return StatusCode::Success;
}

StatusCode opExtCodeHash(ExecutionState& st, uint256* sp) {
    const Address addr = toAddress(sp[-1]);
    if (!chargeAccountAccess(st, addr))
        return StatusCode::OutOfGas;
    sp[-1] = fromHash(st.host.getCodeHash(addr));
    return StatusCode::Success;
}

StatusCode opBlockHash(ExecutionState& st, uint256* sp) {
    const std::int64_t current = st.host.txContext().number;
    const uint256& n = sp[-1];
    uint256 result;
    // Only the 256 blocks before the current one give a hash; the current block, later blocks and
    // older blocks give 0. With current 1000, blocks 744 to 999 qualify.
    if (n.fitsUint64() && n.low64() < static_cast<std::uint64_t>(current)) {
        const auto number = static_cast<std::int64_t>(n.low64());
        if (current - number <= 256)
            result = fromHash(st.host.blockHash(number));
    }
    sp[-1] = result;
    return StatusCode::Success;
}

StatusCode opSelfBalance(ExecutionState& st, uint256* sp) {
    // There are no inputs, so the result goes into the free slot at sp[0] and becomes the new top.
    sp[0] = st.host.getBalance(st.msg.recipient);
    return StatusCode::Success;
}

StatusCode opSload(ExecutionState& st, uint256* sp) {
    const uint256 key = sp[-1];
    if (st.atLeast(Revision::Berlin) &&
        st.host.accessStorage(st.msg.recipient, key) == AccessStatus::Cold) {
        st.gas -= kColdSloadExtra;
        if (st.gas < 0)
            return StatusCode::OutOfGas;
    }
    sp[-1] = st.host.getStorage(st.msg.recipient, key);
    return StatusCode::Success;
}

namespace {

/// Parameters of net gas metering (EIP-1283, EIP-2200, EIP-2929, EIP-3529).
struct NetMetering {
    std::int64_t noop;   // store of the current value, or of a dirty slot
    std::int64_t set;    // clean slot from zero to non-zero
    std::int64_t reset;  // clean slot from non-zero to another value
    // Refund for clearing a slot whose original value is non-zero; it is taken back if the slot
    // becomes non-zero again.
    std::int64_t clearRefund;
};

// From Berlin the reset cost drops by the cold cost, 5000 - 2100 = 2900, because the cold charge
// is added separately; London also lowers the clear refund to 4800.
constexpr NetMetering netMetering(Revision rev) {
    if (rev >= Revision::London)
        return {100, 20000, 5000 - kColdSloadCost, 4800};
    if (rev >= Revision::Berlin)
        return {100, 20000, 5000 - kColdSloadCost, 15000};
    if (rev >= Revision::Istanbul)
        return {800, 20000, 5000, 15000};
    // Reached only for Constantinople, since opSstore uses this table only for that revision and
    // for Istanbul on.
    return {200, 20000, 5000, 15000};  // Constantinople
}

}  // namespace

StatusCode opSstore(ExecutionState& st, uint256* sp) {
    if (st.msg.isStatic)
        return StatusCode::StaticModeViolation;
    // EIP-2200: a frame running on the call stipend may never store.
    if (st.atLeast(Revision::Istanbul) && st.gas <= 2300)
        return StatusCode::OutOfGas;

    const uint256 key = sp[-1];
    const uint256 value = sp[-2];
    const Address& self = st.msg.recipient;

    std::int64_t cost = 0;
    if (st.atLeast(Revision::Berlin) && st.host.accessStorage(self, key) == AccessStatus::Cold)
        cost += kColdSloadCost;

    const uint256 current = st.host.getStorage(self, key);
    // Net metering is on for Constantinople alone and for Istanbul on; all other revisions use the
    // flat 20000 or 5000 scheme.
    const bool netMeteringOn =
        st.rev == Revision::Constantinople || st.atLeast(Revision::Istanbul);
    if (!netMeteringOn) {
        if (current.isZero() && !value.isZero()) {
            cost += 20000;
        } else {
            cost += 5000;
            if (!current.isZero() && value.isZero())
                st.refund += 15000;
        }
    } else {
        const NetMetering m = netMetering(st.rev);
        if (current == value) {
            cost += m.noop;
        } else {
            const uint256 original = st.host.getOriginalStorage(self, key);
            // A clean slot, one whose value still equals its original value.
            if (original == current) {
                if (original.isZero()) {
                    cost += m.set;
                } else {
                    cost += m.reset;
                    if (value.isZero())
                        st.refund += m.clearRefund;
                }
            } else {
                // Dirty slot: only the no-op cost, with the refunds adjusted. London example:
                // original 5, current 0 after a clear that earned 4800, value 5; the 4800 is taken
                // back and 2900 - 100 = 2800 is granted, so the cost is 100 and the net refund
                // 2800.
                cost += m.noop;
                if (!original.isZero()) {
                    if (current.isZero())
                        st.refund -= m.clearRefund;
                    if (value.isZero())
                        st.refund += m.clearRefund;
                }
                if (original == value)
                    st.refund += original.isZero() ? m.set - m.noop : m.reset - m.noop;
            }
        }
    }
    st.gas -= cost;
    if (st.gas < 0)
        return StatusCode::OutOfGas;
    // A no-op store is charged but not written.
    if (current != value)
        st.host.setStorage(self, key, value);
    return StatusCode::Success;
}

StatusCode opLog(ExecutionState& st, uint256* sp, int topics) {
    if (st.msg.isStatic)
        return StatusCode::StaticModeViolation;
    const uint256& offset = sp[-1];
    const uint256& size = sp[-2];
    if (!st.memory.expand(st.gas, offset, size))
        return StatusCode::OutOfGas;
    const std::uint64_t n = size.isZero() ? 0 : size.low64();
    // 8 gas per byte of data, charged after memory expansion and before the topics are read.
    st.gas -= static_cast<std::int64_t>(n * 8);
    if (st.gas < 0)
        return StatusCode::OutOfGas;
    // Up to four topics, read from sp[-3] downward after the offset and size.
    Hash t[4];
    for (int i = 0; i < topics; ++i)
        t[i] = toHash(sp[-3 - i]);
    const BytesView data = n == 0 ? BytesView{}
                                  : BytesView{st.memory.data() + offset.low64(),
                                              static_cast<std::size_t>(n)};
    st.host.emitLog(st.msg.recipient, data, std::span<const Hash>(t, static_cast<std::size_t>(topics)));
    return StatusCode::Success;
}

}  // namespace orvex::evm
