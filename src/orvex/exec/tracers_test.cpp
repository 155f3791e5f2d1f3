// The tracers against hand-computed answers: the struct logger's steps and gas on a known
// program, the call tree of a call that reverts with a reason, a creation and a self-destruct,
// the prestate of storage writes (plain and diff), and a replayed block's later transaction
// seeing the earlier ones.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "orvex/common/hex.hpp"
#include "orvex/evm/state_host.hpp"
#include "orvex/exec/trace_replay.hpp"
#include "orvex/exec/tracers.hpp"

namespace orvex::exec {
namespace {

namespace json = boost::json;

// Spaces only group opcodes for reading and are stripped before decoding; the result is unwrapped
// with value(), so the digits left must be valid, even-length hex.
Bytes hexCode(std::string_view s) {
    std::string digits;
    for (char c : s)
        if (c != ' ')
            digits.push_back(c);
    return fromHex(digits).value();
}

// Only the first and last bytes are set, the rest left as Address default-constructs them. The
// constants below use the first byte for a role (0xc0 for the deployed contracts) and the last to
// tell instances apart.
Address addr(std::uint8_t hi, std::uint8_t last) {
    Address a;
    a[0] = hi;
    a[19] = last;
    return a;
}

std::string hex20(const Address& a) {
    return hexData(a.view());
}

const Address kFrom = addr(0xf0, 1);
const Address kCoinbase = addr(0xcb, 1);
const Address kMain = addr(0xc0, 1);
const Address kReverter = addr(0xc0, 2);
const Address kKiller = addr(0xc0, 3);
const Address kStore = addr(0xc0, 4);
const Address kHeir = addr(0xee, 1);

/// ABI encoding of Error("no").
const std::string kErrorNo =
    "08c379a0"
    "0000000000000000000000000000000000000000000000000000000000000020"
    "0000000000000000000000000000000000000000000000000000000000000002"
    "6e6f000000000000000000000000000000000000000000000000000000000000";

// gtest builds a new fixture for each test, so every test starts from its own in-memory database
// and the accounts SetUp deploys.
class TracersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every fork through London is active from block 0, so the block-5 header runs under
        // London rules with a base fee, but before Shanghai.
        cfg_ = core::ChainConfig::parse(
                   R"({"chainId": 7, "homesteadBlock": 0, "eip150Block": 0, "eip155Block": 0,
                       "eip158Block": 0, "byzantiumBlock": 0, "constantinopleBlock": 0,
                       "petersburgBlock": 0, "istanbulBlock": 0, "berlinBlock": 0,
                       "londonBlock": 0})")
                   .value();
        header_.number = 5;
        header_.time = 1000;
        header_.gasLimit = 30'000'000;
        header_.coinbase = kCoinbase;
        header_.baseFee = uint256{1'000'000'000};
        db_ = std::make_shared<state::Database>();
        st_ = state::StateDB::open(db_, state::kEmptyRoot).value();
        // The sender gets 1e18 wei, well above what the replay test's two transactions can cost at
        // 100000 gas and 2 gwei each.
        st_->setBalance(kFrom, uint256{1'000'000'000'000'000'000ULL});
        // The nonzero balance makes the heir an existing account, so the killer's SELFDESTRUCT
        // pays 5000 plus 2600 for the cold address and no new-account charge.
        st_->setBalance(kHeir, uint256{1});
        // Reverter: CODECOPY the 100-byte Error("no") after the code, REVERT with it.
        deploy(kReverter, hexCode("6064 600c 6000 39 6064 6000 fd" + kErrorNo));
        // Killer: SELFDESTRUCT to the heir.
        deploy(kKiller, concat({hexCode("73"), kHeir.view(), hexCode("ff")}));
        // These 5 wei become the "0x5" value of the SELFDESTRUCT frame in the call tracer test.
        st_->setBalance(kKiller, uint256{5});
        // Main: LOG1(topic 1), CALL the reverter, CREATE a one-byte contract, CALL the killer.
        const Bytes callReverter = concat(
            {hexCode("6000 6000 6000 6000 6000 73"), kReverter.view(), hexCode("61c350 f1 50")});
        const Bytes callKiller = concat(
            {hexCode("6000 6000 6000 6000 6000 73"), kKiller.view(), hexCode("61c350 f1 50")});
        // The PUSH5 word holds init code 6001 6000 f3. MSTORE at 0 leaves those 5 bytes at memory
        // offsets 27 to 31, so CREATE gets size 5, offset 0x1b (27) and value 0.
        deploy(kMain, concat({hexCode("6001 6000 6000 a1"), callReverter,
                              hexCode("64 6001 6000 f3 6000 52 6005 601b 6000 f0 50"),
                              callKiller, hexCode("00")}));
        // Store: slot 1 := 7, read slot 2.
        deploy(kStore, hexCode("6007 6001 55 6002 54 50 00"));
        st_->setState(kStore, uint256{1}, uint256{3});
        st_->setState(kStore, uint256{2}, uint256{9});
        // Setup state is finalised before any trace runs, so the traced calls see the code,
        // balances and slots as their starting state.
        st_->finalise(true);
    }

