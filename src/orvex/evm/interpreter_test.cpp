/*
 * Runs VM::execute end to end through a TestHost. It covers arithmetic results, PUSH widths, gas
 * and status for each revision, the per-block gas and stack checks, jumps, interrupts, stack
 * limits, memory cost, RETURN/REVERT output, the instruction tables, creation deposit rules and
 * the code-analysis cache. Most tests append kRet so that the stack top comes back as a 32-byte
 * output. They run with a fixed gas budget, so gas used equals that budget minus gasLeft. One VM
 * is reused across cases, which also checks that its per-depth frames are reset between runs.
 */
#include "orvex/evm/interpreter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "orvex/evm/instruction_table.hpp"
#include "orvex/evm/interrupt.hpp"
#include "support/test_host.hpp"

namespace orvex::evm {
namespace {

using test::hex;
using test::runCode;
using test::TestHost;

const std::string kMax = "7f" + std::string(64, 'f');  // PUSH32 2^256-1
const std::string kMin = "7f80" + std::string(62, '0');  // PUSH32 2^255
const std::string kRet = "60005260206000f3";               // return the stack top as 32 bytes

// Left-pads hex digits to 64 characters, the hex form of one 32-byte word. It expects at most 64
// digits.
std::string word(const std::string& hexDigits) {
    return std::string(64 - hexDigits.size(), '0') + hexDigits;
}

// n JUMPDEST bytes (0x5b). Each costs 1 gas and leaves the stack as it is, so they pad code and
// cross block edges.
std::string jumpdests(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += "5b";
    return s;
}

struct ValueCase {
    const char* name;
    std::string code;  // leaves one item, returned by kRet
    std::string expect;
};

TEST(Interpreter, ArithmeticAndComparison) {
    // ones is 2^256-1, the expected word for wrap-around and sign-fill results.
    const std::string ones = std::string(64, 'f');
    // -8 is built from kMax.substr(0, 64), which keeps the PUSH32 byte and 62 f digits, followed
    // by f8. The modular rows show carries kept past 256 bits. 2^256 ≡ 1 mod 3, so (2^256-1)+2 ≡
    // 2. 2^256 ≡ 2 mod 7, so (2^256-1)^2 ≡ 1. codesize is 9 because kRet's 8 bytes follow the
    // opcode. MSTORE8 at 33 touches the second word, so msize is 0x40. The jumpdest row computes
    // (1+2)*3.
    const ValueCase cases[] = {
        {"add wraps", kMax + "600101", word("0")},
        {"sub wraps", "6001600003", ones},
        {"div by zero", "6000600104", word("0")},
        {"mod by zero", "6000600106", word("0")},
        {"sdiv -8/3", "6003" + kMax.substr(0, 64) + "f805", ones.substr(0, 63) + "e"},
        {"sdiv min/-1", kMax + kMin + "05", "8" + std::string(63, '0')},
        {"smod -8%3", "6003" + kMax.substr(0, 64) + "f807", ones.substr(0, 63) + "e"},
        {"addmod 512-bit sum", "60036002" + kMax + "08", word("2")},
        {"mulmod 512-bit product", "6007" + kMax + kMax + "09", word("1")},
        {"mulmod by zero", "6000" + kMax + kMax + "09", word("0")},
        {"exp 2^255", "60ff60020a", "8" + std::string(63, '0')},
        {"exp 0^0", "600060000a", word("1")},
        {"signextend negative", "60ff60000b", ones},
        {"signextend positive", "607f60000b", word("7f")},
        {"signextend index past 31", "60ff601f0b", word("ff")},
        {"signextend huge index", "60ff" + kMax + "0b", word("ff")},
        {"lt", "6002600110", word("1")},
        {"gt", "6002600111", word("0")},
        {"slt -1 < 0", "6000" + kMax + "12", word("1")},
        {"sgt 0 > -1", kMax + "600013", word("1")},
        {"eq", "6005600514", word("1")},
        {"iszero", "600015", word("1")},
        {"not", "600019", ones},
        {"byte 0", kMin + "60001a", word("80")},
        {"byte 32", kMax + "60201a", word("0")},
        {"shl 255", "600160ff1b", "8" + std::string(63, '0')},
        {"shl 256", "60016101001b", word("0")},
        {"shr 1", kMin + "60011c", "4" + std::string(63, '0')},
        {"sar negative by 256", kMax + "6101001d", ones},
        {"sar min by 1", kMin + "60011d", "c" + std::string(63, '0')},
        {"calldataload past end", "60ff35", word("0")},
        {"codesize", "38", word("09")},
        {"pc", "5b5b58", word("2")},
        {"msize after mstore8", "600060215359", word("40")},
        {"dup and swap", "6001600260039190", word("2")},
        // Runs of JUMPDESTs are passed over whole: of one, of a 16-byte stretch and more.
        {"jumpdest runs", "5b6001" + jumpdests(16) + "6002" + jumpdests(33) + "01" + jumpdests(1) +
                              "6003" + jumpdests(15) + "02",
         word("9")},
    };
    VM vm;
    for (const auto& c : cases) {
        TestHost host(vm);
        // Each case gets a fresh TestHost but the same VM.
        const auto r = runCode(vm, host, Revision::London, hex(c.code + kRet));
        ASSERT_EQ(r.status, StatusCode::Success) << c.name;
        EXPECT_EQ(toHex(r.output), c.expect) << c.name;
    }
}

TEST(Interpreter, PushOfEverySize) {
    VM vm;
    TestHost host(vm);
    for (int n = 1; n <= 32; ++n) {
        // 0x5f + n is PUSHn, so n = 1..32 covers opcodes 0x60..0x7f. The data bytes are 1, 2, …,
        // n.
        Bytes code{static_cast<std::uint8_t>(0x5f + n)};
        for (int i = 1; i <= n; ++i)
            code.push_back(static_cast<std::uint8_t>(i));
        const Bytes ret = hex(kRet);
        code.insert(code.end(), ret.begin(), ret.end());
        const auto r = runCode(vm, host, Revision::London, code);
        ASSERT_EQ(r.output.size(), 32u);
        for (int i = 0; i < 32; ++i) {
            // PUSHn right-aligns its n bytes. For n = 3 the word ends 01 02 03, and bytes 0..28
            // are zero.
            const int expect = i < 32 - n ? 0 : i - (32 - n) + 1;
            EXPECT_EQ(r.output[static_cast<std::size_t>(i)], expect) << "PUSH" << n << " byte " << i;
        }
    }
}

struct GasCase {
    const char* name;
    Revision rev;
    std::string code;
    StatusCode status;
    std::int64_t gasUsed;  // for failures other than Revert all gas is used
};

TEST(Interpreter, GasAndStatus) {
    using R = Revision;
    using S = StatusCode;
    // EXP charges per byte of exponent, and 0x100 has two: 3+3+10+2*50 = 116 in London, and
    // 3+3+10+2*10 = 36 in Frontier. MSTORE at 4096 reaches word 129: 6 + 3 + 3*129 + 129²/512 (32)
    // = 428. SHA3 of 64 bytes costs 30 + 6*2 plus 6 for two words of memory, plus 6 for the
    // pushes: 54. A zero-size SHA3 at a huge offset expands no memory: 36. CALLDATACOPY of 33
    // bytes copies 2 words and grows memory by 2: 9 + 3 + 6 + 6 = 24.
    const GasCase cases[] = {
        {"three-gas ops", R::London, "6001600101", S::Success, 9},
        {"exp byte cost 50", R::London, "61010060020a", S::Success, 116},
        {"exp byte cost 10", R::Frontier, "61010060020a", S::Success, 36},
        {"mload first word", R::London, "600051", S::Success, 9},
        {"mstore at 4096", R::London, "6000611000" "52", S::Success, 428},
        {"sha3 two words", R::London, "6040600020", S::Success, 54},
        {"sha3 empty at huge offset", R::London, "6000" + kMax + "20", S::Success, 36},
        {"calldatacopy 33 bytes", R::London, "602160006000" "37", S::Success, 24},
        {"codecopy huge size", R::London, kMax + "60006000" "39", S::OutOfGas, 100000},
        {"mload huge offset", R::London, kMax + "51", S::OutOfGas, 100000},
        {"mstore at 2^32", R::London, "6000640100000000" "52", S::OutOfGas, 100000},
        {"balance cold then warm", R::Berlin, "60bb315060bb31", S::Success, 3 + 2600 + 2 + 3 + 100},
        {"balance istanbul", R::Istanbul, "60bb31", S::Success, 703},
        {"balance tangerine", R::TangerineWhistle, "60bb31", S::Success, 403},
        {"balance frontier", R::Frontier, "60bb31", S::Success, 23},
        {"sload cold then warm", R::Berlin, "600154506001" "54", S::Success, 3 + 2100 + 2 + 3 + 100},
        {"sload istanbul", R::Istanbul, "600154", S::Success, 803},
        {"extcodehash constantinople", R::Constantinople, "60bb3f", S::Success, 403},
        {"extcodehash istanbul", R::Istanbul, "60bb3f", S::Success, 703},
        {"extcodecopy cold", R::London, "6020600060006000" "3c", S::Success, 12 + 100 + 2500 + 3 + 3},
        {"log1 ten bytes", R::London, "6001600a6000" "a1", S::Success, 9 + 750 + 80 + 3},
        {"gas opcode", R::London, "5a", S::Success, 2},
        {"stop", R::London, "00", S::Success, 0},
        {"revert keeps gas", R::London, "60006000fd", S::Revert, 6},
        {"invalid opcode", R::London, "fe", S::InvalidInstruction, 100000},
        {"push0 undefined", R::London, "5f", S::UndefinedInstruction, 100000},
        {"tload undefined", R::London, "5c", S::UndefinedInstruction, 100000},
        {"mcopy undefined", R::London, "5e", S::UndefinedInstruction, 100000},
        {"blobhash undefined", R::London, "49", S::UndefinedInstruction, 100000},
        {"blobbasefee undefined", R::London, "4a", S::UndefinedInstruction, 100000},
        {"basefee before london", R::Berlin, "48", S::UndefinedInstruction, 100000},
        {"basefee london", R::London, "48", S::Success, 2},
        {"chainid before istanbul", R::Petersburg, "46", S::UndefinedInstruction, 100000},
        {"selfbalance istanbul", R::Istanbul, "47", S::Success, 5},
        {"shl before constantinople", R::Byzantium, "600160011b", S::UndefinedInstruction, 100000},
        {"extcodehash byzantium", R::Byzantium, "60003f", S::UndefinedInstruction, 100000},
        {"revert before byzantium", R::SpuriousDragon, "60006000fd", S::UndefinedInstruction, 100000},
        {"returndatasize before byzantium", R::SpuriousDragon, "3d", S::UndefinedInstruction, 100000},
        {"delegatecall in frontier", R::Frontier, "f4", S::UndefinedInstruction, 100000},
        {"create2 petersburg needs 4", R::Petersburg, "600060006000f5", S::StackUnderflow, 100000},
        {"endless loop", R::London, "5b600056", S::OutOfGas, 100000},
        {"jumpdests up to the end", R::London, "6001" + jumpdests(40), S::Success, 43},
    };
    VM vm;
    for (const auto& c : cases) {
        TestHost host(vm);
        // Failures other than Revert consume all the gas, so those rows expect the full 100000.
        const auto r = runCode(vm, host, c.rev, hex(c.code), 100000);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(100000 - r.gasLeft, c.gasUsed) << c.name;
    }
}

// Base gas and stack bounds are checked once per basic block: these cases sit on block edges.
TEST(Interpreter, BlockEntry) {
    using R = Revision;
    using S = StatusCode;
    // A block one gas short fails on entry, before any of its instructions run. The failure then
    // takes all 8 gas given. A JUMPDEST after GAS is charged once: 2 + 1 = 3. JUMPI not taken: 3 +
    // 3 + 10 + 1 = 17. In the SSTORE row, 2301 gas remains after the pushes, so the store (800) is
    // allowed. If the following 11 gas of PUSH, PUSH, ADD, POP were charged up front, only 2290
    // would remain and the store would fail.
    const struct {
        const char* name;
        Revision rev;
        std::string code;
        std::int64_t gas;
        StatusCode status;
        std::int64_t gasUsed;
    } cases[] = {
        {"block costs exactly the gas", R::London, "6001600101", 9, S::Success, 9},
        {"block one gas short", R::London, "6001600101", 8, S::OutOfGas, 8},
        {"code starts at a jumpdest", R::London, "5b00", 10, S::Success, 1},
        {"jumpdest after gas charged once", R::London, "5a5b", 10, S::Success, 3},
        {"jumpdest after jumpi not taken", R::London, "600060ff575b", 100, S::Success, 17},
        {"underflow after valid ops", R::London, "600160010101", 100, S::StackUnderflow, 100},
        {"undefined after valid ops", R::Byzantium, "600160011b", 100, S::UndefinedInstruction,
         100},
        // SSTORE fails at or below 2300 gas left: what follows it must not be charged first.
        {"sstore sees its own gas", R::Istanbul, "6000600055" "600160010150", 2307, S::Success,
         6 + 800 + 11},
    };
    VM vm;
    for (const auto& c : cases) {
        TestHost host(vm);
        const auto r = runCode(vm, host, c.rev, hex(c.code), c.gas);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(c.gas - r.gasLeft, c.gasUsed) << c.name;
    }
}

TEST(Interpreter, CachedAnalysisFollowsRevision) {
    // The same code hash run at two revisions: SLOAD's base gas differs between them.
    VM vm;
    TestHost host(vm);
    const Bytes code = hex("600154");
    host.setCode(test::kSelf, code);
    const Hash codeHash{};
    Message msg;
    msg.gas = 10000;
    msg.recipient = test::kSelf;
    msg.codeAddress = test::kSelf;
    msg.sender = test::kCaller;
    // Istanbul charges 3 + 800 for PUSH1 and SLOAD, and Frontier 3 + 50. The third run goes back
    // to Istanbul, so the Frontier run must not have left its base gas under this key.
    EXPECT_EQ(10000 - vm.execute(host, Revision::Istanbul, msg, code, &codeHash).gasLeft, 803);
    EXPECT_EQ(10000 - vm.execute(host, Revision::Frontier, msg, code, &codeHash).gasLeft, 53);
    EXPECT_EQ(10000 - vm.execute(host, Revision::Istanbul, msg, code, &codeHash).gasLeft, 803);
}

TEST(Interpreter, Jumps) {
    using S = StatusCode;
    // Destinations are checked against the code analysis, not the raw byte. A 0x5b inside PUSH
    // data is not a destination, and so neither are offsets past the code or 2^256-1. JUMPI with a
    // zero condition never inspects its destination. PUSH32 with only one byte left reads the
    // missing bytes as zero and ends normally.
    const struct {
        const char* name;
        std::string code;
        S status;
    } cases[] = {
        {"to jumpdest", "600456fe5b", S::Success},
        {"into push data", "6004566000" "5b", S::BadJumpDestination},
        {"to push data holding 0x5b", "600456605b", S::BadJumpDestination},
        {"past end", "606456", S::BadJumpDestination},
        {"huge destination", kMax + "56", S::BadJumpDestination},
        {"to a non-jumpdest opcode", "600356fe00", S::BadJumpDestination},
        {"jumpi not taken ignores destination", "6000606457", S::Success},
        {"jumpi taken", "6001600657fe5b", S::Success},
        {"jumpi taken to bad destination", "6001606457", S::BadJumpDestination},
        {"run off the end", "6001", S::Success},
        {"push at end reads zeros", "7f01", S::Success},
    };
    VM vm;
    for (const auto& c : cases) {
        TestHost host(vm);
        EXPECT_EQ(runCode(vm, host, Revision::London, hex(c.code)).status, c.status) << c.name;
    }
}

TEST(Interpreter, InterruptEndsALoopAtItsNextJump) {
    // JUMPDEST PUSH1 0 JUMP: an endless loop that only gas would end.
    const Bytes loop = hex("5b600056");
    VM vm;
    TestHost host(vm);
    std::atomic<bool> stop{false};
    {
        // While the scope lives, the stop flag set from another thread ends the running loop and
        // stops new executions at their start.
        InterruptScope scope(stop);
        std::thread setter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stop = true;
        });
        // With INT64_MAX / 2 gas the loop cannot end by running out of gas in any practical time,
        // so only the flag can end it.
        const auto r = runCode(vm, host, Revision::London, loop, INT64_MAX / 2);
        setter.join();
        EXPECT_EQ(r.status, StatusCode::Interrupted);
        // An interrupted frame reports no gas left, as other failures do.
        EXPECT_EQ(r.gasLeft, 0);
        // A set flag stops the next execution before its first instruction.
        EXPECT_EQ(runCode(vm, host, Revision::London, hex("600160020100")).status,
                  StatusCode::Interrupted);
    }
    // Out of the scope the flag no longer counts.
    EXPECT_EQ(runCode(vm, host, Revision::London, hex("6004600356fe5b00")).status,
              StatusCode::BadJumpDestination);
    EXPECT_EQ(runCode(vm, host, Revision::London, hex("600456fe5b")).status, StatusCode::Success);
}

