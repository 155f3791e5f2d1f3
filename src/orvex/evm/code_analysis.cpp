#include "orvex/evm/code_analysis.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <bit>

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

/// Adds the figures of the instruction described by `e` to a stretch kept in separate words.
[[gnu::always_inline]] inline void step(std::uint64_t e, std::uint64_t& gas, int& height,
                                        int& need, int& peak) noexcept {
    need = std::max(need, static_cast<int>(static_cast<std::int8_t>(e >> 16)) - height);
    height += static_cast<std::int8_t>(e >> 24);
    peak = std::max(peak, height);
    gas += e & 0xffff;
}

/// The figures of the code from `from` up to `to`, both inside one block.
Stretch scanPiece(const ShapeTable& table, const std::uint8_t* p, std::size_t from,
                  std::size_t to) noexcept {
    Stretch s;
    int height = 0;
    int need = 0;
    int peak = 0;
    for (std::size_t i = from; i < to;) {
        const std::uint8_t op = p[i];
        if (const unsigned pushed = static_cast<unsigned>(op) - OP_PUSH1; pushed < 32) {
            ++height;
            peak = std::max(peak, height);
            s.gas += kPushGas;
            i += pushed + 2;
            continue;
        }
        const std::uint64_t e = table[op];
        if (e >> 40 == kUndefinedOp)
            s.undefined = true;
        else
            step(e, s.gas, height, need, peak);
        ++i;
    }
    s.height = height;
    s.need = need;
    s.peak = peak;
    return s;
}

/// Writes the entry checks of each JUMPDEST after `start` in the piece [start, end) that ends
/// its block. The figures from a JUMPDEST on are those of its own piece (up to the next
/// JUMPDEST) followed by the rest, so the pieces are scanned again from the last one back.
[[gnu::noinline]] void closeInnerJumpdests(BlockInfo* blocks, const std::uint64_t* jumpdests,
                                           const ShapeTable& table, const std::uint8_t* p,
                                           std::size_t start, std::size_t end) {
    Stretch tail;
    std::size_t next = end;  // start of the piece after the current one
    // The valid JUMPDESTs in (start, end), from the last one back.
    for (std::size_t w = (end - 1) >> 6;; --w) {
        std::uint64_t bits = jumpdests[w];
        if (w == (end - 1) >> 6 && ((end - 1) & 63) != 63)
            bits &= (std::uint64_t{2} << ((end - 1) & 63)) - 1;
        if (w == start >> 6)
            bits &= ~((std::uint64_t{2} << (start & 63)) - 1);
        while (bits != 0) {
            const std::size_t j = (w << 6) + 63 - static_cast<std::size_t>(std::countl_zero(bits));
            bits &= ~(std::uint64_t{1} << (j & 63));
            if (next == j + 1)  // a JUMPDEST followed by another: its gas alone
                tail.gas += table[OP_JUMPDEST] & 0xffff;
            else
                tail = scanPiece(table, p, j, next).then(tail);
            blocks[j] = tail.info();
            next = j;
        }
        if (w == start >> 6)
            break;
    }
}

/// The figures of one piece of a block: from its start (the block's or a JUMPDEST's) up to the
/// next JUMPDEST.
struct Piece {
    std::size_t start;
    std::uint64_t gas;
    int height;
    int need;
    int peak;
};

/// Pieces kept while a block is open; the JUMPDESTs past them are found again when it closes,
/// so that code made of JUMPDESTs costs no memory in proportion to its size.
constexpr std::size_t kMaxPieces = 32;

// Out of line, taking the figures as separate words: keeps the bookkeeping out of the analysis
// loop's registers, and reads back nothing wider than was stored (a Stretch written field by
// field and read whole stalls on the store forwarding at every block).
[[gnu::noinline]] void addPiece(Piece* pieces, std::size_t& count, std::size_t start,
                                std::uint64_t gas, int height, int need, int peak) {
    pieces[count++] = Piece{start, gas, height, need, peak};
}

/// Writes the entry checks of a closed block [.., end) whose last piece (with any JUMPDESTs
/// found past the kept pieces, `inner`) starts at `start`.
[[gnu::noinline]] void closeBlock(BlockInfo* blocks, const std::uint64_t* jumpdests,
                                  const ShapeTable& table, const std::uint8_t* p,
                                  const Piece* pieces, std::size_t count, std::size_t start,
                                  std::size_t end, bool inner, const Stretch& last) {
    if (inner)
        closeInnerJumpdests(blocks, jumpdests, table, p, start, end);
    Stretch tail = last;
    blocks[start] = tail.info();
    for (std::size_t k = count; k-- > 0;) {
        const Piece& pc = pieces[k];
        tail = Stretch{pc.gas, pc.height, pc.need, pc.peak, false}.then(tail);
        blocks[pc.start] = tail.info();
    }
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
    std::size_t start = 0;  // of the current piece
    std::array<Piece, kMaxPieces> pieces;
    std::size_t pieceCount = 0;
    bool inner = false;  // JUMPDESTs past the kept pieces, in the current one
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
                if (pieceCount < kMaxPieces) {
                    addPiece(pieces.data(), pieceCount, start, gas, height, need, peak);
                    start = i;
                    gas = 0;
                    height = need = peak = 0;
                } else {
                    inner = true;
                }
            }
        } else if (kind == kUndefinedOp) [[unlikely]] {
            ++i;
            closeBlock(blocks, jumpdests, table, p, pieces.data(), pieceCount, start, i, inner,
                       Stretch{gas, height, need, peak, true});
            gas = 0;
            height = need = peak = 0;
            pieceCount = 0;
            inner = false;
            start = i;
            continue;
        }
        step(e, gas, height, need, peak);
        ++i;
        if (kind == kEnds) {
            // Most blocks hold no JUMPDEST past their start: one entry, written here. (JUMPDESTs
            // past the kept pieces come after kMaxPieces of them, so none are kept only if
            // there are none.)
            if (pieceCount == 0) [[likely]]
                blocks[start] = Stretch{gas, height, need, peak, false}.info();
            else
                closeBlock(blocks, jumpdests, table, p, pieces.data(), pieceCount, start, i,
                           inner, Stretch{gas, height, need, peak, false});
            gas = 0;
            height = need = peak = 0;
            pieceCount = 0;
            inner = false;
            start = i;
        }
    }
    // Running off the end executes the padding's STOP, which costs nothing. A block that
    // starts inside the padding (after push data cut short) is never entered.
    if (start <= n)
        closeBlock(blocks, jumpdests, table, p, pieces.data(), pieceCount, start, n, inner,
                   Stretch{gas, height, need, peak, false});
}

}  // namespace orvex::evm
