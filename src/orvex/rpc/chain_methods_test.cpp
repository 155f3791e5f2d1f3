// The chain methods against a real OrvexApp that finalized a few blocks in-process.

#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "orvex/app/app.hpp"
#include "support/test_env.hpp"
#include "support/test_tx.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"
#include "orvex/crypto/eip55.hpp"
#include "orvex/rpc/debug_methods.hpp"
#include "orvex/rpc/gateway.hpp"
#include "support/test_http_client.hpp"

namespace orvex::rpc {
namespace {

namespace json = boost::json;
using app::testing::ScopedEnv;
using app::testing::testAddress;
using app::testing::testKey;
using app::testing::Vars;

// Builds a test contract address with first byte 0xc0 and last byte n. kLog2, kLog0 and kRevert
// differ only in that last byte (1, 2 and 3), and writeGenesis places them in the genesis alloc by
// their hexData spelling.
Address contract(std::uint8_t n) {
    Address a;
    a[0] = 0xc0;
    a[19] = n;
    return a;
}
// c0..01 logs two topics (1, 2) with one data byte; c0..02 logs nothing but an empty LOG0;
// c0..03 reverts.
const Address kLog2 = contract(1), kLog0 = contract(2), kRevert = contract(3);

// A 32-byte topic word with n in its last byte. topic(1) and topic(2) are the pair the kLog2
// contract logs, and topic(9) is one that no contract logs, so filters built from it match
// nothing.
Hash topic(std::uint8_t n) {
    Hash h;
    h[31] = n;
    return h;
}

// The genesis alloc as a JSON fragment spliced into writeLondonGenesis, whose return value becomes
// ORVEX_GENESIS. testAddress(1) holds the balance that pays for every fixture transaction; the
// three contracts start with zero balance and the code the comment above describes.
std::string writeGenesis() {
    return app::testing::writeLondonGenesis(
        "rpc-chain",
        "\"" + hexData(testAddress(1)) + R"(": {"balance": "1000000000000000000000"}, ")" +
            hexData(kLog2) + R"(": {"balance": "0", "code": "0x6002600160016000a200"}, ")" +
            hexData(kLog0) + R"(": {"balance": "0", "code": "0x60006000a000"}, ")" +
            hexData(kRevert) + R"(": {"balance": "0", "code": "0x60006000fd"})");
}

// Function-local static: the genesis file is written once per test process, and every fixture
// instance reuses its path, ShortStateWindow included.
const std::string& genesisPath() {
    static const std::string path = writeGenesis();
    return path;
}

// Signs with testKey(1) on chain 1 with a 200000 gas limit (0x30d40), tip 2 and fee cap
// 1'000'000'000 (0x3b9aca00). Legacy transactions get the EIP-155 signer and every other type the
// London signer. A nullopt `to` makes a contract creation. The nonce must follow the sender's
// count, so the fixture finalizes nonces 0 to 4 in order.
core::Transaction tx(std::uint64_t nonce,
                     std::optional<Address> to,
                     core::TxType type = core::TxType::DynamicFee,
                     Bytes data = {}) {
    core::TxData d;
    d.type = type;
    d.chainId = uint256(1);
    d.nonce = nonce;
    d.gasTipCap = uint256(2);
    d.gasFeeCap = uint256(1'000'000'000);
    d.gas = 200000;
    d.to = to;
    d.value = uint256(0);
    d.data = std::move(data);
    const core::Signer signer = type == core::TxType::Legacy ? core::Signer::eip155(uint256(1))
                                                             : core::Signer::london(uint256(1));
    return std::move(*core::signTransaction(std::move(d), signer, testKey(1)));
}

/// Heights 1-3 finalized and committed: 1 holds a log2 call, a legacy log0 call and a
/// reverting call; 2 is empty; 3 holds a contract creation and another log2 call.
struct ChainFixture : ::testing::Test {
    // As a member, the environment is set before SetUp runs and stays set for the fixture's whole
    // life, so the application SetUp creates starts from this genesis.
    ScopedEnv env{Vars{{"ORVEX_GENESIS", genesisPath()},
                       {"ORVEX_PBS_REQUIRED", "false"},
                       {"ORVEX_QC_ENFORCE", "false"}}};
    std::unique_ptr<app::OrvexApp> app;
    std::unique_ptr<Gateway> gw;
    RpcDispatcher d;
    // Indexes used throughout the tests. txs[0..2] go to block 1: a dynamic-fee log2 call, a
    // legacy log0 call and an access-list call that reverts. txs[3] creates a contract from one
    // byte of init data, and txs[4] is a second log2 call; both go to block 3.
    std::vector<core::Transaction> txs{
        tx(0, kLog2), tx(1, kLog0, core::TxType::Legacy), tx(2, kRevert, core::TxType::AccessList),
        tx(3, std::nullopt, core::TxType::DynamicFee, Bytes{0x00}), tx(4, kLog2)};

    // Order matters. The application must exist before the gateway wraps it, and methods are
    // registered into d before any block exists. Heights 1, 2 and 3 are then finalized in
    // sequence, because each builds on the state the previous one committed.
    void SetUp() override {
        ScopedLogCapture quiet;
        app = app::OrvexApp::NewOrvexApp();
        gw = std::make_unique<Gateway>(Gateway{*app, nullptr, "", "", {}, nullptr});
        registerGatewayMethods(d, *gw);
        finalize(1, {txs[0], txs[1], txs[2]});
        finalize(2, {});
        finalize(3, {txs[3], txs[4]});
    }
    // Drives one height as consensus would: encoded transactions, a per-height CometBFT hash, a
    // timestamp of 1'700'000'000 + h, then Commit before the next height. A failing ASSERT_TRUE
    // here returns from this helper only.
    void finalize(std::int64_t h, const std::vector<core::Transaction>& list) {
        abci::FinalizeBlockRequest req;
        req.height = h;
        for (const auto& t : list)
            req.txs.push_back(t.encode());
        // Each height gets 32 identical bytes, 0xa1 for height 1 through 0xa3 for height 3. Tests
        // use these as the CometBFT-hash key next to the EVM hash.
        req.hash = cometHash(h);
        // For height 1 this is 1'700'000'001, which is the 0x6553f101 timestamp that
        // BlocksBySelectorAndHash expects.
        req.time.seconds = 1'700'000'000 + h;
        ASSERT_TRUE(app->FinalizeBlock(req).has_value());
        app->Commit({});
    }
    static Bytes cometHash(std::int64_t h) {
        return Bytes(32, static_cast<std::uint8_t>(0xa0 + h));
    }
    // Reads a block's EVM hash straight from the index and dereferences the lookup. Call it only
    // for heights that have been finalized: 1 to 3, or those a test adds.
    std::string evmHash(std::int64_t h) { return hexData(app->RPC_GetBlockByNumber(h)->EVMHash); }

    // The views in raw point into params, which this function owns by value, so they stay valid
    // through the whole dispatch. Each call gets a fresh default RpcCallContext; under it getLogs
    // uses its default range limit, which LogRangeAndCap shows to be 5000 blocks.
    RpcResponse call(std::string_view method, std::vector<std::string> params = {}) {
        std::vector<std::string_view> raw(params.begin(), params.end());
        RpcCallContext ctx;
        return d.dispatchMethod(method, RpcParams(raw), "1", ctx);
    }
    /// The result as JSON; fails the test on an error answer.
    json::value result(std::string_view method, std::vector<std::string> params = {}) {
        const auto r = call(method, std::move(params));
        // gtest evaluates the streamed message only when the expectation fails, which is exactly
        // when r.error is set. So r.error->message is read only when it exists.
        EXPECT_FALSE(r.error.has_value()) << method << ": " << r.error->message;
        // An error answer gives a JSON null here, the same value a genuine null result parses to.
        // The EXPECT above is what tells the two apart, by failing the test.
        return r.error ? json::value() : json::parse(r.result);
    }
    std::string str(const json::value& v, std::string_view key) {
        const auto* m = v.as_object().if_contains(key);
        return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string("<none>");
    }
};

// Wraps text in double quotes to form a JSON string parameter. Nothing is escaped, so the text
// must not contain quotes or backslashes.
std::string q(std::string_view s) {
    return "\"" + std::string(s) + "\"";
}

TEST_F(ChainFixture, BlocksBySelectorAndHash) {
    // SetUp finalized heights 1 to 3, so the head is 3.
    EXPECT_EQ(result("eth_blockNumber"), json::value("0x3"));
    const auto latest = result("eth_getBlockByNumber", {q("latest")});
    EXPECT_EQ(latest, result("eth_getBlockByNumber", {q("0x3")}));
    EXPECT_EQ(str(latest, "number"), "0x3");
    EXPECT_EQ(str(latest, "hash"), evmHash(3));
    EXPECT_EQ(latest.at("transactions").as_array().size(), 2u);
    // With no second parameter the answer takes the short form, in which each transaction is
    // listed as its hash string.
    EXPECT_TRUE(latest.at("transactions").at(0).is_string());

    // "earliest" is the first block held, not the head; a block not held is null.
    EXPECT_EQ(str(result("eth_getBlockByNumber", {q("earliest")}), "number"), "0x1");
    // 0xffffffffffffffff is above the int64 maximum, so blockAt returns null without asking the
    // index.
    EXPECT_TRUE(result("eth_getBlockByNumber", {q("0xffffffffffffffff")}).is_null());
    // Without a challenge window every block is final at once: "safe" and "finalized" name the
    // head; tags are read in any letter case.
    for (const char* tag : {"finalized", "safe", "Latest", "pending"})
        EXPECT_EQ(str(result("eth_getBlockByNumber", {q(tag)}), "number"), "0x3") << tag;

    // Both hashes find the block, which always answers with its EVM hash; "0X" is accepted.
    std::string upper = hexData(cometHash(2));
    // Turns the "0x" of block 2's CometBFT hash into "0X" to check that the hash reader accepts an
    // upper-case prefix.
    upper[1] = 'X';
    // Three spellings of block 2: its EVM hash, its CometBFT hash (32 bytes of 0xa2) and that same
    // hash with "0X". Each must resolve to one block that answers with its EVM hash.
    for (const auto& h : {evmHash(2), hexData(cometHash(2)), upper}) {
        const auto b = result("eth_getBlockByHash", {q(h)});
        ASSERT_TRUE(b.is_object()) << h;
        EXPECT_EQ(str(b, "hash"), evmHash(2));
        EXPECT_EQ(b.at("transactions"), json::array());
        EXPECT_EQ(str(b, "gasUsed"), "0x0");
    }
    // Sixty-four sevens name no held block, so the lookup answers null, not an error.
    EXPECT_TRUE(result("eth_getBlockByHash", {q("0x" + std::string(64, '7'))}).is_null());

    const auto b1 = result("eth_getBlockByNumber", {q("0x1")});
    // Block 1's constant members. The timestamp is 1'700'000'001 from finalize, written in hex.
    const std::string fixed[][2] = {
        {"extraData", "0x"},
        {"sha3Uncles", "0x1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347"},
        {"size", "0x0"},
        {"difficulty", "0x0"},
        {"totalDifficulty", "0x0"},
        {"nonce", "0x0000000000000000"},
        {"mixHash", "0x" + std::string(64, '0')},
        {"timestamp", "0x6553f101"},
        {"baseFeePerGas", "0x36b"},  // 1000 after an empty genesis block: 875
    };
    for (const auto& [k, v] : fixed)
        EXPECT_EQ(str(b1, k), v) << k;
    EXPECT_EQ(str(b1, "transactionsRoot"), str(b1, "traceRoot"));
    EXPECT_TRUE(b1.at("challengeExpiry").is_null());
    EXPECT_EQ(b1.at("finalized"), json::value(true));
    EXPECT_EQ(b1.at("uncles"), json::array());
    // The block object has exactly 26 members, so adding or dropping a member in writeBlock
    // changes this count.
    EXPECT_EQ(b1.as_object().size(), 26u);
    // Each receipt's bloom covers its logs; the block's is the OR of its receipts' blooms; a
    // block without logs has none.
    core::Bloom want;
    for (const auto& t : {txs[0], txs[1], txs[2]}) {
        const auto receipt = app->RPC_GetTx(t.hash())->Receipt;
        const auto bloom = receipt->Bloom;
        EXPECT_EQ(bloom, app::bloomFromLiteLogs(receipt->Logs));
        for (std::size_t i = 0; i < want.size(); ++i)
            want[i] |= bloom[i];
    }
    // Block 1 holds logs, so the OR is non-empty. Without this check, the comparison below could
    // pass against an all-clear bloom.
    EXPECT_NE(want, core::Bloom{});
    EXPECT_EQ(str(b1, "logsBloom"), hexData(want.toBytes()));
    // Block 2 has no transactions, so its bloom is 256 zero bytes, which is 512 hex digits.
    EXPECT_EQ(str(result("eth_getBlockByNumber", {q("0x2")}), "logsBloom"),
              "0x" + std::string(512, '0'));
    // Members are written sorted by key.
    const auto raw = call("eth_getBlockByNumber", {q("0x1")}).result;
    // Checked on the raw text, because member order shows only there: sorted keys put
    // baseFeePerGas and then challengeExpiry first.
    EXPECT_TRUE(raw.starts_with(R"({"baseFeePerGas":"0x36b","challengeExpiry":null,)")) << raw;

    EXPECT_EQ(result("eth_getBlockTransactionCountByNumber", {q("0x1")}), json::value("0x3"));
    // 0x9 is past the head. txCount answers 0x0 for a block that is not held, where the block
    // methods answer null.
    EXPECT_EQ(result("eth_getBlockTransactionCountByNumber", {q("0x9")}), json::value("0x0"));
    // Block 3, found by its CometBFT hash, holds txs[3] and txs[4].
    EXPECT_EQ(result("eth_getBlockTransactionCountByHash", {q(hexData(cometHash(3)))}),
              json::value("0x2"));
    EXPECT_EQ(result("eth_getBlockTransactionCountByHash", {q("0x" + std::string(64, '7'))}),
              json::value("0x0"));
}

TEST_F(ChainFixture, FullBlockTransactions) {
    // The "true" flag makes blockObject fetch each listed transaction by hash and write it in
    // full, with its position in the block.
    const auto b = result("eth_getBlockByNumber", {q("0x1"), "true"});
    const auto& list = b.at("transactions").as_array();
    ASSERT_EQ(list.size(), 3u);
    struct Want {
        const char* type;
        const char* v;  // "" = the big hex of V
        bool typed;
    };
    // Rows follow txs[0..2]: dynamic fee (0x2), legacy (0x0) and access list (0x1). Only the
    // legacy row has a v to compare: 0x25 is 37, that is 35 + 2 × chain 1 + parity 0.
    const Want want[] = {{"0x2", nullptr, true}, {"0x0", "0x25", false}, {"0x1", nullptr, true}};
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& t = list[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(str(t, "hash"), hexData(txs[i].hash()));
        EXPECT_EQ(str(t, "type"), want[i].type);
        EXPECT_EQ(str(t, "transactionIndex"), hexQuantity(i));
        EXPECT_EQ(str(t, "blockHash"), evmHash(1));
        EXPECT_EQ(str(t, "blockNumber"), "0x1");
        EXPECT_EQ(str(t, "from"), crypto::toChecksumHex(testAddress(1)));
        // In the full-block shape a transaction carries input but no data member. The by-hash and
        // by-index shapes below include data as well.
        EXPECT_FALSE(t.as_object().contains("data"));
        // Only typed transactions carry yParity and chainId in this shape, and for them v must
        // equal yParity.
        EXPECT_EQ(t.as_object().contains("yParity"), want[i].typed);
        EXPECT_EQ(t.as_object().contains("chainId"), want[i].typed);
        if (want[i].typed) {
            EXPECT_EQ(str(t, "v"), str(t, "yParity"));
            EXPECT_EQ(str(t, "chainId"), "0x1");
        } else {
            EXPECT_EQ(str(t, "v"), want[i].v);  // EIP-155: 35 + 2 * 1 + parity
        }
    }
    // The legacy transaction has no fee cap, so maxFeePerGas is null. The dynamic-fee one shows
    // its cap of 1e9 and its tip of 2.
    EXPECT_TRUE(list[1].at("maxFeePerGas").is_null());
    EXPECT_EQ(str(list[0], "maxFeePerGas"), "0x3b9aca00");
    EXPECT_EQ(str(list[0], "maxPriorityFeePerGas"), "0x2");

    // By hash, the member blockHash names the block's display hash.
    const auto byHash = result("eth_getBlockByHash", {q(hexData(cometHash(1))), "true"});
    // Even when the block is found by its CometBFT hash, each transaction's blockHash is the EVM
    // hash, because blockObject hands writeBlock the display hash in both places.
    EXPECT_EQ(str(byHash.at("transactions").at(0), "blockHash"), evmHash(1));
}

TEST_F(ChainFixture, TransactionsByHashAndPosition) {
    const std::string h0 = hexData(txs[0].hash());
    const auto t = result("eth_getTransactionByHash", {q(h0)});
    // ethBlockHash asks the index for height 1's EVM hash rather than answering with the CometBFT
    // hash that the transaction record keeps.
    EXPECT_EQ(str(t, "blockHash"), evmHash(1));  // the hash the block answers with
    // 875 + 2 = 877 (0x36d), far below the 1e9 cap, so the mined price is base fee plus tip.
    EXPECT_EQ(str(t, "gasPrice"), hexQuantity(875 + 2));  // mined: base fee + tip, not the cap
    EXPECT_EQ(str(t, "maxFeePerGas"), "0x3b9aca00");
    EXPECT_EQ(t.at("accessList"), json::array());
    EXPECT_EQ(str(t, "data"), str(t, "input"));
    EXPECT_EQ(str(t, "v"), str(t, "yParity"));
    // 0x30d40 is the 200000 gas limit that tx() sets.
    EXPECT_EQ(str(t, "gas"), "0x30d40");
    EXPECT_EQ(str(t, "to"), crypto::toChecksumHex(kLog2));
    // The access-list type keeps v as a number in this shape.
    const auto t2 = result("eth_getTransactionByHash", {q(hexData(txs[2].hash()))});
    EXPECT_EQ(str(t2, "type"), "0x1");
    EXPECT_TRUE(t2.as_object().contains("yParity"));
    EXPECT_EQ(str(t2, "v"), str(t2, "yParity"));  // 0 or 1 either way, written as a number
    const auto create = result("eth_getTransactionByHash", {q(hexData(txs[3].hash()))});
    // txs[3] has no recipient, so to is null.
    EXPECT_TRUE(create.at("to").is_null());

    // Hashes are read in any letter case, the prefix too; an unknown one answers null.
    std::string upper = h0;
    // Upper-cases every character, including the x of the prefix. The answer still carries the
    // lower-case hash.
    for (auto& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(str(result("eth_getTransactionByHash", {q(upper)}), "hash"), h0);
    EXPECT_TRUE(result("eth_getTransactionByHash", {q("0x" + std::string(64, '7'))}).is_null());

    // A null wantHash marks a case that must answer null. Any other value, even "", means an
    // object is expected; the transaction hash itself is not compared.
    struct Case {
        const char* method;
        std::string block;
        std::string index;
        const char* wantHash;  // nullptr: null answer
        std::string wantBlockHash;
    };
    const std::string evm3 = evmHash(3);
    // Index 0x2 is past block 3's two transactions, 0xffffffffffffffff is still past the end,
    // block 2 is empty, and sixty-four threes name no block, so each of these answers null. The
    // other rows find block 3 by number, by the latest tag, by its CometBFT hash or by its EVM
    // hash.
    const Case cases[] = {
        {"eth_getTransactionByBlockNumberAndIndex", q("0x3"), q("0x1"), "", evm3},
        {"eth_getTransactionByBlockNumberAndIndex", q("latest"), q("0x0"), "", evm3},
        {"eth_getTransactionByBlockNumberAndIndex", q("0x3"), q("0x2"), nullptr, ""},
        {"eth_getTransactionByBlockNumberAndIndex", q("0x3"), q("0xffffffffffffffff"), nullptr, ""},
        {"eth_getTransactionByBlockNumberAndIndex", q("0x2"), q("0x0"), nullptr, ""},
        {"eth_getTransactionByBlockHashAndIndex", q(hexData(cometHash(3))), q("0x1"), "", evm3},
        {"eth_getTransactionByBlockHashAndIndex", q(evm3), q("0x0"), "", evm3},
        {"eth_getTransactionByBlockHashAndIndex", q("0x" + std::string(64, '3')), q("0x0"),
         nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.block + " " + c.index);
        const auto r = result(c.method, {c.block, c.index});
        if (c.wantHash == nullptr) {
            EXPECT_TRUE(r.is_null());
            continue;
        }
        ASSERT_TRUE(r.is_object());
        // The expected transactionIndex is the index parameter itself, parsed back out of its
        // quoted form.
        EXPECT_EQ(str(r, "transactionIndex"), json::value_to<std::string>(json::parse(c.index)));
        EXPECT_EQ(str(r, "blockHash"), c.wantBlockHash);
        EXPECT_EQ(str(r, "blockNumber"), "0x3");
        // In the by-block-and-index shape, both block 3 transactions (both dynamic-fee) carry r,
        // s, v, yParity and chainId, and data alongside input.
        for (const char* present : {"r", "s", "v", "yParity", "chainId"})
            EXPECT_TRUE(r.as_object().contains(present)) << present;
        EXPECT_TRUE(r.as_object().contains("data"));
    }
}

TEST_F(ChainFixture, Receipts) {
    const auto ok = result("eth_getTransactionReceipt", {q(hexData(txs[0].hash()))});
    EXPECT_EQ(str(ok, "status"), "0x1");
    EXPECT_EQ(str(ok, "blockHash"), evmHash(1));
    EXPECT_EQ(str(ok, "blockNumber"), "0x1");
    EXPECT_EQ(str(ok, "transactionIndex"), "0x0");
    EXPECT_EQ(str(ok, "type"), "0x2");
    // txs[0] is a call, not a creation, so contractAddress is null.
    EXPECT_TRUE(ok.at("contractAddress").is_null());
    // 514 characters is "0x" plus 512 hex digits for a 256-byte bloom.
    EXPECT_EQ(str(ok, "logsBloom").size(), 514u);
    EXPECT_NE(str(ok, "logsBloom"), "0x" + std::string(512, '0'));
    // The receipt's effective price is the same 877 that eth_getTransactionByHash reports.
    EXPECT_EQ(str(ok, "effectiveGasPrice"), hexQuantity(875 + 2));
    const auto& logs = ok.at("logs").as_array();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(str(logs[0], "address"), crypto::toChecksumHex(kLog2));
    EXPECT_EQ(logs[0].at("topics"),
              (json::array{json::value(hexData(topic(1))), json::value(hexData(topic(2)))}));
    EXPECT_EQ(str(logs[0], "data"), "0x00");
    EXPECT_EQ(str(logs[0], "blockHash"), evmHash(1));
    EXPECT_EQ(logs[0].at("removed"), json::value(false));

    // The reverting call still has a receipt: status 0x0 and no logs.
    const auto failed = result("eth_getTransactionReceipt", {q(hexData(txs[2].hash()))});
    EXPECT_EQ(str(failed, "status"), "0x0");
    EXPECT_EQ(failed.at("logs"), json::array());

    const auto create = result("eth_getTransactionReceipt", {q(hexData(txs[3].hash()))});
    EXPECT_TRUE(create.at("to").is_null());
    // Reads the created address from the index, then compares the receipt against its checksummed
    // spelling.
    const Address created = app->RPC_GetTx(txs[3].hash())->Receipt->ContractAddress;
    EXPECT_FALSE(created.isZero());
    EXPECT_EQ(str(create, "contractAddress"), crypto::toChecksumHex(created));
    EXPECT_NE(str(create, "contractAddress"), "<none>");

    // The receipt form of a log carries the log's own index within the block.
    const auto later = result("eth_getTransactionReceipt", {q(hexData(txs[4].hash()))});
    // txs[4] sits at index 1 in block 3, yet its log has logIndex 0. logIndex counts logs within
    // the block, not transaction positions.
    EXPECT_EQ(str(later.at("logs").at(0), "logIndex"), "0x0");
    EXPECT_EQ(str(later.at("logs").at(0), "transactionIndex"), "0x1");

    // An unknown transaction hash answers null.
    EXPECT_TRUE(result("eth_getTransactionReceipt", {q("0x" + std::string(64, '7'))}).is_null());
}

TEST_F(ChainFixture, LogFilters) {
    // The fixture's logs: in block 1, one from txs[0] (kLog2, topics 1 and 2) and one from txs[1]
    // (kLog0, no topics); in block 3, one from txs[4]. txs[2] reverts and leaves none.
    const std::string t1 = q(hexData(topic(1))), t2 = q(hexData(topic(2))),
                      t9 = q(hexData(topic(9)));
    const std::string a2 = q(hexData(kLog2)), a0 = q(hexData(kLog0));
    struct Case {
        std::string filter;
        std::vector<std::string> wantTx;  // transaction hashes in answer order
    };
    const std::string l1 = hexData(txs[0].hash()), l0 = hexData(txs[1].hash()),
                      l3 = hexData(txs[4].hash());
    // A missing from or to defaults to latest, so {} and "fromBlock":"latest" see only block 3's
    // log. earliest resolves to height 1 through earliestHeld. [null, t2] requires topic 2 in the
    // second position. [null, null, t1] requires a third topic that no log has. [[t9, t1]] accepts
    // either value in the first position.
    const Case cases[] = {
        {R"({"fromBlock":"0x1"})", {l1, l0, l3}},
        {R"({})", {l3}},  // no fromBlock means the head
        {R"({"fromBlock":"latest"})", {l3}},
        {R"({"fromBlock":"earliest","toBlock":"0x2"})", {l1, l0}},
        {R"({"fromBlock":"0x1","toBlock":"0x1"})", {l1, l0}},
        {R"({"fromBlock":"0x2","toBlock":"0x2"})", {}},
        {R"({"fromBlock":"0x1","address":)" + a2 + "}", {l1, l3}},
        {R"({"fromBlock":"0x1","address":[)" + a0 + "]}", {l0}},
        {R"({"fromBlock":"0x1","address":[]})", {l1, l0, l3}},
        {R"({"fromBlock":"0x1","address":null,"topics":null})", {l1, l0, l3}},
        {R"({"fromBlock":"0x1","topics":[[null,)" + t9 + "]]}", {l1, l0, l3}},
        {R"({"fromBlock":"0x1","topics":[null,)" + t2 + "]}", {l1, l3}},
        {R"({"fromBlock":"0x1","topics":[[]]})", {l1, l0, l3}},
        {R"({"fromBlock":"0x1","topics":[)" + t1 + "]}", {l1, l3}},
        {R"({"fromBlock":"0x1","topics":[[)" + t9 + "," + t1 + "]]}", {l1, l3}},
        {R"({"fromBlock":"0x1","topics":[)" + t9 + "]}", {}},
        {R"({"fromBlock":"0x1","topics":[null,null,)" + t1 + "]}", {}},
        {R"({"fromBlock":"0x1","toBlock":"latest"})", {l1, l0, l3}},
        {R"({"blockHash":)" + q(hexData(cometHash(1))) + R"(,"topics":[)" + t1 + "]}", {l1}},
        {R"({"blockHash":)" + q(evmHash(3)) + "}", {l3}},
        {R"({"blockHash":"0x)" + std::string(64, '7') + R"("})", {}},
    };
    // Each answer is reduced to the transactionHash of each log, in answer order.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        const auto r = result("eth_getLogs", {c.filter});
        ASSERT_TRUE(r.is_array());
        std::vector<std::string> got;
        for (const auto& l : r.as_array())
            got.push_back(str(l, "transactionHash"));
        EXPECT_EQ(got, c.wantTx);
    }

    // Every form places a log alike: the block's EVM hash, the transaction's position and the
    // log's position in the block, as the receipt does.
    for (const std::string& filter :
         {std::string(R"({"fromBlock":"0x1","toBlock":"0x1"})"),
          R"({"blockHash":)" + q(hexData(cometHash(1))) + "}"}) {
        SCOPED_TRACE(filter);
        // Both the range path (collectLogs) and the blockHash path (logsByBlockHash, memory only)
        // must place block 1's two logs identically.
        const auto list = result("eth_getLogs", {filter});
        ASSERT_EQ(list.as_array().size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            const auto& log = list.at(i);
            // In block 1, log i comes from transaction i, so logIndex and transactionIndex are
            // both i for i = 0 and 1.
            EXPECT_EQ(str(log, "logIndex"), hexQuantity(i));
            EXPECT_EQ(str(log, "transactionIndex"), hexQuantity(i));
            EXPECT_EQ(str(log, "blockHash"), evmHash(1));
            const auto receipt = result("eth_getTransactionReceipt", {q(str(log, "transactionHash"))});
            // Each log from a filter must equal, member for member, the first log in its
            // transaction's receipt.
            EXPECT_EQ(receipt.at("logs").at(0), log);
        }
    }
    // Block 3's single log: transaction index 1, log index 0.
    const auto range = result("eth_getLogs", {R"({"fromBlock":"0x3","toBlock":"0x3"})"});
    ASSERT_EQ(range.as_array().size(), 1u);
    const auto& l = range.at(0);
    EXPECT_EQ(str(l, "blockNumber"), "0x3");
    EXPECT_EQ(str(l, "transactionIndex"), "0x1");
    EXPECT_EQ(str(l, "blockHash"), evmHash(3));
    EXPECT_EQ(str(l, "logIndex"), "0x0");
    const auto byHash = result("eth_getLogs", {R"({"blockHash":)" + q(evmHash(3)) + "}"});
    EXPECT_EQ(str(byHash.at(0), "blockHash"), evmHash(3));
}

TEST_F(ChainFixture, LogRangeAndCap) {
    // 16 down to 5 is an empty range: null, not an error.
    EXPECT_TRUE(result("eth_getLogs", {R"({"fromBlock":"0x10","toBlock":"0x5"})"}).is_null());
    // 0x1388 is 5000, so 0 to 5000 spans 5001 blocks. getLogs tests to - from >= limit, and 5000
    // >= 5000 refuses it. With 0x1387 the difference is 4999, so exactly 5000 blocks pass.
    const auto tooLarge = call("eth_getLogs", {R"({"fromBlock":"0x0","toBlock":"0x1388"})"});
    ASSERT_TRUE(tooLarge.error.has_value());
    EXPECT_EQ(tooLarge.error->message, "log range too large (max 5000 blocks)");
    // This range spans height 0, which is not held, through 4999, far past the head; the answer is
    // still an array.
    EXPECT_TRUE(result("eth_getLogs", {R"({"fromBlock":"0x0","toBlock":"0x1387"})"}).is_array());
    // The whole 64-bit range does not wrap around to a small count.
    EXPECT_TRUE(call("eth_getLogs", {R"({"fromBlock":"0x0","toBlock":"0xffffffffffffffff"})"})
                    .error.has_value());
    // The last 64-bit height ends the scan.
    EXPECT_EQ(result("eth_getLogs",
                     {R"({"fromBlock":"0xffffffffffffffff","toBlock":"0xffffffffffffffff"})"}),
              json::array());
    // A cap of 2 stops the scan after two of the three logs in heights 1 to 3.
    gw->options.logsMax = 2;
    EXPECT_EQ(result("eth_getLogs", {R"({"fromBlock":"0x1"})"}).as_array().size(), 2u);
    // logsCap reads 0 as below 1 and uses the default cap, so all three logs return.
    gw->options.logsMax = 0;
    EXPECT_EQ(result("eth_getLogs", {R"({"fromBlock":"0x1"})"}).as_array().size(), 3u);
    // Restores the default cap for the rest of this test.
    gw->options.logsMax = GatewayOptions{}.logsMax;
    // A hand-built context carries logsMaxRange 2. Heights 1 to 3 differ by 2, which reaches the
    // limit, so three blocks are refused.
    std::vector<std::string_view> raw{R"({"fromBlock":"0x1","toBlock":"0x3"})"};
    RpcCallContext ctx;
    ctx.logsMaxRange = 2;
    const auto narrow = d.dispatchMethod("eth_getLogs", RpcParams(raw), "1", ctx);
    ASSERT_TRUE(narrow.error.has_value());
    EXPECT_EQ(narrow.error->message, "log range too large (max 2 blocks)");
}

// A long range is read in several holds of the application lock, skipping the blocks whose
// bloom rules the filter out: the logs past the first hold come in order, with their block's
// placement, and the cap still stops the scan.
TEST_F(ChainFixture, LogsAcrossALongRange) {
    // Fills heights 4 to 599 with empty blocks, so the scan must cross many blocks with no
    // matching log before reaching height 600.
    for (std::int64_t h = 4; h < 600; ++h)
        finalize(h, {});
    // Nonce 5 follows txs[4]'s nonce 4.
    const core::Transaction late = tx(5, kLog2);
    finalize(600, {late});
    // 0x258 is 600, the height holding the late log2 call.
    const std::string filter = R"({"fromBlock":"0x1","toBlock":"0x258","address":)" +
                               q(hexData(kLog2)) + "}";
    const auto list = result("eth_getLogs", {filter});
    ASSERT_EQ(list.as_array().size(), 3u);
    EXPECT_EQ(str(list.at(0), "transactionHash"), hexData(txs[0].hash()));
    EXPECT_EQ(str(list.at(1), "transactionHash"), hexData(txs[4].hash()));
    const auto& last = list.at(2);
    EXPECT_EQ(str(last, "transactionHash"), hexData(late.hash()));
    EXPECT_EQ(str(last, "blockNumber"), "0x258");
    EXPECT_EQ(str(last, "blockHash"), evmHash(600));
    EXPECT_EQ(str(last, "logIndex"), "0x0");
    EXPECT_EQ(result("eth_getTransactionReceipt", {q(hexData(late.hash()))}).at("logs").at(0),
              last);
    // 0x4 to 0x257 (599) covers only the empty filler blocks, so no log matches.
    EXPECT_EQ(result("eth_getLogs",
                     {R"({"fromBlock":"0x4","toBlock":"0x257","address":)" + q(hexData(kLog2)) +
                      "}"}),
              json::array());
    // A cap of 2 ends the long scan after the logs of heights 1 and 3, before it reaches height
    // 600.
    gw->options.logsMax = 2;
    EXPECT_EQ(result("eth_getLogs", {filter}).as_array().size(), 2u);
}

TEST_F(ChainFixture, ParameterErrorsAndUncles) {
    // Each of these checks p.empty() before reading any parameter, and answers "missing param" as
    // a server error, not as invalid params.
    for (const char* m :
         {"eth_getBlockByNumber", "eth_getBlockByHash", "eth_getBlockTransactionCountByHash",
          "eth_getBlockTransactionCountByNumber", "eth_getTransactionByHash",
          "eth_getTransactionReceipt", "eth_getLogs", "eth_getTransactionByBlockHashAndIndex",
          "eth_getTransactionByBlockNumberAndIndex"}) {
        const auto r = call(m);
        ASSERT_TRUE(r.error.has_value()) << m;
        EXPECT_EQ(r.error->code, kRpcServerError);
        EXPECT_EQ(r.error->message, "missing param");
    }
    for (const char* m :
         {"eth_getTransactionByBlockHashAndIndex", "eth_getTransactionByBlockNumberAndIndex"}) {
        // The by-index methods need both parameters before reading either, so a lone block
        // parameter is also "missing param".
        const auto r = call(m, {q("0x1")});
        ASSERT_TRUE(r.error.has_value()) << m;
        EXPECT_EQ(r.error->message, "missing param");
    }
    // The uncle handlers substitute a default ParamResult for an absent parameter, so even no
    // parameters at all answer null. Parameters that are present are still read strictly (see
    // StrictParameters).
    EXPECT_EQ(call("eth_getUncleByBlockHashAndIndex").result, "null");
    EXPECT_EQ(call("eth_getUncleByBlockHashAndIndex", {q(evmHash(1)), q("0x0")}).result, "null");
    EXPECT_EQ(call("eth_getUncleByBlockNumberAndIndex").result, "null");
    EXPECT_EQ(call("eth_getUncleByBlockNumberAndIndex", {q("0x1"), q("0x0")}).result, "null");
    // orvex_getStateRoot is registered by registerGatewayMethods, not by the chain methods.
    EXPECT_TRUE(d.has("orvex_getStateRoot"));
}

// Every parameter kind is read strictly by every method: a malformed value is refused with
// -32602 naming the parameter, never read as a default (the head, block 0, the zero address).
TEST_F(ChainFixture, StrictParameters) {
    const std::string addr = q(hexData(testAddress(1)));
    const std::string hash = q(evmHash(1));
    // Appending one digit to a valid hash gives 65 hex digits, which the hash reader must refuse
    // by length.
    const std::string h65 = q(evmHash(1) + "0");
    struct Case {
        const char* method;
        std::vector<std::string> params;
        std::string want;  // the message after "invalid argument "
    };
    // Each case must fail with kRpcInvalidParams and the message "invalid argument <n>: ...",
    // where n is the position of the parameter at fault. Several methods here are registered by
    // registerGatewayMethods outside the chain methods.
    const Case cases[] = {
        // Block numbers and tags.
        {"eth_getBlockByNumber", {q("-0x1")}, "0: invalid block number or tag: -0x1"},
        {"eth_getBlockByNumber", {q("nonsense")}, "0: invalid block number or tag: nonsense"},
        {"eth_getBlockByNumber", {"1"}, "0: invalid block number or tag: 1"},
        {"eth_getBlockByNumber", {q("0x1zz")}, "0: invalid block number or tag: 0x1zz"},
        {"eth_getBlockByNumber", {q("0x01")}, "0: invalid block number or tag: 0x01"},
        {"eth_getBlockByNumber", {q("0x")}, "0: invalid block number or tag: 0x"},
        {"eth_getBlockByNumber", {q("")}, "0: invalid block number or tag: "},
        {"eth_getBlockByNumber", {q("0X1")}, "0: invalid block number or tag: 0X1"},
        {"eth_getBlockByNumber",
         {q("0x10000000000000000")},
         "0: invalid block number or tag: 0x10000000000000000"},
        {"eth_getBlockByNumber", {R"({"blockNumber":"0x1"})"},
         R"(0: invalid block number or tag: {"blockNumber":"0x1"})"},
        {"eth_getBlockTransactionCountByNumber", {q("1")}, "0: invalid block number or tag: 1"},
        {"eth_getTransactionByBlockNumberAndIndex", {q("0x1zz"), q("0x0")},
         "0: invalid block number or tag: 0x1zz"},
        {"eth_getUncleByBlockNumberAndIndex", {q("next"), q("0x0")},
         "0: invalid block number or tag: next"},
        {"eth_getBalance", {addr, q("0x1zz")}, "1: invalid block number or tag: 0x1zz"},
        {"eth_getBalance", {addr, "1"}, "1: block selector must be a number, a tag or an object"},
        {"eth_getCode", {addr, R"({"blockHash":"0x12"})"},
         "1: blockHash: hex string has length 2, want 64 for hash"},
        {"eth_feeHistory", {q("0x1"), q("0x1zz")}, "1: invalid block number or tag: 0x1zz"},
        // The full flag.
        {"eth_getBlockByNumber", {q("0x1"), q("true")}, "1: cannot read a string as boolean"},
        {"eth_getBlockByHash", {hash, "1"}, "1: cannot read a number as boolean"},
        // Quantities.
        {"eth_getTransactionByBlockNumberAndIndex", {q("0x1"), q("0x00")},
         "1: hex number with leading zero digits"},
        {"eth_getTransactionByBlockNumberAndIndex", {q("0x1"), q("1")},
         "1: hex string without 0x prefix"},
        {"eth_getTransactionByBlockNumberAndIndex", {q("0x1"), "1"},
         "1: cannot read a number as quantity"},
        {"eth_getTransactionByBlockHashAndIndex", {hash, q("0x1g")}, "1: invalid hex string"},
        {"eth_getTransactionByBlockHashAndIndex", {hash, q("0x10000000000000000")},
         "1: hex number larger than 64 bits"},
        {"eth_feeHistory", {q("3"), q("latest")}, "0: hex string without 0x prefix"},
        {"eth_feeHistory", {"-2", q("latest")}, "0: cannot read a number as quantity"},
        // Hashes.
        {"eth_getBlockByHash", {h65}, "0: hex string has length 65, want 64 for hash"},
        {"eth_getBlockByHash", {q("0x12")}, "0: hex string has length 2, want 64 for hash"},
        {"eth_getBlockByHash", {q(evmHash(1).substr(2) + "00")}, "0: hex string without 0x prefix"},
        {"eth_getBlockByHash", {q("0x" + std::string(64, 'z'))}, "0: invalid hex string"},
        {"eth_getBlockTransactionCountByHash", {"12"}, "0: cannot read a number as hash"},
        {"eth_getTransactionByHash", {q("0x12")}, "0: hex string has length 2, want 64 for hash"},
        {"eth_getTransactionReceipt", {q("0x1234")}, "0: hex string has length 4, want 64 for hash"},
        {"eth_getTransactionByBlockHashAndIndex", {q("0x33"), q("0x0")},
         "0: hex string has length 2, want 64 for hash"},
        {"eth_getUncleByBlockHashAndIndex", {q("0x1"), q("0x0")},
         "0: hex string has length 1, want 64 for hash"},
        // Addresses.
        {"eth_getBalance", {q("0xZZ")}, "0: hex string has length 2, want 40 for address"},
        {"eth_getBalance", {q("0x" + std::string(40, 'Z'))}, "0: invalid hex string"},
        {"eth_getTransactionCount", {q(hexData(testAddress(1)).substr(2))},
         "0: hex string without 0x prefix"},
        {"eth_getCode", {q("0x01")}, "0: hex string has length 2, want 40 for address"},
        {"eth_getStorageAt", {"null", q("0x0")}, "0: cannot read a null as address"},
        {"eth_getProof", {q("0x1"), "[]"}, "0: hex string has length 1, want 40 for address"},
        // Storage keys: a quantity-like slot or a full word, at most 32 bytes.
        {"eth_getStorageAt", {addr, q("0x" + std::string(65, '1'))},
         "1: hex string too long, want at most 32 bytes"},
        {"eth_getStorageAt", {addr, q("0")}, "1: hex string without 0x prefix"},
        {"eth_getStorageAt", {addr, q("0x")}, "1: hex string \"0x\" has no digits"},
        {"eth_getProof", {addr, q("0x0")}, "1: cannot read a string as list of keys"},
        {"eth_getProof", {addr, "[" + q("0xzz") + "]"}, "1: invalid hex string"},
        // Data.
        {"eth_sendRawTransaction", {q("0x1")}, "0: hex string of odd length"},
        {"eth_sendRawTransaction", {q("f86b")}, "0: hex string without 0x prefix"},
        {"eth_sendRawTransaction", {"[]"}, "0: cannot read a array as hex data"},
        // Call objects.
        {"eth_call", {q("not an object")}, "0: cannot read a string as call object"},
        {"eth_call", {R"({"to":"0xZZ"})"}, "0: to: hex string has length 2, want 40 for address"},
        {"eth_call", {R"({"to":)" + addr + R"(,"data":"0x1"})"}, "0: data: hex string of odd length"},
        {"eth_call", {R"({"to":)" + addr + R"(,"input":"0xzz"})"}, "0: input: invalid hex string"},
        {"eth_call", {R"({"to":)" + addr + R"(,"gas":"0x"})"},
         "0: gas: hex string \"0x\" has no digits"},
        {"eth_call", {R"({"to":)" + addr + R"(,"gas":"12a"})"},
         "0: gas: want a hex or a decimal number"},
        {"eth_call", {R"({"to":)" + addr + R"(,"gas":7})"}, "0: gas: not a string"},
        {"eth_call", {R"({"to":)" + addr + R"(,"value":"16"})"},
         "0: value: hex string without 0x prefix"},
        {"eth_estimateGas", {"[]"}, "0: cannot read a array as call object"},
        {"eth_estimateGas", {R"({"from":"0x12"})"},
         "0: from: hex string has length 2, want 40 for address"},
        // Log filters.
        {"eth_getLogs", {"[]"}, "0: cannot read a array as filter object"},
        {"eth_getLogs", {R"({"fromBlock":"0x1zz"})"},
         "0: fromBlock: invalid block number or tag: 0x1zz"},
        {"eth_getLogs", {R"({"fromBlock":"0x1","toBlock":"0x10000000000000000"})"},
         "0: toBlock: invalid block number or tag: 0x10000000000000000"},
        {"eth_getLogs", {R"({"fromBlock":1})"}, "0: fromBlock: invalid block number or tag"},
        {"eth_getLogs", {R"({"address":"0xZZ"})"},
         "0: address: hex string has length 2, want 40 for address"},
        {"eth_getLogs", {R"({"address":""})"}, "0: address: hex string without 0x prefix"},
        {"eth_getLogs", {R"({"address":[5]})"}, "0: address: cannot read a number as address"},
        {"eth_getLogs", {R"({"address":7})"}, "0: address: cannot read a number as address"},
        {"eth_getLogs", {R"({"topics":"0x1"})"}, "0: topics: cannot read a string as list"},
        {"eth_getLogs", {R"({"topics":["0x1"]})"},
         "0: topics: hex string has length 1, want 64 for hash"},
        {"eth_getLogs", {R"({"topics":[[5]]})"}, "0: topics: cannot read a number as hash"},
        {"eth_getLogs", {R"({"blockHash":"0x1234"})"},
         "0: blockHash: hex string has length 4, want 64 for hash"},
        {"eth_getLogs", {R"({"blockHash":)" + hash + R"(,"fromBlock":"0x1"})"},
         "0: cannot specify both blockHash and fromBlock/toBlock"},
        // Bytes that are not UTF-8 inside a string of an object or list parameter.
        {"eth_getLogs", {"{\"address\":\"0x\xff\"}"},
         "0: malformed JSON text (invalid UTF-8)"},
        {"eth_call", {"{\"to\":\"\xc3\"}"}, "0: malformed JSON text (invalid UTF-8)"},
        {"eth_getProof", {addr, "[\"\xfe\"]"}, "1: malformed JSON text (invalid UTF-8)"},
    };
    // The trace joins the parameters, so a failing case names its input.
    for (const auto& c : cases) {
        std::string params;
        for (const auto& p : c.params)
            params += p + " ";
        SCOPED_TRACE(std::string(c.method) + " " + params);
        const auto r = call(c.method, c.params);
        ASSERT_TRUE(r.error.has_value()) << r.result;
        EXPECT_EQ(r.error->code, kRpcInvalidParams);
        EXPECT_EQ(r.error->message, "invalid argument " + c.want);
    }

    // What the strict readers accept: mixed-case addresses and hashes, "0X" byte strings, the
    // tags, a slot as a quantity, null for optional parameters, decimal call gas.
    std::string mixed = hexData(testAddress(1));
    // Upper-cases the first and last hex digits of the address (positions 2 and 41, after "0x"),
    // giving a mixed-case spelling that need not be the checksum one.
    mixed[2] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[2])));
    mixed[41] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[41])));
    std::string upperPrefix = evmHash(1);
    upperPrefix[1] = 'X';
    // Each of these must succeed. The want member goes unused here.
    const Case accepted[] = {
        {"eth_getBalance", {q(mixed), q("latest")}, ""},
        {"eth_getBalance", {q(crypto::toChecksumHex(testAddress(1))), "null"}, ""},
        {"eth_getBlockByNumber", {q("0x0"), "null"}, ""},
        {"eth_getBlockByHash", {q(upperPrefix), "false"}, ""},
        {"eth_getStorageAt", {addr, q("0x0"), q("earliest")}, ""},
        {"eth_getStorageAt", {addr, q("0x" + std::string(64, '0'))}, ""},
        {"eth_getTransactionByBlockNumberAndIndex", {q("0x1"), q("0x0")}, ""},
        {"eth_getLogs", {R"({"fromBlock":"earliest","toBlock":"finalized","address":null})"}, ""},
        {"eth_call", {R"({"to":)" + addr + R"(,"gas":"100000","from":null})", "null"}, ""},
        {"eth_feeHistory", {"2", q("finalized")}, ""},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params[0]);
        const auto r = call(c.method, c.params);
        EXPECT_FALSE(r.error.has_value()) << r.error->message;
    }
}