TEST(Interpreter, StackLimits) {
    // 1024 PUSH1 instructions fill the stack exactly to its limit.
    std::string fill1024;
    for (int i = 0; i < 1024; ++i)
        fill1024 += "6001";
    VM vm;
    TestHost host(vm);
    EXPECT_EQ(runCode(vm, host, Revision::London, hex(fill1024)).status, StatusCode::Success);
    EXPECT_EQ(runCode(vm, host, Revision::London, hex(fill1024 + "6001")).status,
              StatusCode::StackOverflow);
    // DUP1 on a full stack overflows. With a POP first, it fits.
    EXPECT_EQ(runCode(vm, host, Revision::London, hex(fill1024 + "80")).status,
              StatusCode::StackOverflow);
    EXPECT_EQ(runCode(vm, host, Revision::London, hex(fill1024 + "50" "80")).status,
              StatusCode::Success);
    EXPECT_EQ(runCode(vm, host, Revision::London, hex("01")).status, StatusCode::StackUnderflow);
    EXPECT_EQ(runCode(vm, host, Revision::London, hex("50")).status, StatusCode::StackUnderflow);
    // SWAP1 needs two items, and here only one is on the stack.
    EXPECT_EQ(runCode(vm, host, Revision::London, hex("600190")).status,
              StatusCode::StackUnderflow);
    // DUP16 (0x8f) needs 16 items.
    EXPECT_EQ(runCode(vm, host, Revision::London, hex("6001" "8f")).status,
              StatusCode::StackUnderflow);
    // A frame after a failed one starts with an empty stack and memory.
    const auto r = runCode(vm, host, Revision::London, hex("5960005259" + kRet));
    // The returned 0x20 is MSIZE after one word was stored. The stack top would differ if memory
    // had survived from the earlier runs.
    EXPECT_EQ(toHex(r.output), word("20"));
}