    void deploy(const Address& a, Bytes code) {
        // Nonce 1 is what the prestate test expects for the store, and it is the nonce
        // createAddress(kMain, 1) uses for Main's CREATE.
        st_->setNonce(a, 1);
        st_->setCode(a, std::move(code));
    }

    static Bytes concat(std::initializer_list<BytesView> parts) {
        Bytes out;
        for (auto p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    // The call carries only from, to and gas, so it runs at gas price 0 and moves no value.
    // EXPECT_TRUE is non-fatal, so the tracer's result is still parsed after a failed call.
    json::value traceCallTo(const Address& to, TxTracer& tracer, std::uint64_t gas = 200'000) {
        TracedCall call;
        call.from = kFrom;
        call.to = to;
        call.gas = gas;
        const auto st = traceCall(*st_, cfg_, header_, call, tracer);
        EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message);
        return json::parse(tracer.result());
    }

    core::ChainConfig cfg_;
    core::Header header_;
    std::shared_ptr<state::Database> db_;
    std::unique_ptr<state::StateDB> st_;
};

TEST_F(TracersTest, StructLoggerStepsAndGasOfAKnownProgram) {
    const Address prog = addr(0xc0, 9);
    // Step pcs come from opcode widths: PUSH1 at 0, 2 and 5 takes two bytes, ADD at 4, SSTORE at 7
    // and STOP at 8 one each.
    deploy(prog, hexCode("6002 6003 01 6000 55 00"));  // 2 + 3, stored in slot 0
    st_->finalise(true);
    StructLogger logger({}, {});
    // 100000 gas less 21000 intrinsic: 79000 for the code. SSTORE of a cold, empty slot costs
    // 20000 + 2100.
    const json::value r = traceCallTo(prog, logger, 100'000);
    struct Want {
        std::uint64_t pc;
        const char* op;
        std::int64_t gas, cost;
        std::size_t stack;
    };
    // Gas before each step falls by the previous cost: 79000, then three 3-gas steps to 78991,
    // PUSH1 to 78988, then SSTORE's 22100 leaves 56888.
    const Want want[] = {{0, "PUSH1", 79000, 3, 0},  {2, "PUSH1", 78997, 3, 1},
                         {4, "ADD", 78994, 3, 2},    {5, "PUSH1", 78991, 3, 1},
                         {7, "SSTORE", 78988, 22100, 2}, {8, "STOP", 56888, 0, 0}};
    const auto& logs = r.at("structLogs").as_array();
    ASSERT_EQ(logs.size(), std::size(want));
    for (std::size_t i = 0; i < logs.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& s = logs[i].as_object();
        EXPECT_EQ(s.at("pc").as_int64(), static_cast<std::int64_t>(want[i].pc));
        EXPECT_EQ(s.at("op").as_string(), want[i].op);
        EXPECT_EQ(s.at("gas").as_int64(), want[i].gas);
        EXPECT_EQ(s.at("gasCost").as_int64(), want[i].cost);
        EXPECT_EQ(s.at("depth").as_int64(), 1);
        EXPECT_EQ(s.at("stack").as_array().size(), want[i].stack);
    }
    EXPECT_EQ(logs[2].at("stack"), json::parse(R"(["0x2","0x3"])"));
    EXPECT_EQ(logs[4].at("storage"),
              json::parse(R"({"0000000000000000000000000000000000000000000000000000000000000000":
                              "0000000000000000000000000000000000000000000000000000000000000005"})"));
    EXPECT_FALSE(logs[0].as_object().contains("storage"));
    // Reported gas is gas used: 100000 given minus 56888 left is 43112, the 21000 intrinsic plus
    // 22112 of execution.
    EXPECT_EQ(r.at("gas").as_int64(), 100000 - 56888);
    EXPECT_EQ(r.at("failed").as_bool(), false);
    EXPECT_EQ(r.at("returnValue").as_string(), "");
}

TEST_F(TracersTest, StructLoggerStopsAtTheStepBound) {
    TraceLimits limits;
    // The store program runs 7 steps, so a bound of 3 stops the log early, yet traceCall itself
    // still succeeds and the cause is only reported through stopReason.
    limits.maxSteps = 3;
    StructLogger logger(limits, {});
    TracedCall call;
    call.from = kFrom;
    call.to = kStore;
    call.gas = 100'000;
    ASSERT_TRUE(traceCall(*st_, cfg_, header_, call, logger).has_value());
    ASSERT_TRUE(logger.stopReason().has_value());
    EXPECT_EQ(*logger.stopReason(), "trace stopped: more than 3 steps");
}

// A traced call starts from the access list block execution gives a transaction: before
// Shanghai the coinbase is cold, the called contract warm.
TEST_F(TracersTest, TracedCallChargesTheCoinbaseCold) {
    const Address prog = addr(0xc0, 10);
    // The steps are COINBASE, BALANCE, POP, ADDRESS, BALANCE, POP, STOP, so the two BALANCE steps
    // are indexes 1 and 4.
    deploy(prog, hexCode("41 31 50 30 31 50 00"));  // BALANCE(COINBASE), BALANCE(ADDRESS)
    st_->finalise(true);
    StructLogger logger({}, {});
    const json::value r = traceCallTo(prog, logger, 100'000);
    const auto& logs = r.at("structLogs").as_array();
    ASSERT_EQ(logs.size(), 7u);
    EXPECT_EQ(logs[1].at("op").as_string(), "BALANCE");
    EXPECT_EQ(logs[1].at("gasCost").as_int64(), 2600);
    EXPECT_EQ(logs[4].at("gasCost").as_int64(), 100);
    // 23708 in all: the intrinsic 21000, 2 for each of the four base-cost opcodes, 2600 for the
    // cold coinbase and 100 for the warm callee.
    EXPECT_EQ(r.at("gas").as_int64(), 21000 + 2 + 2600 + 2 + 2 + 100 + 2);
}

TEST_F(TracersTest, CallTracerShowsRevertCreateAndSelfDestruct) {
    CallTracer tracer({}, CallTracerConfig{.onlyTopCall = false, .withLog = true});
    const json::value r = traceCallTo(kMain, tracer);
    const auto& root = r.as_object();
    EXPECT_EQ(root.at("type").as_string(), "CALL");
    EXPECT_EQ(root.at("from").as_string(), hex20(kFrom));
    EXPECT_EQ(root.at("to").as_string(), hex20(kMain));
    // 0x30d40 is the 200000 default gas of traceCallTo, shown whole for the top call.
    EXPECT_EQ(root.at("gas").as_string(), "0x30d40");
    EXPECT_FALSE(root.contains("error"));
    // withLog attaches Main's LOG1 to the top frame: topic 1, empty data, position 0.
    EXPECT_EQ(root.at("logs"),
              json::parse(R"([{"address":")" + hex20(kMain) +
                          R"(","topics":["0x0000000000000000000000000000000000000000000000000000000000000001"],"data":"0x","position":"0x0"}])"));
    const auto& calls = root.at("calls").as_array();
    ASSERT_EQ(calls.size(), 3u);

    // The reverter: 9 gas of pushes, CODECOPY of 100 bytes (3 + 4 words copied + 4 words of
    // memory = 27), two pushes, REVERT: 42.
    const auto& rev = calls[0].as_object();
    EXPECT_EQ(rev.at("type").as_string(), "CALL");
    EXPECT_EQ(rev.at("from").as_string(), hex20(kMain));
    EXPECT_EQ(rev.at("to").as_string(), hex20(kReverter));
    EXPECT_EQ(rev.at("gas").as_string(), "0xc350");
    // 0x2a is 42. The reverter's CODECOPY offset 0x0c is 12, the length of its own code, so the
    // 100 bytes copied are exactly the appended Error("no").
    EXPECT_EQ(rev.at("gasUsed").as_string(), "0x2a");
    EXPECT_EQ(rev.at("output").as_string(), "0x" + kErrorNo);
    EXPECT_EQ(rev.at("error").as_string(), "execution reverted");
    EXPECT_EQ(rev.at("revertReason").as_string(), "no");

    // The creation: init code 60016000f3 (PUSH1, PUSH1, RETURN with one word of memory: 9)
    // and 200 gas for the one deposited byte.
    const auto& cr = calls[1].as_object();
    EXPECT_EQ(cr.at("type").as_string(), "CREATE");
    EXPECT_EQ(cr.at("to").as_string(), hex20(evm::StateHost::createAddress(kMain, 1)));
    EXPECT_EQ(cr.at("input").as_string(), "0x60016000f3");
    EXPECT_EQ(cr.at("output").as_string(), "0x00");
    // 0xd1 is 209: 9 for the init code plus 200 for the one deposited byte. That byte is 0x00
    // because RETURN reads memory nothing has written.
    EXPECT_EQ(cr.at("gasUsed").as_string(), "0xd1");

    // The killer: PUSH20, SELFDESTRUCT (5000) to a cold, existing heir (2600).
    const auto& kill = calls[2].as_object();
    EXPECT_EQ(kill.at("to").as_string(), hex20(kKiller));
    // 0x1db3 is 7603: 3 for PUSH20, 5000 for SELFDESTRUCT and 2600 for the cold heir.
    EXPECT_EQ(kill.at("gasUsed").as_string(), "0x1db3");
    EXPECT_EQ(kill.at("calls"),
              json::parse(R"([{"type":"SELFDESTRUCT","from":")" + hex20(kKiller) + R"(","to":")" +
                          hex20(kHeir) +
                          R"(","value":"0x5","gas":"0x0","gasUsed":"0x0","input":"0x"}])"));
}

