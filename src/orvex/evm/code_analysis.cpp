#include "orvex/evm/code_analysis.hpp"

#include <algorithm>
#include <cstring>

#include "orvex/evm/execution_state.hpp"
#include "orvex/evm/instruction_table.hpp"
#include "orvex/evm/opcodes.hpp"

namespace orvex::evm {

namespace {

/// Accumulates one block's figures, heights relative to its entry.
struct BlockBuilder {
    std::uint64_t gas = 0;
    int height = 0;
    int need = 0;  // lowest entry height with no underflow
    int peak = 0;  // highest height reached
    bool undefined = false;

    void add(const InstructionEntry& e) noexcept {
        if (e.gas < 0) {
            undefined = true;
            return;
        }
        need = std::max(need, e.stackRequired - height);
        height += e.stackChange;
        peak = std::max(peak, height);
        gas += static_cast<std::uint64_t>(e.gas);
    }
    BlockInfo finish() const noexcept {
        const int span = kStackLimit - peak - need;
        if (undefined || span < 0 || gas > UINT32_MAX)
            return {0, kBlockNeverFits, 0};
        return {static_cast<std::uint32_t>(gas), static_cast<std::int16_t>(need),
                static_cast<std::uint16_t>(span)};
    }
};

}  // namespace

void analyzeCode(BytesView code, Revision rev, CodeAnalysis& out) {
    const std::size_t n = code.size();
    out.codeSize = n;
    out.rev = rev;
    out.padded.resize(n + CodeAnalysis::kPadding);
    if (n != 0)
        std::memcpy(out.padded.data(), code.data(), n);
    std::fill(out.padded.begin() + static_cast<std::ptrdiff_t>(n), out.padded.end(), 0);

    out.jumpdests.assign((n + 63) / 64, 0);
    if (out.blocksCapacity < n + 1) {
        // Only block starts are ever read, so the entries need no clearing.
        out.blocks = std::make_unique_for_overwrite<BlockInfo[]>(n + 1);
        out.blocksCapacity = n + 1;
    }

    const InstructionTable& table = kInstructionTables[static_cast<std::size_t>(rev)];
    const std::uint8_t* p = out.padded.data();
    BlockInfo* blocks = out.blocks.get();
    std::size_t start = 0;
    BlockBuilder block;
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t op = p[i];
        if (op == OP_JUMPDEST) {
            out.jumpdests[i >> 6] |= std::uint64_t{1} << (i & 63);
            if (i != start) {
                blocks[start] = block.finish();
                start = i;
                block = {};
            }
        }
        const InstructionEntry& e = table[op];
        block.add(e);
        std::size_t next = i + 1;
        if (op >= OP_PUSH1 && op <= OP_PUSH32)
            next += static_cast<std::size_t>(op - OP_PUSH1 + 1);
        if (e.gas < 0 || endsBlock(op)) {
            blocks[start] = block.finish();
            start = next;
            block = {};
        }
        i = next;
    }
    // Running off the end executes the padding's STOP, which costs nothing. A block that
    // starts inside the padding (after push data cut short) is never entered.
    if (start <= n)
        blocks[start] = block.finish();
}

}  // namespace orvex::evm
