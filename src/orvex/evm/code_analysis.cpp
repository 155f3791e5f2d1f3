#include "orvex/evm/code_analysis.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "orvex/evm/execution_state.hpp"
#include "orvex/evm/instruction_table.hpp"
#include "orvex/evm/opcodes.hpp"

namespace orvex::evm {

namespace {

/// What the analysis needs of an opcode, packed in one word so that one load serves it: base gas
/// (bits 0-15), stack items required (16-23), stack change (24-31, signed) and kind (40-47).
constexpr std::uint64_t kPlain = 0;
constexpr std::uint64_t kJumpdest = 1;
constexpr std::uint64_t kEnds = 2;
constexpr std::uint64_t kUndefinedOp = 3;

using ShapeTable = std::array<std::uint64_t, 256>;

constexpr ShapeTable makeShapes(Revision rev) {
    ShapeTable t{};
    const InstructionTable& it = kInstructionTables[static_cast<std::size_t>(rev)];
    for (int op = 0; op < 256; ++op) {
        const InstructionEntry& e = it[static_cast<std::size_t>(op)];
        std::uint64_t kind = kPlain;
        if (e.gas < 0)
            kind = kUndefinedOp;
        else if (op == OP_JUMPDEST)
            kind = kJumpdest;
        else if (endsBlock(static_cast<std::uint8_t>(op)))
            kind = kEnds;
        std::uint64_t w = kind << 40;
        if (kind != kUndefinedOp)
            w |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(e.gas)) |
                 static_cast<std::uint64_t>(static_cast<std::uint8_t>(e.stackRequired)) << 16 |
                 static_cast<std::uint64_t>(static_cast<std::uint8_t>(e.stackChange)) << 24;
        t[static_cast<std::size_t>(op)] = w;
    }
    return t;
}

constexpr std::array<ShapeTable, kNumRevisions> kShapeTables = perRevision(makeShapes);

/// Base gas of every PUSH at every revision.
constexpr std::uint64_t kPushGas = 3;
static_assert(kInstructionTables[0][OP_PUSH1].gas == kPushGas &&
              kInstructionTables[kNumRevisions - 1][OP_PUSH32].gas == kPushGas);

/// One stretch of straight-line code, heights relative to its entry.
struct Stretch {
    std::uint64_t gas = 0;
    int height = 0;
    int need = 0;  // lowest entry height with no underflow
    int peak = 0;  // highest height reached
    bool undefined = false;

    /// This stretch followed by `b`.
    Stretch then(const Stretch& b) const noexcept {
        return {gas + b.gas, height + b.height, std::max(need, b.need - height),
                std::max(peak, height + b.peak), undefined || b.undefined};
    }
    BlockInfo info() const noexcept {
        const int span = kStackLimit - peak - need;
        if (undefined || span < 0 || gas > UINT32_MAX)
            return {0, kBlockNeverFits, 0};
        return {static_cast<std::uint32_t>(gas), static_cast<std::int16_t>(need),
                static_cast<std::uint16_t>(span)};
    }
};

using Pieces = std::vector<std::pair<std::size_t, Stretch>>;

// Out of line, taking the figures as separate words: keeps the vector's bookkeeping out of the
// analysis loop's registers, and reads back nothing wider than was stored (a Stretch written
// field by field and read whole stalls on the store forwarding at every block).

[[gnu::noinline]] void addPiece(Pieces& pieces, std::size_t start, std::uint64_t gas,
                                int height, int need, int peak) {
    pieces.emplace_back(start, Stretch{gas, height, need, peak, false});
}

/// Writes the entry checks of a closed block whose last piece starts at `start`, and of each
/// JUMPDEST inside it, where `pieces` start.
[[gnu::noinline]] void closeBlock(BlockInfo* blocks, std::size_t start, Pieces& pieces,
                                  std::uint64_t gas, int height, int need, int peak,
                                  bool undefined) {
    Stretch tail{gas, height, need, peak, undefined};
    blocks[start] = tail.info();
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        tail = it->second.then(tail);
        blocks[it->first] = tail.info();
    }
    pieces.clear();
}

}  // namespace

void analyzeCode(BytesView code, Revision rev, CodeAnalysis& out) {
    const std::size_t n = code.size();
    out.codeSize = n;
    out.rev = rev;
    out.padded.resize(n + CodeAnalysis::kPadding);
    if (n != 0)
        std::memcpy(out.padded.data(), code.data(), n);
    std::memset(out.padded.data() + n, 0, CodeAnalysis::kPadding);

    out.jumpdests.assign((n + 63) / 64, 0);
    if (out.blocksCapacity < n + 1) {
        // Only block starts are ever read, so the entries need no clearing.
        out.blocks = std::make_unique_for_overwrite<BlockInfo[]>(n + 1);
        out.blocksCapacity = n + 1;
    }

    // A block runs from its start to the next instruction that ends one, through any JUMPDEST
    // on the way: code falling into a JUMPDEST pays for what follows it on entering the block
    // before, and only a jump enters at the JUMPDEST. Each JUMPDEST splits the block into
    // pieces whose figures are summed from the end once the block is closed.
    const ShapeTable& table = kShapeTables[static_cast<std::size_t>(rev)];
    const std::uint8_t* p = out.padded.data();
    BlockInfo* blocks = out.blocks.get();
    std::uint64_t* jumpdests = out.jumpdests.data();
    Pieces pieces;  // start and figures of each
    std::size_t start = 0;
    // The current piece, in locals so that they stay in registers.
    std::uint64_t gas = 0;
    int height = 0;
    int need = 0;
    int peak = 0;
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t op = p[i];
        // Pushes, a third of real code, take a path of their own: a branch the processor
        // predicts lets it run ahead to the next instruction instead of waiting on this one.
        if (const unsigned pushed = static_cast<unsigned>(op) - OP_PUSH1; pushed < 32) {
            ++height;
            peak = std::max(peak, height);
            gas += kPushGas;
            i += pushed + 2;
            continue;
        }
        const std::uint64_t e = table[op];
        const std::uint64_t kind = e >> 40;
        if (kind == kJumpdest) {
            jumpdests[i >> 6] |= std::uint64_t{1} << (i & 63);
            if (i != start) {
                addPiece(pieces, start, gas, height, need, peak);
                start = i;
                gas = 0;
                height = need = peak = 0;
            }
        } else if (kind == kUndefinedOp) [[unlikely]] {
            closeBlock(blocks, start, pieces, gas, height, need, peak, true);
            gas = 0;
            height = need = peak = 0;
            ++i;
            start = i;
            continue;
        }
        need = std::max(need, static_cast<int>(static_cast<std::int8_t>(e >> 16)) - height);
        height += static_cast<std::int8_t>(e >> 24);
        peak = std::max(peak, height);
        gas += e & 0xffff;
        ++i;
        if (kind == kEnds) {
            // Most blocks hold no JUMPDEST past their start: one entry, written here.
            if (pieces.empty()) [[likely]]
                blocks[start] = Stretch{gas, height, need, peak, false}.info();
            else
                closeBlock(blocks, start, pieces, gas, height, need, peak, false);
            gas = 0;
            height = need = peak = 0;
            start = i;
        }
    }
    // Running off the end executes the padding's STOP, which costs nothing. A block that
    // starts inside the padding (after push data cut short) is never entered.
    if (start <= n)
        closeBlock(blocks, start, pieces, gas, height, need, peak, false);
}

}  // namespace orvex::evm