TEST_F(TracersTest, PrestateTracerListsTouchedAccounts) {
    PrestateTracer plain({}, {});
    const json::value pre = traceCallTo(kStore, plain);
    const auto& store = pre.at(hex20(kStore)).as_object();
    EXPECT_EQ(store.at("nonce").as_int64(), 1);
    EXPECT_EQ(store.at("code").as_string(), "0x60076001556002545000");
    // Both slots show, the written slot 1 and the read-only slot 2, each with its value before the
    // call.
    EXPECT_EQ(store.at("storage").as_object().size(), 2u);
    EXPECT_EQ(store.at("storage").at(
                  "0x0000000000000000000000000000000000000000000000000000000000000001"),
              "0x0000000000000000000000000000000000000000000000000000000000000003");
    EXPECT_TRUE(pre.as_object().contains(hex20(kFrom)));
    // The sender and the coinbase appear as well, though the store's code never touches them.
    EXPECT_TRUE(pre.as_object().contains(hex20(kCoinbase)));
}

TEST_F(TracersTest, PrestateTracerDiffKeepsOnlyChanges) {
    PrestateTracer diff({}, PrestateTracerConfig{.diffMode = true});
    const json::value r = traceCallTo(kStore, diff);
    // Only the written slot changed; the sender pays nothing at gas price 0.
    EXPECT_EQ(r.at("pre").as_object().size(), 1u);
    EXPECT_EQ(r.at("pre").at(hex20(kStore)).at("storage"),
              json::parse(R"({"0x0000000000000000000000000000000000000000000000000000000000000001":
                              "0x0000000000000000000000000000000000000000000000000000000000000003"})"));
    // Post lists only the new value of slot 1. The read of slot 2 changes nothing, so it appears
    // in neither pre nor post.
    EXPECT_EQ(r.at("post"),
              json::parse(R"({")" + hex20(kStore) + R"(":{"storage":{"0x0000000000000000000000000000000000000000000000000000000000000001":"0x0000000000000000000000000000000000000000000000000000000000000007"}}})"));
}

