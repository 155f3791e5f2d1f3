#include "orvex/evm/code_analysis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "orvex/evm/execution_state.hpp"
#include "orvex/evm/instruction_table.hpp"
#include "orvex/evm/memory.hpp"
#include "orvex/evm/opcodes.hpp"
#include "support/test_host.hpp"

namespace orvex::evm {
namespace {

using test::hex;

struct ExpectedBlock {
    std::size_t pos;
    std::uint32_t gas;
    std::int16_t stackMin;
    std::uint16_t stackSpan;
};

TEST(CodeAnalysis, Blocks) {
    using R = Revision;
    constexpr std::int16_t kNever = kBlockNeverFits;
    const struct {
        const char* name;
        Revision rev;
        std::string code;
        std::vector<ExpectedBlock> blocks;
    } cases[] = {
        {"straight line", R::London, "6001600101", {{0, 9, 0, 1022}}},
        {"needs two on entry", R::London, "01", {{0, 3, 2, 1022}}},
        // Falling into a JUMPDEST runs on in the same block; a jump enters at the JUMPDEST.
        {"jumpdest opens a block", R::London, "60015b01", {{0, 7, 1, 1022}, {2, 4, 2, 1022}}},
        {"jumpdests in a row", R::London, "5b5b5b6001" "5b" "56",
         {{0, 15, 0, 1023}, {1, 14, 0, 1023}, {2, 13, 0, 1023}, {5, 9, 1, 1023}, {7, 0, 0, 1024}}},
        {"fall-through into an undefined opcode", R::London, "60015b5f",
         {{0, 0, kNever, 0}, {2, 0, kNever, 0}}},
        {"gas closes its block", R::London, "5a01", {{0, 2, 0, 1023}, {1, 3, 2, 1022}}},
        {"jumpi closes its block", R::London, "6001600157" "50",
         {{0, 16, 0, 1022}, {5, 2, 1, 1023}}},
        {"block after the last instruction", R::London, "5a", {{0, 2, 0, 1023}, {1, 0, 0, 1024}}},
        {"0x5b in push data is no block start", R::London, "605b01", {{0, 6, 1, 1022}}},
        {"undefined opcode", R::London, "60015f", {{0, 0, kNever, 0}}},
        {"undefined at the revision", R::Byzantium, "600160011b", {{0, 0, kNever, 0}}},
        {"defined at the revision", R::Constantinople, "600160011b", {{0, 9, 0, 1022}}},
        {"sload frontier", R::Frontier, "600154", {{0, 53, 0, 1023}}},
        {"sload istanbul", R::Istanbul, "600154", {{0, 803, 0, 1023}}},
        // Push data cut short by the end: the next block would start in the padding and is
        // never entered, so nothing is written past the table.
        {"push past the end", R::London, "5a7f01", {{0, 2, 0, 1023}, {1, 3, 0, 1023}}},
    };
    CodeAnalysis a;
    for (const auto& c : cases) {
        analyzeCode(hex(c.code), c.rev, a);
        for (const auto& e : c.blocks) {
            const BlockInfo& b = a.blocks[e.pos];
            EXPECT_EQ(b.gas, e.gas) << c.name << " at " << e.pos;
            EXPECT_EQ(b.stackMin, e.stackMin) << c.name << " at " << e.pos;
            EXPECT_EQ(b.stackSpan, e.stackSpan) << c.name << " at " << e.pos;
        }
    }
}

TEST(CodeAnalysis, DeepBlockNeverFits) {
    // 1025 pushes in one block: no entry height avoids the overflow.
    std::string code;
    for (int i = 0; i < 1025; ++i)
        code += "6001";
    CodeAnalysis a;
    analyzeCode(hex(code), Revision::London, a);
    EXPECT_EQ(a.blocks[0].stackMin, kBlockNeverFits);
    code.resize(code.size() - 4);
    analyzeCode(hex(code), Revision::London, a);
    EXPECT_EQ(a.blocks[0].stackMin, 0);
    EXPECT_EQ(a.blocks[0].stackSpan, 0);  // 1024 pushes fit from an empty stack only
}

/// The entry checks of the block entered at `pos`, worked out from there alone.
BlockInfo blockFrom(const Bytes& code, Revision rev, std::size_t pos) {
    const InstructionTable& table = kInstructionTables[static_cast<std::size_t>(rev)];
    std::int64_t gas = 0;
    int height = 0, need = 0, peak = 0;
    for (std::size_t i = pos; i < code.size();) {
        const std::uint8_t op = code[i];
        const InstructionEntry e = table[op];
        if (e.gas < 0)
            return {0, kBlockNeverFits, 0};
        gas += e.gas;
        need = std::max(need, e.stackRequired - height);
        height += e.stackChange;
        peak = std::max(peak, height);
        if (endsBlock(op))
            break;
        i += op >= OP_PUSH1 && op <= OP_PUSH32 ? op - OP_PUSH1 + 2 : 1;
    }
    const int span = kStackLimit - peak - need;
    if (span < 0)
        return {0, kBlockNeverFits, 0};
    return {static_cast<std::uint32_t>(gas), static_cast<std::int16_t>(need),
            static_cast<std::uint16_t>(span)};
}

TEST(CodeAnalysis, EveryEntryMatchesItsBlockWorkedOutAlone) {
    // Random code over the opcodes that shape blocks: runs of JUMPDESTs, pushes whose data
    // hides 0x5b, block enders, an undefined opcode, stack-heavy DUPs and POPs.
    const std::uint8_t alphabet[] = {0x5b, 0x5b, 0x5b, 0x60, 0x61, 0x7f, 0x01, 0x50, 0x80,
                                     0x8f, 0x90, 0x56, 0x57, 0x5a, 0x55, 0x00, 0x0c, 0x54};
    std::mt19937 rng(7);
    CodeAnalysis a;
    for (int round = 0; round < 300; ++round) {
        Bytes code(rng() % 400, 0);
        for (auto& b : code)
            b = alphabet[rng() % std::size(alphabet)];
        analyzeCode(code, Revision::London, a);
        // Entered at 0, at each JUMPDEST and after each instruction that ends a block.
        bool entered = true;
        for (std::size_t i = 0; i <= code.size();) {
            const std::uint8_t op = i < code.size() ? code[i] : 0;
            if (entered || (i < code.size() && a.isJumpdest(i))) {
                const BlockInfo want = blockFrom(code, Revision::London, i);
                const BlockInfo& got = a.blocks[i];
                ASSERT_EQ(got.gas, want.gas) << "round " << round << " at " << i;
                ASSERT_EQ(got.stackMin, want.stackMin) << "round " << round << " at " << i;
                ASSERT_EQ(got.stackSpan, want.stackSpan) << "round " << round << " at " << i;
            }
            if (i == code.size())
                break;
            entered = endsBlock(op);
            i += op >= OP_PUSH1 && op <= OP_PUSH32 ? op - OP_PUSH1 + 2 : 1;
        }
    }
}

TEST(CodeAnalysis, LongRunOfJumpdests) {
    // One block of 24 575 JUMPDESTs and a STOP: every JUMPDEST is an entry, each charged for
    // the rest of the run.
    Bytes code(24576, 0x5b);
    code.back() = 0x00;
    CodeAnalysis a;
    analyzeCode(code, Revision::London, a);
    for (const std::size_t pos : {std::size_t{0}, std::size_t{1}, std::size_t{63},
                                  std::size_t{64}, std::size_t{12345}, std::size_t{24574}}) {
        EXPECT_EQ(a.blocks[pos].gas, 24575 - pos) << pos;
        EXPECT_EQ(a.blocks[pos].stackMin, 0) << pos;
        EXPECT_EQ(a.blocks[pos].stackSpan, kStackLimit) << pos;
    }
}

TEST(Memory, Covers) {
    Memory m;
    std::int64_t gas = 1000;
    ASSERT_TRUE(m.expand(gas, 0, 64));
    const uint256 huge = uint256::max();
    const struct {
        uint256 offset;
        std::uint64_t size;
        bool covered;
    } cases[] = {
        {0, 64, true},
        {32, 32, true},
        {33, 32, false},
        {64, 0, true},
        {huge, 0, true},
        {huge, 1, false},
        {uint256{1} << 64, 1, false},
        {kMaxMemorySize + 1, 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m.covers(c.offset, c.size), c.covered) << c.offset.low64() << "+" << c.size;
    EXPECT_FALSE(m.covers(uint256{0}, huge));
    EXPECT_TRUE(m.covers(huge, uint256{0}));
}

}  // namespace
}  // namespace orvex::evm