TEST(Interpreter, MemoryExpansionCost) {
    // MSTORE8 at the last byte of word n costs 3n + n^2/512 in total.
    const struct {
        std::string offset;
        std::int64_t words;
    } cases[] = {{"601f", 1}, {"6020", 2}, {"6103ff", 32}, {"61ffff", 2048}, {"62100000", 32769}};
    VM vm;
    for (const auto& c : cases) {
        TestHost host(vm);
        // 10M gas is needed: 32769 words cost 98307 + 2097280 in expansion alone.
        const auto r = runCode(vm, host, Revision::London, hex("6000" + c.offset + "53"), 10'000'000);
        ASSERT_EQ(r.status, StatusCode::Success);
        // Two pushes and MSTORE8's base cost make the 3 + 3 + 3, and the rest is memory expansion.
        EXPECT_EQ(10'000'000 - r.gasLeft, 3 + 3 + 3 + 3 * c.words + c.words * c.words / 512)
            << c.offset;
    }
}

TEST(Interpreter, ReturnAndRevertOutput) {
    VM vm;
    TestHost host(vm);
    auto r = runCode(vm, host, Revision::London, hex("61abcd6000526002601ef3"));
    EXPECT_EQ(r.status, StatusCode::Success);
    EXPECT_EQ(toHex(r.output), "abcd");
    // REVERT returns the same bytes but never reports a refund.
    r = runCode(vm, host, Revision::London, hex("61abcd6000526002601efd"));
    EXPECT_EQ(r.status, StatusCode::Revert);
    EXPECT_EQ(toHex(r.output), "abcd");
    EXPECT_EQ(r.gasRefund, 0);
    // INVALID (0xfe) drops any output and consumes all the gas, unlike REVERT.
    r = runCode(vm, host, Revision::London, hex("61abcd6000526002601efe"));
    EXPECT_EQ(r.gasLeft, 0);
    EXPECT_TRUE(r.output.empty());
}