// State methods answer at the block asked for, from the root it committed.
TEST_F(ChainFixture, StateAtPastBlocks) {
    const std::string from = q(hexData(testAddress(1)));
    // An empty wantNonce selects the error branch, with wantCode defaulting to the server error.
    struct Case {
        std::string selector;
        std::string wantNonce;  // "" when the answer is the error below
        std::string wantError = {};
        std::int64_t wantCode = kRpcServerError;
    };
    const std::string hash1 = evmHash(1);
    // The sender's nonce by height: block 1 uses nonces 0 to 2, giving 0x3; block 2 is empty and
    // keeps 0x3; block 3 uses 3 and 4, giving 0x5. earliest is height 1, the head tags name 3, and
    // height 4 is not held.
    const Case cases[] = {
        {q("0x1"), "0x3"},
        {q("0x2"), "0x3"},
        {q("0x3"), "0x5"},
        {q("latest"), "0x5"},
        {q("finalized"), "0x5"},
        {q("safe"), "0x5"},
        {q("earliest"), "0x3"},
        {R"({"blockNumber":"0x1"})", "0x3"},
        {R"({"blockHash":")" + hash1 + R"(","requireCanonical":true})", "0x3"},
        {R"({"blockHash":")" + hexData(cometHash(3)) + R"("})", "0x5"},
        {q("0x4"), "", "header not found"},
        {R"({"blockHash":"0x)" + std::string(64, '7') + R"("})", "", "header for hash not found"},
        {q("0x1x"), "", "invalid argument 1: invalid block number or tag: 0x1x", -32602},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        const auto r = call("eth_getTransactionCount", {from, c.selector});
        if (c.wantNonce.empty()) {
            ASSERT_TRUE(r.error.has_value());
            EXPECT_EQ(r.error->code, c.wantCode);
            EXPECT_EQ(r.error->message, c.wantError);
            continue;
        }
        ASSERT_FALSE(r.error.has_value()) << r.error->message;
        EXPECT_EQ(r.result, q(c.wantNonce));
    }
    // The sender paid for its transactions: its balance shrank from block to block.
    const auto balance1 = result("eth_getBalance", {from, q("0x1")});
    const auto balance3 = result("eth_getBalance", {from, q("0x3")});
    // Block 3's two transactions cost gas, so the balance at 3 differs from the balance at 1.
    EXPECT_NE(balance1, balance3);
    // Without a block parameter, the balance is read at the head.
    EXPECT_EQ(balance3, result("eth_getBalance", {from}));
    // Code that a later block deployed is absent before it; a call sees that block's state.
    const Address created = app->RPC_GetTx(txs[3].hash())->Receipt->ContractAddress;
    const std::string c = q(hexData(created));
    // At height 2 the block 3 creation has not happened: the code is empty and the nonce 0. At
    // height 3 the created account has nonce 1.
    EXPECT_EQ(result("eth_getCode", {c, q("0x2")}), json::value("0x"));
    EXPECT_EQ(result("eth_getProof", {c, "[]", q("0x2")}).at("nonce"), json::value("0x0"));
    EXPECT_EQ(result("eth_getProof", {c, "[]", q("0x3")}).at("nonce"), json::value("0x1"));
    // A call to the created contract at height 3 returns empty output.
    EXPECT_EQ(result("eth_call", {R"({"to":)" + c + "}", q("0x3")}), json::value("0x"));

    // A block that left the index no longer has its state served: an error, not today's value.
    app->RPC_SetRetention(2);
    // With retention 2, height 1 has left the index, so each state read there is refused with a
    // server error naming the height, while height 2 is still served.
    for (const char* m : {"eth_getBalance", "eth_getTransactionCount", "eth_getCode"}) {
        const auto r = call(m, {from, q("0x1")});
        ASSERT_TRUE(r.error.has_value()) << m;
        EXPECT_EQ(r.error->code, kRpcServerError);
        EXPECT_EQ(r.error->message, "historical state not available for block 1");
    }
    const auto st = call("eth_getStorageAt", {from, q("0x0"), q("0x1")});
    ASSERT_TRUE(st.error.has_value());
    EXPECT_EQ(st.error->message, "historical state not available for block 1");
    EXPECT_EQ(result("eth_getTransactionCount", {from, q("0x2")}), json::value("0x3"));
}

