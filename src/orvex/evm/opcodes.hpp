/*
 * Defines the opcode list as an X-macro, and the Opcode enum built from it. A user defines a
 * six-parameter macro and passes it to ORVEX_OPCODES, which gets one expansion per entry. Entries
 * appear in ascending byte order, and unassigned bytes such as 0x0c-0x0f or 0x5c-0x5f have no
 * entry. ORVEX_OPCODES_PUSH_DUP_SWAP holds the 64 regular opcodes from 0x60 to 0x9f (32 PUSH, 16
 * DUP, 16 SWAP) and is spliced into ORVEX_OPCODES between JUMPDEST and LOG0. Expanding
 * ORVEX_OPCODES alone therefore covers every opcode, and expanding both would list those 64 twice.
 */
#pragma once

// The opcode list: one line per defined opcode, expanded wherever a per-opcode table or the
// dispatch needs it. Columns: mnemonic, byte, stack items consumed, stack items produced,
// first revision that defines it, base gas at that revision (later repricings live in
// instruction_table.hpp).

#include <cstdint>

#include "orvex/evm/revision.hpp"

// clang-format off
#define ORVEX_OPCODES_PUSH_DUP_SWAP(X) \
    X(PUSH1, 0x60, 0, 1, Frontier, 3)  X(PUSH2, 0x61, 0, 1, Frontier, 3)  \
    X(PUSH3, 0x62, 0, 1, Frontier, 3)  X(PUSH4, 0x63, 0, 1, Frontier, 3)  \
    X(PUSH5, 0x64, 0, 1, Frontier, 3)  X(PUSH6, 0x65, 0, 1, Frontier, 3)  \
    X(PUSH7, 0x66, 0, 1, Frontier, 3)  X(PUSH8, 0x67, 0, 1, Frontier, 3)  \
    X(PUSH9, 0x68, 0, 1, Frontier, 3)  X(PUSH10, 0x69, 0, 1, Frontier, 3) \
    X(PUSH11, 0x6a, 0, 1, Frontier, 3) X(PUSH12, 0x6b, 0, 1, Frontier, 3) \
    X(PUSH13, 0x6c, 0, 1, Frontier, 3) X(PUSH14, 0x6d, 0, 1, Frontier, 3) \
    X(PUSH15, 0x6e, 0, 1, Frontier, 3) X(PUSH16, 0x6f, 0, 1, Frontier, 3) \
    X(PUSH17, 0x70, 0, 1, Frontier, 3) X(PUSH18, 0x71, 0, 1, Frontier, 3) \
    X(PUSH19, 0x72, 0, 1, Frontier, 3) X(PUSH20, 0x73, 0, 1, Frontier, 3) \
    X(PUSH21, 0x74, 0, 1, Frontier, 3) X(PUSH22, 0x75, 0, 1, Frontier, 3) \
    X(PUSH23, 0x76, 0, 1, Frontier, 3) X(PUSH24, 0x77, 0, 1, Frontier, 3) \
    X(PUSH25, 0x78, 0, 1, Frontier, 3) X(PUSH26, 0x79, 0, 1, Frontier, 3) \
    X(PUSH27, 0x7a, 0, 1, Frontier, 3) X(PUSH28, 0x7b, 0, 1, Frontier, 3) \
    X(PUSH29, 0x7c, 0, 1, Frontier, 3) X(PUSH30, 0x7d, 0, 1, Frontier, 3) \
    X(PUSH31, 0x7e, 0, 1, Frontier, 3) X(PUSH32, 0x7f, 0, 1, Frontier, 3) \
    X(DUP1, 0x80, 1, 2, Frontier, 3)   X(DUP2, 0x81, 2, 3, Frontier, 3)   \
    X(DUP3, 0x82, 3, 4, Frontier, 3)   X(DUP4, 0x83, 4, 5, Frontier, 3)   \
    X(DUP5, 0x84, 5, 6, Frontier, 3)   X(DUP6, 0x85, 6, 7, Frontier, 3)   \
    X(DUP7, 0x86, 7, 8, Frontier, 3)   X(DUP8, 0x87, 8, 9, Frontier, 3)   \
    X(DUP9, 0x88, 9, 10, Frontier, 3)  X(DUP10, 0x89, 10, 11, Frontier, 3) \
    X(DUP11, 0x8a, 11, 12, Frontier, 3) X(DUP12, 0x8b, 12, 13, Frontier, 3) \
    X(DUP13, 0x8c, 13, 14, Frontier, 3) X(DUP14, 0x8d, 14, 15, Frontier, 3) \
    X(DUP15, 0x8e, 15, 16, Frontier, 3) X(DUP16, 0x8f, 16, 17, Frontier, 3) \
    X(SWAP1, 0x90, 2, 2, Frontier, 3)   X(SWAP2, 0x91, 3, 3, Frontier, 3)   \
    X(SWAP3, 0x92, 4, 4, Frontier, 3)   X(SWAP4, 0x93, 5, 5, Frontier, 3)   \
    X(SWAP5, 0x94, 6, 6, Frontier, 3)   X(SWAP6, 0x95, 7, 7, Frontier, 3)   \
    X(SWAP7, 0x96, 8, 8, Frontier, 3)   X(SWAP8, 0x97, 9, 9, Frontier, 3)   \
    X(SWAP9, 0x98, 10, 10, Frontier, 3) X(SWAP10, 0x99, 11, 11, Frontier, 3) \
    X(SWAP11, 0x9a, 12, 12, Frontier, 3) X(SWAP12, 0x9b, 13, 13, Frontier, 3) \
    X(SWAP13, 0x9c, 14, 14, Frontier, 3) X(SWAP14, 0x9d, 15, 15, Frontier, 3) \
    X(SWAP15, 0x9e, 16, 16, Frontier, 3) X(SWAP16, 0x9f, 17, 17, Frontier, 3)