TEST_F(TracersTest, ReplayedTransactionSeesTheEarlierOnes) {
    // Two transactions to the store; the second, traced, finds slot 1 already 7.
    std::vector<ReplayTx> txs(2);
    for (std::uint64_t i = 0; i < 2; ++i) {
        core::Message& m = txs[i].msg;
        m.from = kFrom;
        m.to = kStore;
        m.nonce = i;
        m.gasLimit = 100'000;
        // 2 gwei is above the header's 1 gwei base fee, so both transactions are valid. Nonces 0
        // and 1 let them run in order from the same sender.
        m.gasPrice = m.gasFeeCap = m.gasTipCap = uint256{2'000'000'000};
        // The first hash byte is set from the index so the two transactions carry different
        // hashes.
        txs[i].info.hash[0] = static_cast<std::uint8_t>(i + 1);
        txs[i].info.index = static_cast<std::uint32_t>(i);
    }
    PrestateTracer tracer({}, {});
    const auto st = replayTransactions(*st_, cfg_, header_, txs, [&](std::size_t i) {
        // The callback chooses a tracer per transaction index: only index 1 is traced, and nullptr
        // lets transaction 0 run untraced but still change state.
        return i == 1 ? static_cast<TxTracer*>(&tracer) : nullptr;
    });
    ASSERT_TRUE(st.has_value()) << st.error().message;
    const json::value r = json::parse(tracer.result());
    EXPECT_EQ(r.at(hex20(kStore)).at("storage").at(
                  "0x0000000000000000000000000000000000000000000000000000000000000001"),
              "0x0000000000000000000000000000000000000000000000000000000000000007");
    // Transaction 0 has already raised the sender's nonce from 0 to 1 by the time the traced
    // transaction starts.
    EXPECT_EQ(r.at(hex20(kFrom)).at("nonce").as_int64(), 1);
}

TEST(RevertReason, DecodesOnlyErrorString) {
    EXPECT_EQ(decodeRevertReason(fromHex(kErrorNo).value()), "no");
    // The selector alone has no offset, length or string to read, so nothing is decoded.
    EXPECT_FALSE(decodeRevertReason(fromHex("08c379a0").value()).has_value());
    // An offset pointing past the data.
    std::string bad = kErrorNo;
    // Hex chars 8 to 71 are the offset word after the 4-byte selector; setting it to 0xff points
    // past the 100-byte payload.
    bad.replace(8, 64, std::string(62, '0') + "ff");
    EXPECT_FALSE(decodeRevertReason(fromHex(bad).value()).has_value());
}

}  // namespace
}  // namespace orvex::exec