/// The executor keeps the state of the last block only.
struct ShortStateWindow : ChainFixture {
    // The variable must be set before the base SetUp creates the application. TearDown removes it,
    // so later tests in the same process get the default window.
    void SetUp() override {
        ::setenv("ORVEX_STATE_ROOTS_KEPT", "1", 1);
        ChainFixture::SetUp();
    }
    void TearDown() override { ::unsetenv("ORVEX_STATE_ROOTS_KEPT"); }
};

TEST_F(ShortStateWindow, StateOutsideTheWindowIsNotServed) {
    const std::string from = q(hexData(testAddress(1)));
    for (const char* at : {"0x1", "0x2"}) {
        const auto old = call("eth_getTransactionCount", {from, q(at)});
        ASSERT_TRUE(old.error.has_value()) << at;
        EXPECT_EQ(old.error->code, kRpcServerError);
        // at[2] is the digit after "0x", so the message names block 1 or block 2.
        EXPECT_EQ(old.error->message,
                  std::string("historical state not available for block ") + at[2]);
    }
    // Height 3 is the last block, and its state is the one kept.
    EXPECT_EQ(result("eth_getTransactionCount", {from, q("0x3")}), json::value("0x5"));
    EXPECT_EQ(result("eth_getTransactionCount", {from, q("latest")}), json::value("0x5"));
}

