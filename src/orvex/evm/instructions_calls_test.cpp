/*
 * Drives bytecode through runCode or vm.execute against a TestHost that records each nested
 * Message in host.calls, then checks forwarded gas, message fields, skipped calls, static-mode
 * failures, return data, refunds, creations and SELFDESTRUCT. Expected gas totals are sums of push
 * costs and the constants in instructions_calls.cpp, so a change to those constants must be
 * mirrored here. Most programs end with kRet so that the pushed call or create result can be read
 * from output[31]. Deep recursion runs on a thread with a large stack.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "orvex/evm/interpreter.hpp"
#include "support/test_host.hpp"

namespace orvex::evm {
namespace {

using test::addr;
using test::hex;
using test::kCaller;
using test::kSelf;
using test::runCode;
using test::TestHost;

// Stores the top stack word at memory 0 and returns those 32 bytes, so output[31] holds its low
// byte.
const std::string kRet = "60005260206000f3";
// The address whose low byte is 0xbb; callCode pushes 0xbb and toAddress keeps the low 20 bytes,
// so calls land here.
const Address kOther = addr(0xbb);

// CALL(gas, 0xbb, value, 0, 0, 0, 0)
std::string callCode(const std::string& gasPush, const std::string& valuePush, const char* op = "f1") {
    // Pushes run in reverse input order so that gas ends on top; an empty valuePush with op fa
    // gives the six-input STATICCALL form.
    return "6000600060006000" + valuePush + "60bb" + gasPush + op;
}

TEST(Calls, ValueCallChargesAndStipend) {
    VM vm;
    TestHost host(vm);
    // A balance of 10 covers the value 1, and kOther has no account, so the new-account charge
    // applies.
    host.account(kSelf).balance = uint256(10);
    const auto r = runCode(vm, host, Revision::London, hex(callCode("61ffff", "6001")), 200000);
    ASSERT_EQ(r.status, StatusCode::Success);
    ASSERT_EQ(host.calls.size(), 1u);
    const Message& m = host.calls[0];
    // The 0xffff request is under the 63/64 cap, which is about 160800 after the charges, so it is
    // passed as is, plus the 2300 stipend.
    EXPECT_EQ(m.gas, 0xffff + 2300);
    EXPECT_EQ(m.kind, CallKind::Call);
    EXPECT_EQ(m.depth, 1);
    EXPECT_EQ(m.sender, kSelf);
    EXPECT_EQ(m.recipient, kOther);
    EXPECT_EQ(m.codeAddress, kOther);
    EXPECT_EQ(m.value, uint256(1));
    // Pushes, warm cost, cold surcharge, value transfer, new account; the empty callee returns
    // the whole child gas, stipend included.
    EXPECT_EQ(200000 - r.gasLeft, 21 + 100 + 2500 + 9000 + 25000 - 2300);
}

TEST(Calls, ChildGasCaps) {
    VM vm;
    {
        TestHost host(vm);
        host.account(kOther).nonce = 1;
        // Requests an all-ones 256-bit word, which does not fit in 64 bits and so falls back to
        // the cap.
        const std::string maxGas = "7f" + std::string(64, 'f');
        runCode(vm, host, Revision::London, hex(callCode(maxGas, "6000")), 100000);
        ASSERT_EQ(host.calls.size(), 1u);
        // After the pushes, warm cost and cold surcharge, 97379 gas remains; 97379 / 64 = 1521, so
        // the child gets 95858.
        const std::int64_t left = 100000 - 21 - 100 - 2500;
        EXPECT_EQ(host.calls[0].gas, left - left / 64);
    }
    {
        // Before EIP-150 the request must be affordable in full.
        TestHost host(vm, Revision::Homestead);
        host.account(kOther).nonce = 1;
        // Requests 100000 when less than that is left, so the frame fails and no call is made.
        const auto r = runCode(vm, host, Revision::Homestead, hex(callCode("620186a0", "6000")), 100000);
        EXPECT_EQ(r.status, StatusCode::OutOfGas);
        EXPECT_TRUE(host.calls.empty());
        // 50000 is affordable; the same host is reused, and because the first run made no call,
        // this call sits at index 0.
        const auto ok = runCode(vm, host, Revision::Homestead, hex(callCode("61c350", "6000")), 100000);
        EXPECT_EQ(ok.status, StatusCode::Success);
        EXPECT_EQ(host.calls.at(0).gas, 50000);
    }
}

TEST(Calls, DepthAndBalanceChecksMakeNoCall) {
    VM vm;
    const std::string code = callCode("61ffff", "6001") + kRet;
    {
        TestHost host(vm);
        // A zero balance makes the value check fail; a warm kOther with nonce 1 avoids both the
        // cold surcharge and the new-account charge.
        host.account(kSelf).balance = uint256(0);
        host.account(kOther).nonce = 1;
        host.warmAccounts.insert(kOther);
        const auto r = runCode(vm, host, Revision::London, hex(code), 100000);
        EXPECT_TRUE(host.calls.empty());
        EXPECT_EQ(r.output[31], 0);
        // Only the warm access and the value cost stay charged.
        EXPECT_EQ(100000 - r.gasLeft, 21 + 100 + 9000 - 2300 + 15);
    }
    {
        TestHost host(vm);
        host.account(kSelf).balance = uint256(5);
        host.setCode(kSelf, hex(code));
        Message msg;
        msg.gas = 100000;
        // Depth 1024 is at the limit, so the CALL is skipped and pushes 0.
        msg.depth = 1024;
        msg.recipient = kSelf;
        msg.codeAddress = kSelf;
        const Bytes c = hex(code);
        const auto r = vm.execute(host, Revision::London, msg, c, nullptr);
        EXPECT_TRUE(host.calls.empty());
        EXPECT_EQ(r.output[31], 0);
    }
}

/// Runs `fn` on a thread with a `bytes` stack: 1024 nested frames need more than the default
/// stack in unoptimised sanitizer builds.
void runOnBigStack(std::size_t bytes, std::function<void()> fn) {
    // fn is passed to the thread entry by address; joining before returning keeps it alive for the
    // whole run.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    pthread_t thread;
    auto entry = [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, entry, &fn), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(Calls, RecursionStopsAtDepth1024) {
    // Gives the thread 512 MiB of stack.
    runOnBigStack(std::size_t{512} << 20, [] {
        VM vm;
        TestHost host(vm);
        // CALL(GAS, ADDRESS, 0, 0, 0, 0, 0), then store the result at slot 0 and stop.
        const auto r = runCode(vm, host, Revision::London,
                               hex("60006000600060006000305af1" "600055"), 1'000'000'000'000);
        // Success relies on the 10^12 gas surviving 1024 rounds of keeping 63/64: (63/64)^1024 is
        // about 10^-7, which leaves roughly 10^5 for the deepest frame.
        ASSERT_EQ(r.status, StatusCode::Success);
        // Frames at depths 0 through 1023 each make one call; the frame at depth 1024 is refused
        // on depth, so it adds no call.
        ASSERT_EQ(host.calls.size(), 1024u);
        EXPECT_EQ(host.calls.back().depth, 1024);
        // The deepest frame's CALL failed on depth; every frame above it succeeded.
        EXPECT_EQ(host.storageAt(kSelf, uint256(0)), uint256(1));
    });
}

/// Runs every nested frame at depth 0, as a careless caller might.
class FlatDepthHost : public TestHost {
public:
    using TestHost::TestHost;
    // Hiding the real depth makes each child look like a frame at its parent's depth, which lets
    // the test check that a nested frame at the same depth does not overwrite the parent's stack
    // or memory.
    CallResult call(const Message& msg) override {
        Message m = msg;
        m.depth = 0;
        return TestHost::call(m);
    }
};

TEST(Calls, NestedFrameAtSameDepthKeepsParentBuffers) {
    VM vm;
    FlatDepthHost host(vm);
    // The callee fills its stack and memory with other values.
    host.setCode(kOther, hex("60ff60005260ee60205260dd"));
    // Parent: 0x2a on the stack and at memory 0, CALL, POP, then return memory word 0 plus
    // the stack word.
    const auto r = runCode(vm, host, Revision::London,
                           hex("602a" "602a600052" "6000600060006000600060bb61fffff1" "50"
                               "600051" "01" "60005260206000f3"));
    ASSERT_EQ(r.status, StatusCode::Success);
    ASSERT_EQ(host.calls.size(), 1u);
    // 0x2a from memory plus 0x2a from the stack gives 0x54; any value the callee wrote into either
    // would change it.
    EXPECT_EQ(r.output[31], 0x54);
}

TEST(Calls, MessageFieldsPerKind) {
    VM vm;
    TestHost host(vm);
    host.account(kSelf).balance = uint256(100);
    host.account(kOther).nonce = 1;
    Message msg;
    msg.gas = 200000;
    msg.recipient = kSelf;
    msg.codeAddress = kSelf;
    msg.sender = kCaller;
    // A non-zero incoming value shows whether DELEGATECALL passes it on.
    msg.value = uint256(42);
    // CALLCODE value 3, DELEGATECALL, STATICCALL, all to 0xbb.
    const Bytes code = hex("6000600060006000" "6003" "60bb" "616161" "f2" "50"
                           "6000600060006000" "60bb" "616161" "f4" "50"
                           "6000600060006000" "60bb" "616161" "fa" "50");
    const auto r = vm.execute(host, Revision::London, msg, code, nullptr);
    ASSERT_EQ(r.status, StatusCode::Success);
    ASSERT_EQ(host.calls.size(), 3u);
    EXPECT_EQ(host.calls[0].kind, CallKind::CallCode);
    EXPECT_EQ(host.calls[0].recipient, kSelf);
    // CALLCODE runs as the caller: sender and recipient are both kSelf, while the code comes from
    // 0xbb.
    EXPECT_EQ(host.calls[0].sender, kSelf);
    EXPECT_EQ(host.calls[0].value, uint256(3));
    EXPECT_EQ(host.calls[0].codeAddress, addr(0xbb));
    EXPECT_EQ(host.calls[1].kind, CallKind::DelegateCall);
    EXPECT_EQ(host.calls[1].recipient, kSelf);
    // DELEGATECALL keeps the outer sender and value.
    EXPECT_EQ(host.calls[1].sender, kCaller);
    EXPECT_EQ(host.calls[1].value, uint256(42));
    // STATICCALL reaches the host as kind Call with isStatic set and no value.
    EXPECT_EQ(host.calls[2].kind, CallKind::Call);
    EXPECT_TRUE(host.calls[2].isStatic);
    EXPECT_EQ(host.calls[2].recipient, addr(0xbb));
    EXPECT_TRUE(host.calls[2].value.isZero());
}

TEST(Calls, StaticModeViolations) {
    const struct {
        const char* name;
        std::string code;
        StatusCode status;
    } cases[] = {
        {"sstore", "6001600055", StatusCode::StaticModeViolation},
        {"log0", "60006000a0", StatusCode::StaticModeViolation},
        {"create", "600060006000f0", StatusCode::StaticModeViolation},
        {"create2", "6000600060006000f5", StatusCode::StaticModeViolation},
        {"selfdestruct", "60bbff", StatusCode::StaticModeViolation},
        {"call with value", callCode("6000", "6001"), StatusCode::StaticModeViolation},
        {"call without value", callCode("6000", "6000"), StatusCode::Success},
        {"sload", "600054", StatusCode::Success},
    };
    VM vm;
    // Each case gets a fresh host and a static top frame; a balance of 10 means the value call
    // fails only because the frame is static.
    for (const auto& c : cases) {
        TestHost host(vm);
        host.account(kSelf).balance = uint256(10);
        Message msg;
        msg.gas = 100000;
        msg.isStatic = true;
        msg.recipient = kSelf;
        const Bytes code = hex(c.code);
        EXPECT_EQ(vm.execute(host, Revision::London, msg, code, nullptr).status, c.status) << c.name;
    }
    // STATICCALL into code that stores: the child fails, the caller sees 0.
    TestHost host(vm);
    host.setCode(kOther, hex("6001600055"));
    const auto r = runCode(vm, host, Revision::London, hex(callCode("61ffff", "", "fa") + kRet));
    EXPECT_EQ(r.output[31], 0);
    // The child's store does not take effect, and the caller's result is 0.
    EXPECT_TRUE(host.storageAt(kOther, uint256(0)).isZero());
}

TEST(Calls, ReturnDataBuffer) {
    VM vm;
    TestHost host(vm);
    host.setCode(kOther, hex("61abcd6000526002601ef3"));  // returns abcd
    // CALL with a 32-byte return area at 0x20; then return RETURNDATASIZE and the area.
    const std::string call = "6020602060006000600060bb61fffff1" "50";
    auto r = runCode(vm, host, Revision::London, hex(call + "3d600052" "60406000f3"));
    ASSERT_EQ(r.status, StatusCode::Success);
    // RETURNDATASIZE is the callee's 2 bytes, and the 32-byte area at 0x20 received those 2 bytes.
    EXPECT_EQ(r.output[31], 2);
    EXPECT_EQ(r.output[32], 0xab);
    EXPECT_EQ(r.output[33], 0xcd);
    // Bytes of the area past the returned data stay zero, because copying stops at the output
    // length.
    EXPECT_EQ(r.output[34], 0);
    // RETURNDATACOPY within bounds, then one byte past them.
    r = runCode(vm, host, Revision::London, hex(call + "600160016000" "3e" "60016000f3"));
    EXPECT_EQ(r.status, StatusCode::Success);
    // One byte from offset 1 of the two-byte buffer.
    EXPECT_EQ(toHex(r.output), "cd");
    r = runCode(vm, host, Revision::London, hex(call + "600260016000" "3e"));
    // Reading one byte beyond the two-byte buffer fails and consumes all gas.
    EXPECT_EQ(r.status, StatusCode::InvalidMemoryAccess);
    EXPECT_EQ(r.gasLeft, 0);
    r = runCode(vm, host, Revision::London, hex("600060016000" "3e"));
    // With no earlier call the buffer is empty, so even a zero-size copy from offset 1 fails,
    // while the same copy from offset 0 succeeds.
    EXPECT_EQ(r.status, StatusCode::InvalidMemoryAccess);
    r = runCode(vm, host, Revision::London, hex("600060006000" "3e"));
    EXPECT_EQ(r.status, StatusCode::Success);
}

TEST(Calls, RefundOnlyFromSuccessfulChildren) {
    VM vm;
    const struct {
        const char* childCode;
        std::int64_t refund;
    } cases[] = {{"6000600055", 4800}, {"600060005560006000fd", 0}, {"6000600055fe", 0}};
    for (const auto& c : cases) {
        TestHost host(vm);
        host.setCode(kOther, hex(c.childCode));
        host.account(kOther).storage[uint256(0)] = uint256(1);
        const auto r = runCode(vm, host, Revision::London, hex(callCode("62ffffff", "6000")));
        ASSERT_EQ(r.status, StatusCode::Success);
        EXPECT_EQ(r.gasRefund, c.refund) << c.childCode;
    }
}

TEST(Creates, MessagesAndResults) {
    VM vm;
    TestHost host(vm);
    host.account(kSelf).balance = uint256(10);
    // mstore 0x600a600c (no-op init code) ... init code "00" at byte 31; CREATE2 with salt 7.
    const std::string create2 = "6007" "6001" "601f" "6003" "f5";
    auto r = runCode(vm, host, Revision::London, hex(create2 + kRet), 100000);
    ASSERT_EQ(r.status, StatusCode::Success);
    ASSERT_EQ(host.calls.size(), 1u);
    const Message& m = host.calls[0];
    EXPECT_EQ(m.kind, CallKind::Create2);
    EXPECT_EQ(m.create2Salt, uint256(7));
    EXPECT_EQ(m.value, uint256(3));
    EXPECT_EQ(m.sender, kSelf);
    // The init code is one byte of memory.
    EXPECT_EQ(m.input.size(), 1u);
    // Pushes 12, CREATE2 32000 plus one word of hashing, one word of memory.
    const std::int64_t left = 100000 - 12 - 32000 - 6 - 3;
    // 67979 gas remains; 67979 / 64 = 1062, so the child gets 66917.
    EXPECT_EQ(m.gas, left - left / 64);
    // The pushed address is the one the test host hands out.
    EXPECT_EQ(Address::fromRight(r.output), host.nextCreateAddress);

    // A reverting init code: CREATE pushes 0 and its output becomes the return data.
    TestHost reverting(vm);
    // init code: PUSH1 0xee PUSH1 0 MSTORE8 PUSH1 1 PUSH1 0 REVERT, stored at memory 0.
    const std::string init = "60ee60005360016000fd";
    const std::string prog = "69" + init + "600052" "600a6016" "6000" "f0" "3d" "0160005260206000f3";
    r = runCode(vm, reverting, Revision::London, hex(prog), 100000);
    ASSERT_EQ(r.status, StatusCode::Success);
    EXPECT_EQ(r.output[31], 1);  // 0 (address) + 1 (RETURNDATASIZE)

    // Depth and balance failures make no call.
    TestHost poor(vm);
    // The poor host's kSelf has no balance for the value 1, so CREATE is skipped and pushes 0.
    r = runCode(vm, poor, Revision::London, hex("600060006001f0" + kRet), 100000);
    EXPECT_TRUE(poor.calls.empty());
    EXPECT_EQ(r.output[31], 0);
    // Three pushes, the 32000 base and kRet's 15 stay charged; no gas was forwarded.
    EXPECT_EQ(100000 - r.gasLeft, 9 + 32000 + 15);
}

TEST(SelfDestruct, GasAndRefund) {
    using R = Revision;
    // The "spurious zero balance" case shows a missing beneficiary costs nothing extra when no
    // balance moves, and "berlin cold existing" shows the 2600 applies even to an existing
    // account.
    const struct {
        const char* name;
        R rev;
        std::uint64_t balance;
        bool beneficiaryExists;
        std::int64_t gasUsed;
        std::int64_t refund;
    } cases[] = {
        {"frontier", R::Frontier, 1, false, 3, 24000},
        {"tangerine new account", R::TangerineWhistle, 0, false, 3 + 5000 + 25000, 24000},
        {"spurious zero balance", R::SpuriousDragon, 0, false, 3 + 5000, 24000},
        {"spurious new account", R::SpuriousDragon, 1, false, 3 + 5000 + 25000, 24000},
        {"berlin cold existing", R::Berlin, 1, true, 3 + 5000 + 2600, 24000},
        {"london no refund", R::London, 1, false, 3 + 5000 + 2600 + 25000, 0},
    };
    VM vm;
    // Each case runs on a fresh host at its own revision; the 3 in every total is the PUSH1.
    for (const auto& c : cases) {
        TestHost host(vm, c.rev);
        host.account(kSelf).balance = uint256(c.balance);
        if (c.beneficiaryExists)
            host.account(kOther).nonce = 1;
        const auto r = runCode(vm, host, c.rev, hex("60bbff"), 100000);
        ASSERT_EQ(r.status, StatusCode::Success) << c.name;
        EXPECT_EQ(100000 - r.gasLeft, c.gasUsed) << c.name;
        EXPECT_EQ(r.gasRefund, c.refund) << c.name;
        // The whole balance reaches kOther in every case, including a zero balance.
        EXPECT_EQ(host.account(kOther).balance, uint256(c.balance)) << c.name;
    }
}

}  // namespace
}  // namespace orvex::evm
