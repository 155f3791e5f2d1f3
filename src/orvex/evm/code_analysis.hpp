#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "orvex/common/bytes.hpp"
#include "orvex/evm/revision.hpp"

namespace orvex::evm {

/// What the interpreter checks once on entering a basic block instead of on every instruction:
/// the block's summed base gas and the stack heights it needs. A block runs straight through
/// unless it halts with an error, and every error consumes all gas and undoes the frame, so
/// failing on entry ends the frame the same way as failing part way through. A JUMPDEST does not
/// end a block: the block falling into it covers the code after it too, and the JUMPDEST's own
/// entry, covering the code from it on, serves the jumps that land there.
struct BlockInfo {
    std::uint32_t gas;        // base gas of every instruction in the block
    std::int16_t stackMin;    // entry height needed for no instruction to underflow
    std::uint16_t stackSpan;  // entry heights from stackMin to stackMin + stackSpan avoid
                              // overflow; stackMin = kBlockNeverFits sends entry to the
                              // exact instruction-by-instruction check
};

/// A stackMin no entry height reaches: blocks holding an undefined opcode, needing more than the
/// stack limit, or whose gas does not fit the 32-bit field take the exact check on entry.
inline constexpr std::int16_t kBlockNeverFits = 0x7fff;

/// Check if `op` closes its basic block: it jumps or halts, or it reads the gas left (GAS, and
/// the calls, creations and SSTORE, whose outcome depends on it), so the base gas of what
/// follows must not be charged before it. JUMPDEST opens a block instead.
constexpr bool endsBlock(std::uint8_t op) noexcept {
    switch (op) {
    case 0x00:  // STOP
    case 0x55:  // SSTORE
    case 0x56:  // JUMP
    case 0x57:  // JUMPI
    case 0x5a:  // GAS
    case 0xf0:  // CREATE
    case 0xf1:  // CALL
    case 0xf2:  // CALLCODE
    case 0xf3:  // RETURN
    case 0xf4:  // DELEGATECALL
    case 0xf5:  // CREATE2
    case 0xfa:  // STATICCALL
    case 0xfd:  // REVERT
    case 0xfe:  // INVALID
    case 0xff:  // SELFDESTRUCT
        return true;
    default:
        return false;
    }
}

/// Code prepared for execution at one revision: a copy padded with zero bytes (STOP) so that a
/// PUSH at the end and running off the end need no bounds checks, a bitmap of valid jump
/// destinations, and the entry checks of each basic block.
struct CodeAnalysis {
    /// Zero bytes after the code: room for a PUSH32's data plus a final STOP.
    static constexpr std::size_t kPadding = 33;

    std::vector<std::uint8_t> padded;
    std::vector<std::uint64_t> jumpdests;
    /// Indexed by code position, codeSize + 1 entries; only the positions where a block is
    /// entered are written: 0, each JUMPDEST, and each position right after an instruction that
    /// ends a block.
    std::unique_ptr<BlockInfo[]> blocks;
    std::size_t blocksCapacity = 0;
    std::size_t codeSize = 0;
    Revision rev = Revision::Frontier;

    /// Check if given position is a valid jump destination (a JUMPDEST outside push data).
    bool isJumpdest(std::uint64_t pos) const noexcept {
        return pos < codeSize && ((jumpdests[pos >> 6] >> (pos & 63)) & 1) != 0;
    }
    const std::uint8_t* code() const noexcept { return padded.data(); }
    BytesView view() const noexcept { return {padded.data(), codeSize}; }
    /// Bytes held, for bounding a cache of analyses.
    std::size_t memoryBytes() const noexcept {
        return padded.size() + jumpdests.size() * 8 + blocksCapacity * sizeof(BlockInfo);
    }
};

/// Fills `out` for `code` at revision `rev`, reusing its buffers.
void analyzeCode(BytesView code, Revision rev, CodeAnalysis& out);

}  // namespace orvex::evm
