#pragma once

// Instructions implemented out of the dispatch loop: those that talk to the host or run nested
// frames. Each receives `sp`, one past the top stack item, with the instruction's inputs at
// sp[-1], sp[-2], ...; it leaves its result where the table's stack change puts the new top
// (sp[-inputs]). The base gas is already charged; each charges the rest from `st.gas`.
// A return other than Success ends the frame with that status.

#include "orvex/common/uint256.hpp"
#include "orvex/evm/execution_state.hpp"

namespace orvex::evm {

/// Address held in the low 20 bytes of a stack word.
inline Address toAddress(const uint256& v) {
    std::uint8_t b[32];
    v.toBigEndian(b);
    Address a;
    for (int i = 0; i < 20; ++i)
        a[static_cast<std::size_t>(i)] = b[12 + i];
    return a;
}
inline uint256 fromAddress(const Address& a) {
    return uint256::fromBigEndian(a.data(), Address::kSize);
}
inline uint256 fromHash(const Hash& h) {
    return uint256::fromBigEndian(h.data(), Hash::kSize);
}
inline Hash toHash(const uint256& v) {
    Hash h;
    v.toBigEndian(h.data());
    return h;
}

/// Copies `size` bytes of `src` starting at `srcOffset` to memory at `dst`, zero-filling what
/// lies past the end of `src`. The memory range must already be expanded.
void copyPadded(std::uint8_t* dst, BytesView src, const uint256& srcOffset, std::uint64_t size);

StatusCode opBalance(ExecutionState& st, uint256* sp);
StatusCode opExtCodeSize(ExecutionState& st, uint256* sp);
StatusCode opExtCodeCopy(ExecutionState& st, uint256* sp);
StatusCode opExtCodeHash(ExecutionState& st, uint256* sp);
StatusCode opBlockHash(ExecutionState& st, uint256* sp);
StatusCode opSelfBalance(ExecutionState& st, uint256* sp);
StatusCode opSload(ExecutionState& st, uint256* sp);
StatusCode opSstore(ExecutionState& st, uint256* sp);
StatusCode opLog(ExecutionState& st, uint256* sp, int topics);

StatusCode opCall(ExecutionState& st, uint256* sp, CallKind kind, bool isStatic);
StatusCode opCreate(ExecutionState& st, uint256* sp, CallKind kind);
/// Success here ends the frame successfully.
StatusCode opSelfDestruct(ExecutionState& st, uint256* sp);

}  // namespace orvex::evm
