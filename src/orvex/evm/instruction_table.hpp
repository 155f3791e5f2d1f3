#pragma once

// Per-revision instruction tables, built at compile time from the opcode list: base gas (the
// part known before looking at operands), stack items required, and the net stack change.
// Costs that depend on operands or state (memory, copies, cold access, calls) are charged by
// the instructions themselves.

#include <array>
#include <cstdint>

#include "orvex/evm/opcodes.hpp"
#include "orvex/evm/revision.hpp"

namespace orvex::evm {

/// Gas value marking an opcode undefined at a revision.
inline constexpr std::int16_t kUndefined = -1;

struct InstructionEntry {
    std::int16_t gas = kUndefined;  // base gas, or kUndefined
    std::int8_t stackRequired = 0;  // items that must be on the stack
    std::int8_t stackChange = 0;    // items pushed minus items popped
};

using InstructionTable = std::array<InstructionEntry, 256>;

namespace detail {

constexpr bool atLeast(Revision rev, Revision since) {
    return static_cast<int>(rev) >= static_cast<int>(since);
}

/// Base gas of a defined opcode at `rev`: the introduction cost with later repricings applied.
constexpr std::int16_t baseGas(std::uint8_t op, std::int16_t introduced, Revision rev) {
    using R = Revision;
    const bool tw = atLeast(rev, R::TangerineWhistle);  // EIP-150
    const bool ist = atLeast(rev, R::Istanbul);         // EIP-1884
    const bool berlin = atLeast(rev, R::Berlin);        // EIP-2929: warm cost here, cold extra later
    switch (op) {
    case OP_BALANCE:
        return berlin ? 100 : ist ? 700 : tw ? 400 : introduced;
    case OP_EXTCODESIZE:
    case OP_EXTCODECOPY:
        return berlin ? 100 : tw ? 700 : introduced;
    case OP_EXTCODEHASH:
        return berlin ? 100 : ist ? 700 : introduced;
    case OP_SLOAD:
        return berlin ? 100 : ist ? 800 : tw ? 200 : introduced;
    case OP_CALL:
    case OP_CALLCODE:
    case OP_DELEGATECALL:
    case OP_STATICCALL:
        return berlin ? 100 : tw ? 700 : introduced;
    case OP_SELFDESTRUCT:
        return tw ? 5000 : introduced;
    default:
        return introduced;
    }
}

constexpr InstructionTable makeTable(Revision rev) {
    InstructionTable t{};
#define ORVEX_X(name, byte, in, out, since, cost)                         \
    if (atLeast(rev, Revision::since)) {                                  \
        t[byte].gas = baseGas(byte, cost, rev);                           \
        t[byte].stackRequired = static_cast<std::int8_t>(in);             \
        t[byte].stackChange = static_cast<std::int8_t>((out) - (in));     \
    }
    ORVEX_OPCODES(ORVEX_X)
#undef ORVEX_X
    return t;
}

}  // namespace detail

/// Instruction tables indexed by revision, then opcode.
inline constexpr std::array<InstructionTable, kNumRevisions> kInstructionTables =
    perRevision(detail::makeTable);

/// Mnemonic of an opcode, or nullptr when no revision defines it.
constexpr const char* opcodeName(std::uint8_t op) {
    switch (op) {
#define ORVEX_X(name, byte, in, out, since, cost) \
    case byte:                                    \
        return #name;
        ORVEX_OPCODES(ORVEX_X)
#undef ORVEX_X
    default:
        return nullptr;
    }
}

}  // namespace orvex::evm