TEST_F(ChainFixture, DebugTracesReplayRecordedTransactions) {
    // The reverting txs[2], traced first by hash.
    const std::string revertHash = q(hexData(txs[2].hash().view()));
    // Off unless the settings enable the namespace: the answer peers give for an unserved one.
    EXPECT_EQ(call("debug_traceTransaction", {revertHash}).error->message, "method_not_supported");
    EXPECT_EQ(call("debug_traceCall", {"{}"}).error->code, -32601);

    // Copies the gateway, turns the debug namespace on and registers a second dispatcher; d keeps
    // answering without it.
    Gateway withDebug = *gw;
    withDebug.options.debugNamespace = true;
    RpcDispatcher dbg;
    registerGatewayMethods(dbg, withDebug);
    // Mirrors result() on the debug dispatcher: it fails the test on an error and returns null in
    // that case.
    const auto traced = [&](std::string_view method, std::vector<std::string> params) {
        std::vector<std::string_view> raw(params.begin(), params.end());
        RpcCallContext ctx;
        const auto r = dbg.dispatchMethod(method, RpcParams(raw), "1", ctx);
        EXPECT_FALSE(r.error.has_value()) << method << ": " << r.error->message;
        return r.error ? json::value() : json::parse(r.result);
    };
    // The receipt's gasUsed for txs[i], which each trace's gas figures must match.
    const auto receiptGas = [&](std::size_t i) {
        return str(result("eth_getTransactionReceipt", {q(hexData(txs[i].hash().view()))}),
                   "gasUsed");
    };

    // The third transaction of block 1 runs after the first two, on the genesis state.
    const auto call = traced("debug_traceTransaction",
                             {revertHash, R"({"tracer":"callTracer"})"});
    // From here on, `call` in this test names the trace JSON, shadowing the fixture's call method;
    // later lines go through traced and bad.
    EXPECT_EQ(str(call, "type"), "CALL");
    EXPECT_EQ(str(call, "to"), hexData(kRevert));
    EXPECT_EQ(str(call, "error"), "execution reverted");
    // 0x30d40 is the transaction's 200000 gas limit, and the trace's gasUsed must equal the
    // receipt's.
    EXPECT_EQ(str(call, "gas"), "0x30d40");
    EXPECT_EQ(str(call, "gasUsed"), receiptGas(2));

    // The struct logger on the LOG2 call: six steps, the gas the receipt charged.
    const auto logs = traced("debug_traceTransaction", {q(hexData(txs[0].hash().view()))});
    // Six struct-log steps, the fifth being LOG2.
    EXPECT_EQ(json::value(logs.at("structLogs").as_array().size()), json::value(6));
    EXPECT_EQ(logs.at("structLogs").as_array()[4].at("op"), json::value("LOG2"));
    // The struct logger writes gas as a JSON integer; converted to a hex quantity it must equal
    // the receipt's gasUsed.
    EXPECT_EQ(hexQuantity(static_cast<std::uint64_t>(logs.at("gas").as_int64())), receiptGas(0));
    EXPECT_EQ(logs.at("failed"), json::value(false));

    // A whole block, by number and by hash alike.
    const auto block = traced("debug_traceBlockByNumber", {q("0x3"), R"({"tracer":"callTracer"})"});
    // Block 3 holds two transactions, and the first, txs[3], is the creation.
    ASSERT_EQ(block.as_array().size(), 2u);
    EXPECT_EQ(str(block.as_array()[0], "txHash"), hexData(txs[3].hash().view()));
    EXPECT_EQ(str(block.as_array()[0].at("result"), "type"), "CREATE");
    EXPECT_EQ(traced("debug_traceBlockByHash", {q(evmHash(3)), R"({"tracer":"callTracer"})"}),
              block);
    // An empty block traces to an empty list.
    EXPECT_EQ(traced("debug_traceBlockByNumber", {q("0x2")}), json::array());

    // A call on the latest state, and the bad inputs.
    const auto pre = traced("debug_traceCall", {R"({"to":")" + hexData(kLog2) + R"("})",
                                                q("latest"), R"({"tracer":"prestateTracer"})"});
    // The prestate tracer keys accounts by lower-case hex address, and the called contract must be
    // among them.
    EXPECT_TRUE(pre.as_object().contains(hexData(kLog2)));
    // An override replaces the code the call runs: PUSH1 0x2a PUSH1 0 MSTORE PUSH1 32 PUSH1 0
    // RETURN answers 42 where the log contract answers nothing.
    const auto overridden = traced(
        "debug_traceCall",
        {R"({"to":")" + hexData(kLog2) + R"("})", q("latest"),
         R"({"tracer":"callTracer","stateOverrides":{")" + hexData(kLog2) +
             R"(":{"code":"0x602a60005260206000f3"}}})"});
    // 42 is 0x2a in the last byte of a 32-byte word: 62 zero digits, then 2a.
    EXPECT_EQ(str(overridden, "output"), "0x" + std::string(62, '0') + "2a");
    // Returns the error message, or "<no error>" when the call succeeds.
    const auto bad = [&](std::string_view method, std::vector<std::string> params) {
        std::vector<std::string_view> raw(params.begin(), params.end());
        RpcCallContext ctx;
        const auto r = dbg.dispatchMethod(method, RpcParams(raw), "1", ctx);
        return r.error ? r.error->message : std::string("<no error>");
    };
    EXPECT_EQ(bad("debug_traceTransaction", {q("0x" + std::string(64, '1'))}),
              "transaction 0x" + std::string(64, '1') + " not found");
    EXPECT_EQ(bad("debug_traceTransaction", {revertHash, R"({"tracer":"4byteTracer"})"}),
              "invalid argument 1: tracer not found: 4byteTracer");
    EXPECT_EQ(bad("debug_traceTransaction", {revertHash, R"({"timeout":"soon"})"}),
              "invalid argument 1: invalid timeout");
    // Height 9 is not held.
    EXPECT_EQ(bad("debug_traceBlockByNumber", {q("0x9")}), "block not found");
    // The call object is read as strictly as eth_call reads it.
    EXPECT_EQ(bad("debug_traceCall", {R"({"to":"0xZZ"})"}).rfind("invalid argument 0: to: ", 0),
              0u);
    // rfind(x, 0) == 0 tests a prefix: only the start of the message is fixed, and the member
    // reader supplies the rest.
    EXPECT_EQ(bad("debug_traceCall",
                  {R"({"to":")" + hexData(kLog2) + R"(","accessList":[{"address":"0x1"}]})"})
                  .rfind("invalid argument 0: accessList: ", 0),
              0u);
    EXPECT_EQ(bad("debug_traceCall", {R"({"to":")" + hexData(kLog2) + R"("})", q("latest"),
                                      R"({"stateOverrides":{"0x1":{}}})"})
                  .rfind("invalid argument 2: stateOverrides: ", 0),
              0u);
}

