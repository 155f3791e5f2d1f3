#include <gtest/gtest.h>

#include <string>

#include "orvex/evm/interpreter.hpp"
#include "support/test_host.hpp"

namespace orvex::evm {
namespace {

using test::hex;
using test::kSelf;
using test::runCode;
using test::TestHost;

// One row of an SSTORE table: the bytecode, the slot's value before execution (0 leaves the slot
// unset), the gas the run must consume out of 100000, and the refund it must report.
struct SstoreCase {
    const char* code;
    std::uint64_t original;
    std::int64_t gasUsed;
    std::int64_t refund;
};

// Each row gets its own TestHost, so stored values, warm sets and refunds never carry over to the
// next row. The VM is shared. warmSlot marks slot 0 as accessed before the run, which removes the
// cold-access surcharge from Berlin on.
void checkSstoreTable(Revision rev, const SstoreCase* cases, std::size_t n, bool warmSlot) {
    VM vm;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& c = cases[i];
        TestHost host(vm, rev);
        // A zero original is left unwritten rather than stored, so the slot starts absent.
        if (c.original != 0)
            host.account(kSelf).storage[uint256(0)] = uint256(c.original);
        if (warmSlot)
            host.accessStorage(kSelf, uint256(0));
        // Every row gets 100000 gas, so gas used is 100000 minus gasLeft.
        const auto r = runCode(vm, host, rev, hex(c.code), 100000);
        // ASSERT ends the helper at the first failing row. A failed run leaves gasLeft and the
        // refund meaningless for the checks below.
        ASSERT_EQ(r.status, StatusCode::Success) << c.code;
        EXPECT_EQ(100000 - r.gasLeft, c.gasUsed) << c.code << " original " << c.original;
        EXPECT_EQ(r.gasRefund, c.refund) << c.code << " original " << c.original;
    }
}

// Published tables: EIP-3529 (London, slot already warm), EIP-2200 (Istanbul), EIP-1283
// (Constantinople), and the original rule (Petersburg and before).
TEST(Sstore, LondonTable) {
    // Each code is PUSH1 value, PUSH1 0, SSTORE, repeated two or three times. With the slot warm,
    // a store that changes nothing costs 100, so the first row is 4 pushes at 3 plus 100 + 100 =
    // 212. A fresh write costs 20000 (12 + 20000 + 100 = 20112). Changing a clean non-zero slot
    // costs 2900 (12 + 2900 + 100 = 3012). A slot put back to its original value counts as clean
    // again, so in the three-store row the third store pays 20000 again: 18 + 20000 + 100 + 20000
    // = 40118.
    const SstoreCase cases[] = {
        {"60006000556000600055", 0, 212, 0},
        {"60006000556001600055", 0, 20112, 0},
        {"60016000556000600055", 0, 20112, 19900},
        {"60016000556002600055", 0, 20112, 0},
        {"60016000556001600055", 0, 20112, 0},
        {"60006000556000600055", 1, 3012, 4800},
        {"60006000556001600055", 1, 3012, 2800},
        {"60006000556002600055", 1, 3012, 0},
        {"60026000556000600055", 1, 3012, 4800},
        {"60026000556003600055", 1, 3012, 0},
        {"60026000556001600055", 1, 3012, 2800},
        {"60026000556002600055", 1, 3012, 0},
        {"60016000556000600055", 1, 3012, 4800},
        {"60016000556002600055", 1, 3012, 0},
        {"60016000556001600055", 1, 212, 0},
        {"600160005560006000556001600055", 0, 40118, 19900},
        {"600060005560016000556000600055", 1, 5918, 7600},
    };
    // true: the London rows assume slot 0 is already warm, so no 2100 cold charge appears.
    checkSstoreTable(Revision::London, cases, std::size(cases), true);
}

TEST(Sstore, BerlinColdSlotAndRefunds) {
    // These rows use London prices except that the slot starts cold, and the first access adds
    // 2100: 12 + 2100 + 100 + 100 = 2312. Clearing a slot still refunds 15000 here, so 1 → 0 → 0
    // costs 12 + 2100 + 2900 + 100 = 5112.
    const SstoreCase cases[] = {
        {"60006000556000600055", 0, 2312, 0},      // cold: +2100 once
        {"60016000556000600055", 0, 22212, 19900},
        {"60006000556000600055", 1, 5112, 15000},  // pre-London clear refund
        {"600060005560016000556000600055", 1, 8018, 17800},
    };
    checkSstoreTable(Revision::Berlin, cases, std::size(cases), false);
}

TEST(Sstore, IstanbulTable) {
    // Istanbul charges 800 for a store that changes nothing or touches a dirty slot, 20000 for a
    // fresh write, and 5000 for changing a clean non-zero slot. So 12 + 800 + 800 = 1612 and 12 +
    // 5000 + 800 = 5812. Restoring a fresh slot refunds 20000 - 800 = 19200.
    const SstoreCase cases[] = {
        {"60006000556000600055", 0, 1612, 0},
        {"60006000556001600055", 0, 20812, 0},
        {"60016000556000600055", 0, 20812, 19200},
        {"60016000556002600055", 0, 20812, 0},
        {"60016000556001600055", 0, 20812, 0},
        {"60006000556000600055", 1, 5812, 15000},
        {"60006000556001600055", 1, 5812, 4200},
        {"60006000556002600055", 1, 5812, 0},
        {"60026000556000600055", 1, 5812, 15000},
        {"60026000556003600055", 1, 5812, 0},
        {"60026000556001600055", 1, 5812, 4200},
        {"60026000556002600055", 1, 5812, 0},
        {"60016000556000600055", 1, 5812, 15000},
        {"60016000556002600055", 1, 5812, 0},
        {"60016000556001600055", 1, 1612, 0},
        {"600160005560006000556001600055", 0, 40818, 19200},
        {"600060005560016000556000600055", 1, 10818, 19200},
    };
    checkSstoreTable(Revision::Istanbul, cases, std::size(cases), false);
}

TEST(Sstore, ConstantinopleNetMetering) {
    // Same net-metering shape as Istanbul with 200 as the cheap charge: 12 + 200 + 200 = 412.
    // Restoring a fresh slot refunds 20000 - 200 = 19800.
    const SstoreCase cases[] = {
        {"60006000556000600055", 0, 412, 0},
        {"60016000556000600055", 0, 20212, 19800},
        {"60006000556001600055", 1, 5212, 4800},
        {"600060005560016000556000600055", 1, 10218, 19800},
    };
    checkSstoreTable(Revision::Constantinople, cases, std::size(cases), false);
}

TEST(Sstore, PetersburgOriginalRule) {
    // Each store is priced on its own: 20000 to make a zero slot non-zero, 5000 otherwise, and a
    // 15000 refund for clearing. Two zero stores cost 12 + 5000 + 5000 = 10012. Set then clear
    // costs 12 + 20000 + 5000 = 25012, as does clear then set.
    const SstoreCase cases[] = {
        {"60006000556000600055", 0, 10012, 0},
        {"60016000556000600055", 0, 25012, 15000},
        {"60006000556001600055", 1, 25012, 15000},
    };
    checkSstoreTable(Revision::Petersburg, cases, std::size(cases), false);
    // Frontier must give the same results for the same rows.
    checkSstoreTable(Revision::Frontier, cases, std::size(cases), false);
}

TEST(Sstore, StipendGuardFromIstanbul) {
    VM vm;
    // 2306 gas: 6 for the pushes leaves exactly 2300, which may not store.
    TestHost host(vm, Revision::Istanbul);
    EXPECT_EQ(runCode(vm, host, Revision::Istanbul, hex("6001600055"), 2306).status,
              StatusCode::OutOfGas);
    // Constantinople has no such guard. With the slot already 1, the store is a 200-gas no-op,
    // which fits in 2300.
    TestHost old(vm, Revision::Constantinople);
    // Without this seed the store would cost 20000 and fail for lack of gas whatever the guard.
    old.account(kSelf).storage[uint256(0)] = uint256(1);
    EXPECT_EQ(runCode(vm, old, Revision::Constantinople, hex("6001600055"), 2306).status,
              StatusCode::Success);
}

TEST(HostInstructions, LogsAndBlockHash) {
    VM vm;
    TestHost host(vm);
    // The current block is 300, and BLOCKHASH answers only for the 256 blocks before it, 44
    // through 299. So 0x12b (299) and 0x2c (44) are known, while 0x2b (43), 0x12c (300) and 0 are
    // not.
    host.tx.number = 300;
    // LOG2 of memory [0, 2) after storing 0xabcd there, topics 7 then 9.
    auto r = runCode(vm, host, Revision::London, hex("61abcd600052" "6009" "6007" "6002601e" "a2"));
    ASSERT_EQ(r.status, StatusCode::Success);
    ASSERT_EQ(host.logs.size(), 1u);
    EXPECT_EQ(host.logs[0].address, kSelf);
    EXPECT_EQ(toHex(host.logs[0].data), "abcd");
    ASSERT_EQ(host.logs[0].topics.size(), 2u);
    // Topics are 32-byte big-endian words, so the small pushed values land in the last byte. 7 was
    // pushed last and so sits on top, which makes it topic 0.
    EXPECT_EQ(host.logs[0].topics[0][31], 7);
    EXPECT_EQ(host.logs[0].topics[1][31], 9);

    // MSTORE the stack top at offset 0, then RETURN those 32 bytes.
    const std::string ret = "60005260206000f3";
    const struct {
        const char* number;
        bool known;
    } cases[] = {{"61012b", true}, {"602c", true}, {"602b", false}, {"61012c", false}, {"6000", false}};
    for (const auto& c : cases) {
        // The block number is pushed, BLOCKHASH (0x40) runs, and the resulting word is returned.
        // The test reads a first byte of 0xbb as a hash from the host and anything else as the
        // zero word.
        r = runCode(vm, host, Revision::London, hex(std::string(c.number) + "40" + ret));
        ASSERT_EQ(r.status, StatusCode::Success);
        EXPECT_EQ(r.output[0] == 0xbb, c.known) << c.number;
    }
}

TEST(HostInstructions, ExtCodeAndBalance) {
    VM vm;
    TestHost host(vm);
    const Address other = test::addr(0xbb);
    // Five bytes of code at 0xbb, so EXTCODESIZE (0x3b) must report 5.
    host.setCode(other, hex("6001600201"));
    host.account(other).balance = uint256(77);
    host.account(kSelf).balance = uint256(5);
    const std::string ret = "60005260206000f3";
    auto r = runCode(vm, host, Revision::London, hex("60bb3b" + ret));
    EXPECT_EQ(r.output[31], 5);
    r = runCode(vm, host, Revision::London, hex("60bb31" + ret));
    EXPECT_EQ(r.output[31], 77);
    // SELFBALANCE (0x47) reads kSelf's balance, not 0xbb's.
    r = runCode(vm, host, Revision::London, hex("47" + ret));
    EXPECT_EQ(r.output[31], 5);
    // EXTCODECOPY of 8 bytes from offset 3: "0201" then zeros.
    r = runCode(vm, host, Revision::London, hex("600860036000" "60bb" "3c" "60086000f3"));
    // Bytes 3 and 4 of the code are copied, and the six bytes past its end are zero-filled.
    EXPECT_EQ(toHex(r.output), "0201000000000000");
    r = runCode(vm, host, Revision::London, hex("60bb3f" + ret));
    EXPECT_EQ(Hash::fromRight(r.output), crypto::keccak256(hex("6001600201")));
    // 0xee was never given an account, so its EXTCODEHASH is the zero word.
    r = runCode(vm, host, Revision::London, hex("60ee3f" + ret));
    EXPECT_TRUE(Hash::fromRight(r.output).isZero());
}

}  // namespace
}  // namespace orvex::evm
