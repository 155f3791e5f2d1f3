#include "orvex/evm/code_analysis.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvex/evm/memory.hpp"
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