TEST(Interpreter, InstructionTables) {
    const auto& london = kInstructionTables[static_cast<int>(Revision::London)];
    const auto& frontier = kInstructionTables[static_cast<int>(Revision::Frontier)];
    EXPECT_EQ(london[OP_SLOAD].gas, 100);
    EXPECT_EQ(frontier[OP_SLOAD].gas, 50);
    EXPECT_EQ(kInstructionTables[static_cast<int>(Revision::TangerineWhistle)][OP_CALL].gas, 700);
    EXPECT_EQ(kInstructionTables[static_cast<int>(Revision::TangerineWhistle)][OP_SELFDESTRUCT].gas,
              5000);
    EXPECT_EQ(london[OP_CALL].stackRequired, 7);
    EXPECT_EQ(london[OP_CALL].stackChange, -6);
    EXPECT_EQ(london[OP_DUP16].stackRequired, 16);
    // SWAP16 touches 17 items, the top one and the sixteenth below it.
    EXPECT_EQ(london[OP_SWAP16].stackRequired, 17);
    int defined = 0;
    for (const auto& e : london)
        defined += e.gas != kUndefined;
    // 143 opcodes are defined in the London table.
    EXPECT_EQ(defined, 143);
    EXPECT_STREQ(opcodeName(OP_SHA3), "SHA3");
    // 0x5f has no name in these tables.
    EXPECT_EQ(opcodeName(0x5f), nullptr);
}

