/*
 * Tests the state-reading JSON-RPC methods end to end: a fixture writes a genesis with a funded
 * account and five small contracts, builds a fresh app and gateway for each test, registers the
 * methods on a dispatcher, and compares each whole JSON answer as text. Each case goes through
 * dispatchMethod and appendRpcResponse exactly as a served request would, so error codes, messages
 * and escaping are checked along with results. Later tests admit transactions through CheckTx or
 * finalize and commit blocks first, so pending nonces, the txpool views and fee history have
 * something to report.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvex/app/app.hpp"
#include "support/test_env.hpp"
#include "support/test_tx.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"
#include "orvex/crypto/eip55.hpp"
#include "orvex/rpc/gateway.hpp"

namespace orvex::rpc {
namespace {

// A contract whose code returns slot 0 (0x2a), and one that reverts with Error("nope").
constexpr const char* kStore = "0xc000000000000000000000000000000000000001";
constexpr const char* kReverter = "0xc000000000000000000000000000000000000002";
// A contract that reads memory at 4 GiB: only an unbounded gas allowance pays for that.
constexpr const char* kMemHog = "0xc000000000000000000000000000000000000003";
// A contract that writes 1 to slot 0 and returns what the slot then holds.
constexpr const char* kWriter = "0xc000000000000000000000000000000000000004";
// A contract that hashes 32 KiB of memory in an endless loop: about half a second of work
// before its gas runs out.
constexpr const char* kSpinner = "0xc000000000000000000000000000000000000005";
// Revert data returned by kReverter; writeGenesis splices it into that contract's code, and the
// revert cases expect it back unchanged in the error's "data" member.
constexpr const char* kReason =
    "0x08c379a0"
    "0000000000000000000000000000000000000000000000000000000000000020"
    "0000000000000000000000000000000000000000000000000000000000000004"
    "6e6f706500000000000000000000000000000000000000000000000000000000";
// One 32-byte word holding 0x2a: "0x", 62 zeros, then "2a", which is 66 characters, the form
// eth_call and eth_getStorageAt return.
const std::string kWord2a = "0x" + std::string(62, '0') + "2a";

std::string writeGenesis() {
    // Test address 1 gets 1e21 wei and nonce 7, which the nonce tests count from; kStore gets
    // balance 5 and slot 0 set to 0x2a. The reason is appended without its "0x" (substr(2))
    // because it continues a hex string already prefixed. The 9 passed last is the value
    // eth_chainId and net_version report in these tests.
    return app::testing::writeLondonGenesis(
        "state-methods",
        "\"" + hexData(app::testing::testAddress(1)) +
            R"(": {"balance": "1000000000000000000000", "nonce": "7"}, ")" + kStore +
            R"(": {"balance": "5", "code": "0x60005460005260206000f3", "storage": {"0x00": "0x2a"}}, ")" +
            kReverter + R"(": {"balance": "0", "code": "0x6064600c60003960646000fd)" +
            std::string(kReason).substr(2) + R"("}, ")" + kMemHog +
            R"(": {"balance": "0", "code": "0x63ffffffe051"}, ")" + kWriter +
            R"(": {"balance": "0", "code": "0x600160005560005460005260206000f3"}, ")" +
            kSpinner + R"(": {"balance": "0", "code": "0x5b61800060002050600056"})",
        9);
}

// One request and the exact text its answer must equal; params are raw JSON values, so strings
// carry their own quotes.
struct Case {
    const char* method;
    std::vector<std::string> params;
    std::string want;  // the whole answer
};

class StateMethods : public ::testing::Test {
  protected:
    // The genesis file is written once for the suite and its path is kept in a static, because
    // env_ reads it when each fixture is constructed, which is before SetUp.
    static void SetUpTestSuite() { genesis_ = new std::string(writeGenesis()); }
    static void TearDownTestSuite() {
        // Deletes the file before freeing the path string that names it; the reverse order would
        // read freed memory.
        std::filesystem::remove(*genesis_);
        delete genesis_;
    }
    void SetUp() override {
        // Log output from creating the app is captured so it stays out of the test output.
        ScopedLogCapture quiet;
        // Each test gets its own app, so blocks, mempool entries and state changes from one test
        // never reach another.
        app_ = app::OrvexApp::NewOrvexApp();
        (void)app_->executor();
        // The gateway holds a reference to the app; its other members are left null or empty, and
        // no shown test here needs them.
        gw_ = std::make_unique<Gateway>(Gateway{*app_, nullptr, "", "", {}, nullptr});
        // Only the state methods are registered here; TxPool adds the chain methods itself for
        // eth_getTransactionByHash.
        registerStateMethods(d_, *gw_);
    }

    /// The whole answer of one request with id 1; each parameter is raw JSON.
    std::string call(std::string_view method, std::vector<std::string> params = {}) {
        // RpcParams takes views, so they point into params, which stays alive until the dispatch
        // returns.
        std::vector<std::string_view> raw(params.begin(), params.end());
        RpcCallContext ctx;
        JsonWriter w;
        // The id "1" is why result() and error() end every expected answer with "id":1.
        appendRpcResponse(w, d_.dispatchMethod(method, RpcParams(raw), "1", ctx));
        return w.take();
    }
    static std::string result(std::string_view json) {
        // Builds a success answer around a raw JSON result; strings must already be quoted, for
        // example with q().
        return R"({"jsonrpc":"2.0","result":)" + std::string(json) + R"(,"id":1})";
    }
    // Builds an error answer; -32000 is the default code, and argument errors pass -32602 instead.
    static std::string error(std::string_view message, std::int64_t code = -32000) {
        return R"({"jsonrpc":"2.0","error":{"code":)" + std::to_string(code) +
               R"(,"message":")" + std::string(message) + R"("},"id":1})";
    }
    // The params are joined with spaces only to label a failing case in the test output.
    void expectAll(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            std::string params;
            for (const auto& p : c.params)
                params += p + " ";
            EXPECT_EQ(call(c.method, c.params), c.want) << c.method << " " << params;
        }
    }
    static std::string q(std::string_view s) { return "\"" + std::string(s) + "\""; }

    // The app constructed in SetUp reads these variables, and this member is built before SetUp
    // runs, so they are already in place then; the ScopedEnv name suggests they are undone when
    // the fixture ends.
    app::testing::ScopedEnv env_{{{"ORVEX_GENESIS", *genesis_},
                                  {"ORVEX_PBS_REQUIRED", "false"},
                                  {"ORVEX_QC_ENFORCE", "false"}}};
    std::unique_ptr<app::OrvexApp> app_;
    std::unique_ptr<Gateway> gw_;
    RpcDispatcher d_;
    // Owned by the suite: created in SetUpTestSuite and freed in TearDownTestSuite.
    static std::string* genesis_;
};
std::string* StateMethods::genesis_ = nullptr;

TEST_F(StateMethods, FixedAnswersAndFacts) {
    const std::string zero = "0x" + std::string(40, '0');
    // Fixed answers, plus argument checks that fail before any state is read; 0x3b9aca00 is
    // 1,000,000,000 wei. "missing params" and "missing param" are distinct messages and both are
    // pinned.
    const std::vector<Case> cases = {
        {"eth_chainId", {}, result(q("0x9"))},
        {"net_version", {}, result(q("9"))},
        {"web3_clientVersion", {}, result(q("orvex-abci/0.3"))},
        {"eth_protocolVersion", {}, result(q("0x1"))},
        {"eth_syncing", {}, result("false")},
        {"eth_mining", {}, result("false")},
        {"eth_hashrate", {}, result(q("0x0"))},
        {"eth_blobBaseFee", {}, result(q("0x0"))},
        {"eth_maxPriorityFeePerGas", {}, result(q("0x3b9aca00"))},
        {"eth_gasPrice", {}, result(q("0x3b9aca00"))},
        {"eth_coinbase", {}, result(q(zero))},
        {"txpool_status", {}, result(R"({"pending":"0x0","queued":"0x0"})")},
        {"txpool_content", {}, result(R"({"pending":{},"queued":{}})")},
        {"txpool_inspect", {}, result(R"({"pending":{},"queued":{}})")},
        {"txpool_contentFrom", {q(kStore)}, result(R"({"pending":{},"queued":{}})")},
        {"debug_getRawReceipts", {}, error("method_not_supported")},
        {"debug_traceTransaction", {}, error("method_not_supported")},
        {"eth_subscribe", {q("newHeads")}, error("method_not_supported")},
        {"eth_unsubscribe", {}, error("method_not_supported")},
        {"eth_estimateGas", {}, error("missing params")},
        {"eth_estimateGas", {"[]"},
         error("invalid argument 0: cannot read a array as call object", -32602)},
        {"eth_estimateGas", {q("0x1")},
         error("invalid argument 0: cannot read a string as call object", -32602)},
        {"eth_sendRawTransaction", {}, error("missing param")},
    };
    expectAll(cases);

    // Waiting methods run on the blocking pool.
    for (const char* m : {"eth_call", "eth_getProof", "eth_sendRawTransaction", "eth_gasPrice",
                          "eth_feeHistory", "eth_estimateGas", "eth_getBalance",
                          "eth_getTransactionCount", "eth_getCode", "eth_getStorageAt"}) {
        // ASSERT here stops the loop before the next line dereferences a null entry.
        ASSERT_NE(d_.find(m), nullptr) << m;
        EXPECT_TRUE(d_.find(m)->options.blocking) << m;
    }
    // A method answered from fixed data is not marked blocking, in contrast to the ten above.
    EXPECT_FALSE(d_.find("eth_chainId")->options.blocking);
    // Only the start of the message is pinned: "bad tx encoding: " must begin right after the
    // error prefix, whatever detail follows it.
    EXPECT_EQ(call("eth_sendRawTransaction", {q("0x05")}).find("bad tx encoding: "),
              std::string(R"({"jsonrpc":"2.0","error":{"code":-32000,"message":")").size());
}

TEST(StateMethodsNoChain, ChainIdStandsInBeforeTheExecutor) {
    // The genesis path points at no file, so the app is created without chain data.
    app::testing::ScopedEnv env(app::testing::Vars{{"ORVEX_GENESIS", "/nonexistent/genesis.json"}});
    std::unique_ptr<app::OrvexApp> a;
    {
        ScopedLogCapture quiet;
        a = app::OrvexApp::NewOrvexApp();
    }
    Gateway g{*a, nullptr, "", "", {}, nullptr};
    RpcDispatcher d;
    registerStateMethods(d, g);
    RpcCallContext ctx;
    // Without a readable genesis the chain id is 0x2581, which is 9601 in decimal, the same value
    // net_version gives.
    EXPECT_EQ(d.dispatchMethod("eth_chainId", {}, "1", ctx).result, "\"0x2581\"");
    EXPECT_EQ(d.dispatchMethod("net_version", {}, "1", ctx).result, "\"9601\"");
    // Without state every read answers its zero value rather than fail.
    const std::string_view addr[] = {"\"0x0000000000000000000000000000000000000001\""};
    {
        // The reads below log while answering, so the log is captured around them.
        ScopedLogCapture quiet;
        EXPECT_EQ(d.dispatchMethod("eth_getBalance", RpcParams(addr), "1", ctx).result, "\"0x0\"");
        EXPECT_EQ(d.dispatchMethod("eth_getCode", RpcParams(addr), "1", ctx).result, "\"0x\"");
    }
}

TEST_F(StateMethods, AccountState) {
    // A block number past the head (0x1234) is "header not found", while an unknown address reads
    // as balance 0 and empty code. The address check counts hex digits: "0x01" has 2, and 40 are
    // needed.
    const std::vector<Case> cases = {
        {"eth_getBalance", {}, error("missing param")},
        {"eth_getBalance", {q(kStore), q("0x0")}, result(q("0x5"))},
        {"eth_getBalance", {q(kStore), q("0x1234")}, error("header not found")},
        {"eth_getBalance", {q("0xc0000000000000000000000000000000000000ff")}, result(q("0x0"))},
        {"eth_getTransactionCount", {}, error("missing param")},
        {"eth_getTransactionCount", {q(hexData(app::testing::testAddress(1))), q("pending")},
         result(q("0x7"))},
        {"eth_getCode", {}, error("missing param")},
        {"eth_getCode", {q(kStore)}, result(q("0x60005460005260206000f3"))},
        {"eth_getCode", {q("0xc0000000000000000000000000000000000000ff")}, result(q("0x"))},
        {"eth_getCode", {q("0x01")},
         error("invalid argument 0: hex string has length 2, want 40 for address", -32602)},
        {"eth_getStorageAt", {q(kStore)}, error("missing param")},
        {"eth_getStorageAt", {q(kStore), q("0x0")}, result(q(kWord2a))},
        {"eth_getStorageAt", {q(kStore), q("0x1"), q("latest")},
         result(q("0x" + std::string(64, '0')))},
    };
    expectAll(cases);
}

// A wallet sending several transactions in a row numbers them from the "pending" count.
TEST_F(StateMethods, PendingNonceCountsAdmittedTransactions) {
    // The committed nonce is 7; admitting nonces 7 and 8 makes "pending" 7 + 2 = 9, while "latest"
    // and an omitted tag still read the committed 7.
    const std::string from = q(hexData(app::testing::testAddress(1)));
    for (std::uint64_t nonce : {7u, 8u})
        ASSERT_EQ(app_->CheckTx({app::testing::signedTx(1, nonce, core::TxType::DynamicFee, 9).encode(),
                                 abci::CheckTxType::New})
                      ->code,
                  0u);
    expectAll({
        {"eth_getTransactionCount", {from, q("pending")}, result(q("0x9"))},
        {"eth_getTransactionCount", {from, q("latest")}, result(q("0x7"))},
        {"eth_getTransactionCount", {from}, result(q("0x7"))},
    });
}

TEST_F(StateMethods, Calls) {
    const std::string to = q(kStore);
    // Wraps members in braces to form a call object.
    auto arg = [](std::string members) { return "{" + members + "}"; };
    const std::string toStore = R"("to":")" + std::string(kStore) + "\"";
    // Hex checks run before any execution and name the bad field. A gas value may be hex, with an
    // upper-case "0X" accepted, or decimal, with hex limited to 64 bits. Null members count as
    // absent, and block tags ignore case.
    const std::vector<Case> cases = {
        {"eth_call", {}, error("missing param")},
        {"eth_call", {arg(R"("data":"0x00")")}, error("missing to")},
        {"eth_call", {q("not an object")}, error("invalid argument 0: cannot read a string as call object", -32602)},
        {"eth_call", {arg(toStore + R"(,"data":"0x1")")}, error("invalid argument 0: data: hex string of odd length", -32602)},
        {"eth_call", {arg(toStore + R"(,"data":"00")")}, error("invalid argument 0: data: hex string without 0x prefix", -32602)},
        {"eth_call", {arg(toStore + R"(,"input":"0xzz")")}, error("invalid argument 0: input: invalid hex string", -32602)},
        {"eth_call", {arg(toStore + R"(,"gas":"0x")")},
         error("invalid argument 0: gas: hex string \\\"0x\\\" has no digits", -32602)},
        {"eth_call", {arg(toStore + R"(,"gas":"12a")")}, error("invalid argument 0: gas: want a hex or a decimal number", -32602)},
        {"eth_call", {arg(toStore + R"(,"gas":"0x10000000000000000")")},
         error("invalid argument 0: gas: hex number larger than 64 bits", -32602)},
        {"eth_call", {arg(toStore)}, result(q(kWord2a))},
        {"eth_call", {arg(toStore + R"(,"gas":"100000","data":"0x")")}, result(q(kWord2a))},
        {"eth_call", {arg(toStore + R"(,"gas":"0X186a0","input":"0x01")")}, result(q(kWord2a))},
        {"eth_call", {arg(toStore + R"(,"gas":7,"from":1)")}, error("invalid argument 0: from: not a string", -32602)},
        {"eth_call", {arg(toStore + R"(,"gas":null,"from":null)")}, result(q(kWord2a))},
        {"eth_call", {arg(toStore), q("LaTeSt")}, result(q(kWord2a))},
        {"eth_call", {arg(toStore), q("pending")}, result(q(kWord2a))},
        {"eth_call", {arg(toStore), "12"},
         error("invalid argument 1: block selector must be a number, a tag or an object",
               -32602)},
        {"eth_call", {arg(toStore), q("0x5")}, error("header not found")},
        // An ordinary call: it may write and move value, and nothing of it is kept.
        {"eth_call", {arg(R"("to":")" + std::string(kWriter) + "\"")},
         result(q("0x" + std::string(63, '0') + "1"))},
        {"eth_getStorageAt", {q(kWriter), q("0x0")}, result(q("0x" + std::string(64, '0')))},
        {"eth_call",
         {arg(toStore + R"(,"value":"0x10","from":")" +
              hexData(app::testing::testAddress(1)) + "\"")},
         result(q(kWord2a))},
        {"eth_getBalance", {to}, result(q("0x5"))},
        {"eth_call", {arg(toStore + R"(,"value":"0x10")")},
         error("insufficient funds for transfer")},
        {"eth_call", {arg(toStore + R"(,"value":"16")")},
         error("invalid argument 0: value: hex string without 0x prefix", -32602)},
        {"eth_call",
         {arg(R"("to":")" + std::string(kMemHog) + R"(","gas":"0xffffffffffffffff")")},
         error("out of gas")},
        // Out of gas leaves no data: a plain error.
        {"eth_call", {arg(toStore + R"(,"gas":"10")")}, error("out of gas")},
        // A revert with a reason carries it in "data" under code 3.
        {"eth_call",
         {arg(R"("to":")" + std::string(kReverter) + "\"")},
         R"({"jsonrpc":"2.0","error":{"code":3,"message":"execution reverted","data":")" +
             std::string(kReason) + R"("},"id":1})"},
    };
    // Every case shares the same app, so the kWriter and value-transfer cases also show that no
    // state is kept between calls: slot 0 stays zero and kStore's balance stays 5.
    expectAll(cases);
}

TEST_F(StateMethods, GasEstimates) {
    auto arg = [](std::string members) { return "{" + members + "}"; };
    // Test address 1 is the only funded account in the genesis, so naming it as "from" lets value
    // transfers pass.
    const std::string rich = R"("from":")" + hexData(app::testing::testAddress(1)) + "\"";
    const std::string toOther = R"("to":"0xc0000000000000000000000000000000000000aa")";
    // Hex and size checks on data and value fail first; a value of 65 'f' digits is over 64 hex
    // digits, so over 256 bits. The last case sends value 1 with no "from", so the sender has
    // nothing to pay with.
    const std::vector<Case> cases = {
        {"eth_estimateGas", {}, error("missing params")},
        // A transfer to an account without code: every trial passes and hi falls to 21914.
        {"eth_estimateGas",
         {arg(rich + "," + toOther + R"(,"value":"0xde0b6b3a7640000")")},
         result(q("0x7caa"))},
        // 100 non-zero data bytes are paid before execution: 22600 intrinsic gas.
        {"eth_estimateGas",
         {arg(rich + "," + toOther + R"(,"data":"0x)" + std::string(200, '1') + "\"")},
         result(q("0x803d"))},
        // A deployment pays 53000 before its init code runs.
        {"eth_estimateGas", {"null"}, result(q("0xf62d"))},
        {"eth_estimateGas", {arg(toOther + R"(,"data":"0x1")")},
         error("invalid argument 0: data: hex string of odd length", -32602)},
        {"eth_estimateGas", {arg(toOther + R"(,"value":"1")")},
         error("invalid argument 0: value: hex string without 0x prefix", -32602)},
        {"eth_estimateGas",
         {arg(toOther + R"(,"value":"0x)" + std::string(65, 'f') + "\"")},
         error("invalid argument 0: value: hex number larger than 256 bits", -32602)},
        // A transaction that cannot succeed gets no estimate: the reason, as eth_call gives it.
        {"eth_estimateGas",
         {arg(R"("to":")" + std::string(kReverter) + "\"")},
         R"({"jsonrpc":"2.0","error":{"code":3,"message":"execution reverted","data":")" +
             std::string(kReason) + R"("},"id":1})"},
        {"eth_estimateGas", {arg(toOther + R"(,"value":"0x1")")},
         error("insufficient funds for transfer")},
    };
    expectAll(cases);
}

TEST_F(StateMethods, ExecutionsEndAtTheCallTimeOut) {
    // A separate gateway with a 50 ms call time-out; the fixture's gateway keeps its defaults and
    // is used for the final call.
    GatewayOptions o;
    o.callTimeoutMs = 50;
    Gateway g{*app_, nullptr, "", "", o, nullptr};
    RpcDispatcher d;
    registerStateMethods(d, g);
    // Executions go to the heavy pool, while a plain balance read stays on the blocking pool.
    EXPECT_EQ(d.find("eth_call")->options.pool, WorkPool::Heavy);
    EXPECT_EQ(d.find("eth_getBalance")->options.pool, WorkPool::Blocking);
    // 0x2faf080 is 50,000,000 gas, enough for kSpinner to loop for about half a second before the
    // gas runs out.
    const std::string arg = R"({"to":")" + std::string(kSpinner) + R"(","gas":"0x2faf080"})";
    const std::string_view raw[] = {arg};
    for (const char* method : {"eth_call", "eth_estimateGas"}) {
        RpcCallContext ctx;
        JsonWriter w;
        const auto t0 = std::chrono::steady_clock::now();
        appendRpcResponse(w, d.dispatchMethod(method, RpcParams(raw), "1", ctx));
        // The 300 ms bound shows the work was stopped near the 50 ms time-out rather than left to
        // run until its gas ran out.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300)) << method;
        EXPECT_EQ(w.str(), error("execution aborted (timeout = 50ms)")) << method;
    }
    // A client that has gone stops the execution too.
    CancelSource gone;
    // The token is cancelled before dispatch, so the execution sees a gone client from its start.
    gone.cancel();
    RpcCallContext ctx;
    ctx.cancel = gone.token();
    JsonWriter w;
    appendRpcResponse(w, d.dispatchMethod("eth_call", RpcParams(raw), "1", ctx));
    EXPECT_EQ(w.str(), error("execution aborted (request cancelled)"));
    // A call that finishes in time is untouched.
    EXPECT_EQ(call("eth_call", {R"({"to":")" + std::string(kStore) + R"("})"}), result(q(kWord2a)));
}

TEST_F(StateMethods, FeeHistory) {
    using core::TxType;
    // A signed transaction from test address 1 with the given nonce, type and fees, encoded for a
    // block.
    const auto tx = [](std::uint64_t nonce, TxType type, app::testing::TestFees fees) {
        return app::testing::signedTx(1, nonce, type, 9, 0, fees).encode();
    };
    // Finalizes a block at the given height and then commits it. The hash is 32 copies of the
    // height byte and the time grows with height, so each block differs.
    const auto mine = [&](std::int64_t height, std::vector<Bytes> txs) {
        abci::FinalizeBlockRequest req;
        req.height = height;
        req.txs = std::move(txs);
        req.hash = Bytes(32, static_cast<std::uint8_t>(height));
        req.time.seconds = 1'700'000'000 + height;
        ScopedLogCapture quiet;
        ASSERT_TRUE(app_->FinalizeBlock(req).has_value());
        // Without Commit the block would not be held, and eth_feeHistory would not report it.
        app_->Commit({});
    };
    // Before any block there is nothing to report.
    EXPECT_EQ(call("eth_feeHistory", {q("0x1"), q("latest")}),
              result(R"({"baseFeePerGas":[],"gasUsedRatio":[],"oldestBlock":"0x0","reward":[]})"));
    // The genesis base fee is 1000 wei on a 30M gas limit. Block 1 (empty parent): 875 wei; a
    // type-2 transaction tipping 100 and a legacy one paying 1375 (a tip of 500).
    mine(1, {tx(7, TxType::DynamicFee, {10'000, 100}), tx(8, TxType::Legacy, {1'375})});
    // Block 2: 875 - 875 * (15M - 42000) / 15M / 8 = 766; the tip is capped at 900 - 766 = 134.
    mine(2, {tx(9, TxType::DynamicFee, {900, 500})});
    // After block 2: 766 - 766 * (15M - 21000) / 15M / 8 = 671.
    const std::vector<Case> cases = {
        {"eth_feeHistory", {q("0x3")}, error("missing param")},
        // Each block's tips sorted and weighted by gas: block 1's 50th percentile is the first
        // 21000 gas (tip 100), its 51st and 100th the second transaction (tip 500).
        {"eth_feeHistory",
         {q("0x2"), q("latest"), "[0,50,51,100]"},
         result(R"({"baseFeePerGas":["0x36b","0x2fe","0x29f"],"gasUsedRatio":[0.0014,0.0007],)"
                R"("oldestBlock":"0x1","reward":[["0x64","0x64","0x1f4","0x1f4"],)"
                R"(["0x86","0x86","0x86","0x86"]]})")},
        // The count may be a JSON number, as other nodes accept it; no percentiles, no rewards.
        {"eth_feeHistory",
         {"1", q("0x1")},
         result(R"({"baseFeePerGas":["0x36b","0x2fe"],"gasUsedRatio":[0.0014],)"
                R"("oldestBlock":"0x1","reward":[[]]})")},
        // Block 0 is not held: the range starts at the first block that is.
        {"eth_feeHistory",
         {q("0x10"), q("0x2")},
         result(R"({"baseFeePerGas":["0x36b","0x2fe","0x29f"],"gasUsedRatio":[0.0014,0.0007],)"
                R"("oldestBlock":"0x1","reward":[[],[]]})")},
        {"eth_feeHistory", {q("0x1"), q("0x3")},
         error("request beyond head block: requested 3, head 2")},
        {"eth_feeHistory", {"0", q("0xa")}, error("blockCount=0")},
        {"eth_feeHistory", {"-2", q("0xa")}, error("invalid argument 0: cannot read a number as quantity", -32602)},
        {"eth_feeHistory", {q("0x0"), q("0xa")}, error("blockCount=0")},
        {"eth_feeHistory", {q("3"), q("0xa")}, error("invalid argument 0: hex string without 0x prefix", -32602)},
    };
    // 0x36b, 0x2fe and 0x29f are 875, 766 and 671 wei. The ratios are gas used over the 30M limit:
    // 42000 / 30M = 0.0014 and 21000 / 30M = 0.0007. The rewards 0x64, 0x1f4 and 0x86 are the tips
    // 100, 500 and 134. The answer holds one more base fee than blocks, the fee for the block
    // after the last one. A count of 0x10 ending at block 2 is cut to blocks 1 and 2.
    expectAll(cases);
    // Percentiles: numbers 0..100, ascending, at most 100 of them (each adds a reward to every
    // block of the answer).
    std::string hundredOne = "[";
    // Builds 0,1,...,100: 101 percentiles, one over the limit.
    for (int i = 0; i <= 100; ++i)
        hundredOne += (i ? "," : "") + std::to_string(i);
    hundredOne += "]";
    const std::vector<Case> percentiles = {
        {"eth_feeHistory", {q("0x1"), q("0x1"), "[50,10]"},
         error("invalid reward percentile: #0 50 \\u003e #1 10")},
        {"eth_feeHistory", {q("0x1"), q("0x1"), "[101]"},
         error("invalid reward percentile: #0 101")},
        {"eth_feeHistory", {q("0x1"), q("0x1"), "[-1]"},
         error("invalid reward percentile: #0 -1")},
        {"eth_feeHistory", {q("0x1"), q("0x1"), "[" + q("5") + "]"},
         error("invalid reward percentile: #0 is not a number")},
        {"eth_feeHistory", {q("0x1"), q("0x1"), "{}"}, error("invalid reward percentile")},
        {"eth_feeHistory", {q("0x1"), q("0x1"), hundredOne},
         error("invalid reward percentile: over the query limit 100")},
        {"eth_feeHistory", {q("0x1"), q("0x2"), "[0,12.5,12.5,100]"},
         result(R"({"baseFeePerGas":["0x2fe","0x29f"],"gasUsedRatio":[0.0007],)"
                R"("oldestBlock":"0x2","reward":[["0x86","0x86","0x86","0x86"]]})")},
    };
    expectAll(percentiles);
    // A huge count is cut rather than allocated.
    const std::string huge = call("eth_feeHistory", {q("0xffffffffffffffff"), q("0x2")});
    // A count of 2^64 - 1 yields an answer under 64 KiB that still starts at block 1, so the count
    // was cut to the held blocks.
    EXPECT_LT(huge.size(), 64u * 1024);
    EXPECT_NE(huge.find(R"("oldestBlock":"0x1")"), std::string::npos);
}

// The mempool as txpool_* and eth_getTransactionByHash show it: pending from the committed
// nonce on, queued behind a gap, block fields null.
TEST_F(StateMethods, TxPool) {
    // eth_getTransactionByHash lives among the chain methods, and byHashOf needs it.
    registerChainMethods(d_, *gw_);
    // Every transaction sends 1 wei to 0x…42 with a max fee of 2000 and a tip of 1000, so each
    // line and object in the views below matches.
    const auto tx = [](std::uint64_t nonce, std::size_t dataLen = 0) {
        return app::testing::signedTx(1, nonce, core::TxType::DynamicFee, 9, dataLen,
                                      {2'000, 1'000});
    };
    // Nonce 9 is skipped: 7 and 8 follow the committed nonce 7 and are pending, while 10 waits
    // behind the gap and is queued.
    const core::Transaction t7 = tx(7), t8 = tx(8), t10 = tx(10);
    for (const auto* t : {&t7, &t8, &t10}) {
        ScopedLogCapture quiet;
        ASSERT_EQ(app_->CheckTx({t->encode(), abci::CheckTxType::New})->code, 0u);
    }
    // The pool views key senders by their checksummed address.
    const std::string from = crypto::toChecksumHex(app::testing::testAddress(1));
    const std::string to = "0x0000000000000000000000000000000000000042";
    EXPECT_EQ(call("txpool_status"), result(R"({"pending":"0x2","queued":"0x1"})"));
    const std::string line = to + ": 1 wei + 21000 gas \u00d7 2000 wei";
    EXPECT_EQ(call("txpool_inspect"),
              result(R"({"pending":{")" + from + R"(":{"7":")" + line + R"(","8":")" + line +
                     R"("}},"queued":{")" + from + R"(":{"10":")" + line + R"("}}})"));

    // The result member of an answer alone.
    const auto byHashOf = [&](const core::Transaction& t) {
        const std::string r = call("eth_getTransactionByHash", {q(hexData(t.hash().view()))});
        // result("") ends with the 8 characters ,"id":1}, so head is the length of the prefix up
        // to "result":, and the substr keeps only what lies between the prefix and that suffix.
        const std::size_t head = result("").size() - 8;
        return r.substr(head, r.size() - head - 8);
    };
    const std::string byHash = byHashOf(t8);
    const std::string& object = byHash;
    // The transaction is not in a block, so the block fields are null; gasPrice shows the max fee,
    // 0x7d0 = 2000.
    for (const char* member : {R"("blockHash":null)", R"("blockNumber":null)",
                               R"("transactionIndex":null)", R"("nonce":"0x8")",
                               R"("maxFeePerGas":"0x7d0")", R"("gasPrice":"0x7d0")"})
        EXPECT_NE(object.find(member), std::string::npos) << member << " in " << byHash;
    // txpool_content must carry exactly the objects eth_getTransactionByHash gives for the same
    // transactions.
    EXPECT_EQ(call("txpool_content"),
              result(R"({"pending":{")" + from + R"(":{"7":)" +
                     byHashOf(t7) +
                     R"(,"8":)" + object + R"(}},"queued":{")" + from + R"(":{"10":)" +
                     byHashOf(t10) + "}}}"));
    // A sender with nothing in the pool gets empty maps rather than an error.
    EXPECT_EQ(call("txpool_contentFrom", {q(kStore)}), result(R"({"pending":{},"queued":{}})"));
    const std::string mine = call("txpool_contentFrom", {q(from)});
    // Inside txpool_contentFrom, queued entries are keyed by nonce directly, with no sender level.
    EXPECT_NE(mine.find(R"("queued":{"10":{)"), std::string::npos) << mine;
    EXPECT_EQ(call("txpool_contentFrom"), error("missing param"));
}

TEST_F(StateMethods, Proofs) {
    const std::string missing = q("0xc0000000000000000000000000000000000000ff");
    // The third argument is the block selector and the second is the key list; a 33-byte key is
    // over the 32-byte limit.
    const std::vector<Case> cases = {
        {"eth_getProof", {q(kStore)}, error("missing params")},
        {"eth_getProof", {q(kStore), "[]", q("next")},
         error("invalid argument 2: invalid block number or tag: next", -32602)},
        {"eth_getProof",
         {q(kStore), "[" + q("0x" + std::string(66, '1')) + "]"},
         error("invalid argument 1: hex string too long, want at most 32 bytes", -32602)},
    };
    // The parameters are checked before any proof is built.
    expectAll(cases);

    // A missing account: zero hashes, empty storage proofs, echoed keys.
    const std::string absent =
        call("eth_getProof", {missing, "[" + q("0x1") + "," + q("0x" + std::string(64, 'A')) + "]",
                              q("Latest")});
    // missing.substr(1, 42) strips the quote from q(), and the answer must hold the checksummed
    // address. Keys come back as given, except that the upper-case 'A' key comes back in lower
    // case.
    const std::vector<std::string> parts = {R"("address":")" + crypto::toChecksumHex(hexToAddress(missing.substr(1, 42))) + "\"",
          R"("balance":"0x0")", R"("nonce":"0x0")",
          R"("codeHash":"0x)" + std::string(64, '0') + "\"",
          R"("storageHash":"0x)" + std::string(64, '0') + "\"",
          R"("storageProof":[{"key":"0x1","proof":[],"value":"0x0"},{"key":"0x)" +
              std::string(64, 'a') + R"(","proof":[],"value":"0x0"}])"};
    // The parts are found one at a time, so member order in the answer is not pinned.
    for (const auto& part : parts) {
        EXPECT_NE(absent.find(part), std::string::npos) << part << "\n" << absent;
    }

    // The contract: the slot's value and a non-empty proof; an empty key list gives none.
    const std::string present = call("eth_getProof", {q(kStore), "[" + q("0x0") + "]"});
    // A key that is present yields its value and at least one proof node; an empty key list gives
    // an empty storageProof.
    EXPECT_NE(present.find(R"("key":"0x0","proof":["0x)"), std::string::npos) << present;
    EXPECT_NE(present.find(R"("value":"0x2a")"), std::string::npos) << present;
    EXPECT_NE(present.find(R"("balance":"0x5")"), std::string::npos) << present;
    EXPECT_NE(call("eth_getProof", {q(kStore), "[]"}).find(R"("storageProof":[])"),
              std::string::npos);
}

}  // namespace
}  // namespace orvex::rpc