// Stack columns follow fixed patterns. PUSHn consumes 0 and produces 1. DUPn consumes n and
// produces n + 1, the copy added on top. SWAPn consumes and produces n + 1. LOGn consumes n + 2
// (offset, size and n topics). CALL and CALLCODE take 7 items and DELEGATECALL and STATICCALL 6,
// the latter pair having no value argument. The gas column is a base only: LOGn lists 375 * (n +
// 1), from 375 for LOG0 up to 1875 for LOG4, with nothing for data bytes. SSTORE, RETURN, REVERT
// and SELFDESTRUCT list 0, so any charge for them must come from outside this column.
#define ORVEX_OPCODES(X)                                   \
    X(STOP, 0x00, 0, 0, Frontier, 0)                       \
    X(ADD, 0x01, 2, 1, Frontier, 3)                        \
    X(MUL, 0x02, 2, 1, Frontier, 5)                        \
    X(SUB, 0x03, 2, 1, Frontier, 3)                        \
    X(DIV, 0x04, 2, 1, Frontier, 5)                        \
    X(SDIV, 0x05, 2, 1, Frontier, 5)                       \
    X(MOD, 0x06, 2, 1, Frontier, 5)                        \
    X(SMOD, 0x07, 2, 1, Frontier, 5)                       \
    X(ADDMOD, 0x08, 3, 1, Frontier, 8)                     \
    X(MULMOD, 0x09, 3, 1, Frontier, 8)                     \
    X(EXP, 0x0a, 2, 1, Frontier, 10)                       \
    X(SIGNEXTEND, 0x0b, 2, 1, Frontier, 5)                 \
    X(LT, 0x10, 2, 1, Frontier, 3)                         \
    X(GT, 0x11, 2, 1, Frontier, 3)                         \
    X(SLT, 0x12, 2, 1, Frontier, 3)                        \
    X(SGT, 0x13, 2, 1, Frontier, 3)                        \
    X(EQ, 0x14, 2, 1, Frontier, 3)                         \
    X(ISZERO, 0x15, 1, 1, Frontier, 3)                     \
    X(AND, 0x16, 2, 1, Frontier, 3)                        \
    X(OR, 0x17, 2, 1, Frontier, 3)                         \
    X(XOR, 0x18, 2, 1, Frontier, 3)                        \
    X(NOT, 0x19, 1, 1, Frontier, 3)                        \
    X(BYTE, 0x1a, 2, 1, Frontier, 3)                       \
    X(SHL, 0x1b, 2, 1, Constantinople, 3)                  \
    X(SHR, 0x1c, 2, 1, Constantinople, 3)                  \
    X(SAR, 0x1d, 2, 1, Constantinople, 3)                  \
    X(SHA3, 0x20, 2, 1, Frontier, 30)                      \
    X(ADDRESS, 0x30, 0, 1, Frontier, 2)                    \
    X(BALANCE, 0x31, 1, 1, Frontier, 20)                   \
    X(ORIGIN, 0x32, 0, 1, Frontier, 2)                     \
    X(CALLER, 0x33, 0, 1, Frontier, 2)                     \
    X(CALLVALUE, 0x34, 0, 1, Frontier, 2)                  \
    X(CALLDATALOAD, 0x35, 1, 1, Frontier, 3)               \
    X(CALLDATASIZE, 0x36, 0, 1, Frontier, 2)               \
    X(CALLDATACOPY, 0x37, 3, 0, Frontier, 3)               \
    X(CODESIZE, 0x38, 0, 1, Frontier, 2)                   \
    X(CODECOPY, 0x39, 3, 0, Frontier, 3)                   \
    X(GASPRICE, 0x3a, 0, 1, Frontier, 2)                   \
    X(EXTCODESIZE, 0x3b, 1, 1, Frontier, 20)               \
    X(EXTCODECOPY, 0x3c, 4, 0, Frontier, 20)               \
    X(RETURNDATASIZE, 0x3d, 0, 1, Byzantium, 2)            \
    X(RETURNDATACOPY, 0x3e, 3, 0, Byzantium, 3)            \
    X(EXTCODEHASH, 0x3f, 1, 1, Constantinople, 400)        \
    X(BLOCKHASH, 0x40, 1, 1, Frontier, 20)                 \
    X(COINBASE, 0x41, 0, 1, Frontier, 2)                   \
    X(TIMESTAMP, 0x42, 0, 1, Frontier, 2)                  \
    X(NUMBER, 0x43, 0, 1, Frontier, 2)                     \
    X(DIFFICULTY, 0x44, 0, 1, Frontier, 2)                 \
    X(GASLIMIT, 0x45, 0, 1, Frontier, 2)                   \
    X(CHAINID, 0x46, 0, 1, Istanbul, 2)                    \
    X(SELFBALANCE, 0x47, 0, 1, Istanbul, 5)                \
    X(BASEFEE, 0x48, 0, 1, London, 2)                      \
    X(POP, 0x50, 1, 0, Frontier, 2)                        \
    X(MLOAD, 0x51, 1, 1, Frontier, 3)                      \
    X(MSTORE, 0x52, 2, 0, Frontier, 3)                     \
    X(MSTORE8, 0x53, 2, 0, Frontier, 3)                    \
    X(SLOAD, 0x54, 1, 1, Frontier, 50)                     \
    X(SSTORE, 0x55, 2, 0, Frontier, 0)                     \
    X(JUMP, 0x56, 1, 0, Frontier, 8)                       \
    X(JUMPI, 0x57, 2, 0, Frontier, 10)                     \
    X(PC, 0x58, 0, 1, Frontier, 2)                         \
    X(MSIZE, 0x59, 0, 1, Frontier, 2)                      \
    X(GAS, 0x5a, 0, 1, Frontier, 2)                        \
    X(JUMPDEST, 0x5b, 0, 0, Frontier, 1)                   \
    ORVEX_OPCODES_PUSH_DUP_SWAP(X)                         \
    X(LOG0, 0xa0, 2, 0, Frontier, 375)                     \
    X(LOG1, 0xa1, 3, 0, Frontier, 750)                     \
    X(LOG2, 0xa2, 4, 0, Frontier, 1125)                    \
    X(LOG3, 0xa3, 5, 0, Frontier, 1500)                    \
    X(LOG4, 0xa4, 6, 0, Frontier, 1875)                    \
    X(CREATE, 0xf0, 3, 1, Frontier, 32000)                 \
    X(CALL, 0xf1, 7, 1, Frontier, 40)                      \
    X(CALLCODE, 0xf2, 7, 1, Frontier, 40)                  \
    X(RETURN, 0xf3, 2, 0, Frontier, 0)                     \
    X(DELEGATECALL, 0xf4, 6, 1, Homestead, 40)             \
    X(CREATE2, 0xf5, 4, 1, Constantinople, 32000)          \
    X(STATICCALL, 0xfa, 6, 1, Byzantium, 700)              \
    X(REVERT, 0xfd, 2, 0, Byzantium, 0)                    \
    X(INVALID, 0xfe, 0, 0, Frontier, 0)                    \
    X(SELFDESTRUCT, 0xff, 1, 0, Frontier, 0)
// clang-format on

namespace orvex::evm {

// The enum is unscoped, so OP_ names convert implicitly to integers and can index per-opcode
// arrays or label switch cases. Its values come straight from the code column. C++ accepts two
// enumerators with the same value, so a byte repeated in the list would compile without complaint.
enum Opcode : std::uint8_t {
// Only the name and code columns are used; X(ADD, 0x01, 2, 1, Frontier, 3) becomes OP_ADD = 0x01.
// The macro is undefined right after, leaving the name ORVEX_X free for other expansions of the
// list.
#define ORVEX_X(name, code, in, out, since, gas) OP_##name = code,
    ORVEX_OPCODES(ORVEX_X)
#undef ORVEX_X
};

}  // namespace orvex::evm