struct CreateCase {
    const char* name;
    Revision rev;
    std::string initCode;
    std::int64_t gas;
    StatusCode status;
    std::size_t codeSize;
};

TEST(Interpreter, CodeDeposit) {
    using R = Revision;
    using S = StatusCode;
    // The two-byte deposit costs 18 gas for code and memory plus 2*200, so 417 gas is one short.
    // From Homestead on that fails with OutOfGas and no code. In Frontier the creation succeeds
    // with no code and keeps its gas. RETURN of 0x6001 zero bytes is 24577, one over the size
    // limit that applies from Spurious Dragon.
    const CreateCase cases[] = {
        // Returns 2 bytes: 18 gas of code and memory, 400 of deposit.
        {"deposit", R::London, "61abcd6000526002601ef3", 10000, S::Success, 2},
        {"deposit short of gas", R::London, "61abcd6000526002601ef3", 417, S::OutOfGas, 0},
        {"frontier deposit short of gas", R::Frontier, "61abcd6000526002601ef3", 417, S::Success, 0},
        {"0xEF first byte", R::London, "60ef60005360016000f3", 10000, S::ContractValidationFailure, 0},
        {"0xEF first byte before london", R::Berlin, "60ef60005360016000f3", 10000, S::Success, 1},
        {"size limit", R::SpuriousDragon, "6160016000f3", 10'000'000, S::ContractValidationFailure, 0},
        {"at size limit", R::SpuriousDragon, "6160006000f3", 10'000'000, S::Success, 24576},
        {"size limit before spurious dragon", R::Homestead, "6160016000f3", 10'000'000, S::Success, 24577},
    };
    VM vm;
    for (const auto& c : cases) {
        TestHost host(vm, c.rev);
        Message msg;
        // A Create kind makes execute apply the deposit rules to the result.
        msg.kind = CallKind::Create;
        msg.gas = c.gas;
        msg.recipient = test::addr(0xcc);
        const Bytes code = hex(c.initCode);
        // A null hash sends the init code through the frame's scratch analysis instead of the
        // cache.
        const auto r = vm.execute(host, c.rev, msg, code, nullptr);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.output.size(), c.codeSize) << c.name;
        // Only the successful two-byte rows have a fixed gas figure to check, 18 + 400.
        if (c.status == S::Success && c.rev >= R::Homestead && c.codeSize == 2) {
            EXPECT_EQ(c.gas - r.gasLeft, 18 + 400) << c.name;
        }
    }
}

TEST(Interpreter, CodeCacheKeysByHash) {
    VM vm;
    TestHost host(vm);
    const Bytes code = hex("600456fe5b" + std::string("6001") + kRet);
    // Three runs under the code's real keccak hash. The first fills the cache, and the later two
    // must get an analysis under which the jump to offset 4 still lands on its JUMPDEST.
    const Hash h = crypto::keccak256(code);
    Message msg;
    msg.gas = 100000;
    msg.recipient = test::kSelf;
    for (int i = 0; i < 3; ++i) {
        const auto r = vm.execute(host, Revision::London, msg, code, &h);
        ASSERT_EQ(r.status, StatusCode::Success);
        EXPECT_EQ(toHex(r.output), word("1"));
    }
}

}  // namespace
}  // namespace orvex::evm