TEST(GoDuration, Forms) {
    using std::chrono::nanoseconds;
    // 1m30s is 60 s + 30 s = 90e9 ns, and 1.5s is 1.5e9 ns.
    EXPECT_EQ(parseGoDuration("5s"), nanoseconds(5'000'000'000));
    EXPECT_EQ(parseGoDuration("1m30s"), nanoseconds(90'000'000'000));
    EXPECT_EQ(parseGoDuration("250ms"), nanoseconds(250'000'000));
    EXPECT_EQ(parseGoDuration("1.5s"), nanoseconds(1'500'000'000));
    // Refused forms: empty, a bare number, a bare unit, an unknown unit, a fraction cut by its
    // unit, and a negative duration.
    for (const char* bad : {"", "5", "s", "5x", "1.s5", "-1s"})
        EXPECT_FALSE(parseGoDuration(bad).has_value()) << bad;
}

TEST_F(ChainFixture, StateOverridesAndAccessLists) {
    // Returns the error message, or "<no error>" when the call succeeds.
    const auto err = [&](std::string_view method, std::vector<std::string> params) {
        const auto r = call(method, std::move(params));
        return r.error ? r.error->message : std::string("<no error>");
    };
    // Code, balance and storage replaced for one call only.
    const std::string nowhere = "0x00000000000000000000000000000000000c0de1";
    // The call targets an address with no genesis code.
    const std::string to = R"({"to":")" + nowhere + R"("})";
    // 42 written as a 32-byte word.
    const std::string answer42 = "0x" + std::string(62, '0') + "2a";
    EXPECT_EQ(result("eth_call", {to, q("latest"),
                                  R"({")" + nowhere + R"(":{"code":"0x602a60005260206000f3"}})"}),
              json::value(answer42));
    // The code override lasted one call only: the same call without it returns empty output.
    EXPECT_EQ(result("eth_call", {to}), json::value("0x"));
    // SLOAD of slot 5, returned: "state" replaces the storage, "stateDiff" patches it.
    const std::string loader = R"("code":"0x60055460005260206000f3")";
    const std::string slot5 = R"("0x0000000000000000000000000000000000000000000000000000000000000005")";
    // stateDiff sets slot 5 to 0x2a, and the loader code returns that slot, so the answer is 42.
    EXPECT_EQ(result("eth_call", {to, q("latest"),
                                  R"({")" + nowhere + R"(":{)" + loader + R"(,"stateDiff":{)" +
                                      slot5 + R"(:"0x2a"}}})"}),
              json::value(answer42));
    EXPECT_EQ(err("eth_call", {to, q("latest"),
                               R"({")" + nowhere + R"(":{"state":{},"stateDiff":{}}})"}),
              "invalid argument 2: account " + nowhere + " has both 'state' and 'stateDiff'");
    // "0x12" is not a 20-byte address.
    EXPECT_EQ(err("eth_call", {to, q("latest"), R"({"0x12":{}})"}),
              "invalid argument 2: bad address 0x12");
    // "12" lacks the 0x prefix, so the balance is refused.
    EXPECT_EQ(err("eth_call", {to, q("latest"), R"({")" + nowhere + R"(":{"balance":"12"}})"}),
              "invalid argument 2: bad balance of " + nowhere);
    // A sender with no coins can move value once its balance is overridden.
    const std::string poor = "0x00000000000000000000000000000000000000aa";
    const std::string pay = R"({"from":")" + poor + R"(","to":")" + nowhere + R"(","value":"0x5"})";
    // Without an override the empty account cannot send value 5; overriding its balance to 0xff
    // lets the estimate succeed.
    EXPECT_EQ(err("eth_estimateGas", {pay}), "insufficient funds for transfer");
    EXPECT_FALSE(call("eth_estimateGas",
                      {pay, q("latest"), R"({")" + poor + R"(":{"balance":"0xff"}})"})
                     .error.has_value());

    // The log contract touches nothing but itself: an empty list; the reverting one says why.
    const auto list = result("eth_createAccessList", {R"({"to":")" + hexData(kLog2) + R"("})"});
    EXPECT_EQ(list.at("accessList"), json::array());
    EXPECT_EQ(str(list, "gasUsed"), "0x" + [] {
        // 21000 + 4 pushes + LOG2 (375 + 2 * 375 + 8 * 1 byte + 3 for the memory word).
        std::ostringstream o;
        // 21000 + 12 + 375 + 750 + 8 + 3 = 22148, which is 0x5684; the 12 is four pushes at 3 gas
        // each.
        o << std::hex << 21000 + 12 + 375 + 750 + 8 + 3;
        return o.str();
    }());
    const auto reverted =
        result("eth_createAccessList", {R"({"to":")" + hexData(kRevert) + R"("})"});
    // The reverting contract's access list carries the revert reason as error.
    EXPECT_EQ(str(reverted, "error"), "execution reverted");
}

TEST_F(ChainFixture, BlockReceiptsAndNodeFacts) {
    // Block 1's three receipts in block order, as eth_getTransactionReceipt answers each.
    const auto receipts = result("eth_getBlockReceipts", {q("0x1")});
    // Block 1's three receipts, each equal to the single-receipt answer for the same transaction.
    ASSERT_EQ(receipts.as_array().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(receipts.as_array()[i],
                  result("eth_getTransactionReceipt", {q(hexData(txs[i].hash().view()))}));
    // evmHash(1) is 66 characters, so eth_getBlockReceipts takes the by-hash path. "0x2" and
    // "0x99" are shorter and read as numbers: the empty block gives [], the unheld one null.
    EXPECT_EQ(result("eth_getBlockReceipts", {q(evmHash(1))}), receipts);
    EXPECT_EQ(result("eth_getBlockReceipts", {q("0x2")}), json::array());
    EXPECT_EQ(result("eth_getBlockReceipts", {q("0x99")}), json::value(nullptr));

    EXPECT_EQ(result("eth_accounts"), json::array());
    EXPECT_EQ(result("net_listening"), json::value(true));
    // keccak256("") and keccak256(0x68656c6c6f = "hello").
    EXPECT_EQ(result("web3_sha3", {q("0x")}),
              json::value("0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"));
    EXPECT_EQ(result("web3_sha3", {q("0x68656c6c6f")}),
              json::value("0x1c8aff950685c2ed4bc3174f3472287b56d9517b9c948127319a09a7a36deac8"));
    // The data lacks its 0x prefix, which is an invalid parameter.
    EXPECT_EQ(call("web3_sha3", {q("68656c6c6f")}).error->code, -32602);
}

TEST_F(ChainFixture, ServedOverHttp) {
    HttpServer server;
    // The server gets its own copy of the dispatcher in a shared_ptr.
    auto shared = std::make_shared<RpcDispatcher>(d);
    addGatewayRoutes(server, shared, *gw);
    // Port 0 lets the system pick a free port; the connection uses whatever port() reports.
    ASSERT_TRUE(server.start("127.0.0.1:0"));
    testing::TestConnection conn(server.port());
    // A batch of two calls: the head, and block 9, which is not held and answers a null result in
    // its own entry.
    const auto r = conn.request(
        "POST", "/rpc",
        R"([{"jsonrpc":"2.0","id":1,"method":"eth_blockNumber"},)"
        R"({"jsonrpc":"2.0","id":2,"method":"eth_getBlockByNumber","params":["0x9",false]}])");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(
        r->body,
        R"([{"jsonrpc":"2.0","result":"0x3","id":1},{"jsonrpc":"2.0","result":null,"id":2}])");
    // The transport rules on the gateway: a notification is run and not answered; a malformed
    // parameter, named parameters and a request that is not one each get their own code.
    struct Case {
        std::string body;
        std::string want;
    };
    // Notifications carry no id and produce an empty body, even when a batch holds only
    // notifications; a batch mixing a call and a notification answers the call alone. The error
    // rows cover a bad parameter (-32602), named parameters (-32602), a string params value
    // (-32600) and unparseable text (-32700 with a null id).
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","method":"eth_blockNumber"})", ""},
        {R"([{"jsonrpc":"2.0","method":"eth_blockNumber"},{"jsonrpc":"2.0","method":"eth_chainId"}])",
         ""},
        {R"({"jsonrpc":"2.0","id":3,"method":"eth_getBlockByNumber","params":["-0x1",false]})",
         R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid argument 0: invalid block number or tag: -0x1"},"id":3})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"eth_getBlockByNumber","params":{"block":"0x1"}})",
         R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid params: parameters must be a list"},"id":4})"},
        {R"({"jsonrpc":"2.0","id":5,"method":"eth_blockNumber","params":"x"})",
         R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"invalid request"},"id":5})"},
        {R"([{"jsonrpc":"2.0","id":6,"method":"eth_blockNumber"},{"jsonrpc":"2.0","method":"eth_blockNumber"}])",
         R"([{"jsonrpc":"2.0","result":"0x3","id":6}])"},
        {"[oops", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"},"id":null})"},
    };
    for (const auto& c : cases) {
        const auto a = conn.request("POST", "/rpc", c.body);
        ASSERT_TRUE(a.has_value()) << c.body;
        EXPECT_EQ(a->status, 200) << c.body;
        EXPECT_EQ(a->body, c.want) << c.body;
    }
    // Without a CometBFT client there is no /consensus-key route.
    const auto key = conn.request("GET", "/consensus-key", "");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->status, 404);
    // Stops the server, giving it 100 ms to finish.
    server.shutdown(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace orvex::rpc
