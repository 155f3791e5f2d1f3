// The orvex_* methods against a real OrvexApp with three recorded blocks in a 600 s window.

#include <chrono>
#include <filesystem>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "orvex/app/app.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"
#include "orvex/rpc/gateway.hpp"
#include "support/test_env.hpp"
#include "support/test_tx.hpp"

namespace orvex::rpc {
namespace {

namespace json = boost::json;
using app::testing::signedTx;
using app::testing::testAddress;

// Wraps text in JSON quotes, so q("1") is a string parameter while a bare "1" is a JSON number.
std::string q(std::string_view s) {
    return "\"" + std::string(s) + "\"";
}

// Each test gets a fresh app, gateway and dispatcher from SetUp, with three finalized blocks:
// block 1 holds three transactions, block 2 none and block 3 one.
struct OrvexMethods : ::testing::Test {
    const std::string genesis = app::testing::writeLondonGenesis(
        "orvex-methods",
        "\"" + hexData(testAddress(1).view()) + R"(": {"balance": "1000000000000000000000"})");
    // The name carries the process id so that separate runs do not share the file; TearDown
    // deletes it.
    const std::filesystem::path dedupe =
        std::filesystem::temp_directory_path() /
        ("orvex-methods-dedupe-" + std::to_string(::getpid()) + ".json");
    // As a member initialiser this runs before SetUp constructs the app, so the app sees these
    // variables.
    app::testing::ScopedEnv env{app::testing::Vars{{"ORVEX_GENESIS", genesis},
                                                   {"ORVEX_PBS_REQUIRED", "false"},
                                                   {"ORVEX_QC_ENFORCE", "false"},
                                                   {"ORVEX_CHALLENGE_WINDOW_SEC", "600"},
                                                   {"ORVEX_DISPUTE_DEDUPE", dedupe.string()}}};
    std::unique_ptr<app::OrvexApp> app;
    std::unique_ptr<Gateway> gw;
    RpcDispatcher d;
    std::vector<std::vector<app::DisputeEvent>> published;

    void SetUp() override {
        {
            // Log output is captured only while the app is constructed.
            ScopedLogCapture quiet;
            app = app::OrvexApp::NewOrvexApp();
        }
        // "tok" is the dispute token the verdict tests pass. The admin token is set afterwards for
        // the Bearer case.
        gw = std::make_unique<Gateway>(Gateway{*app, nullptr, "", "tok", {}, nullptr});
        gw->adminToken = "admin";
        // Records each published batch so the dispute test can count publications.
        gw->publishFinality = [this](std::vector<app::DisputeEvent> ev, std::int64_t) {
            published.push_back(std::move(ev));
        };
        registerGatewayMethods(d, *gw);
        // Block times lie 100000 s ahead, so the 600 s challenge windows are still open and
        // orvex_getFinalizedHead answers null until a verdict.
        const std::int64_t future = std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count() +
                                    100'000;
        finalize(1, {signedTx(1, 0), signedTx(1, 1), signedTx(1, 2)}, future);
        finalize(2, {}, future + 1);
        finalize(3, {signedTx(1, 3)}, future + 2);
    }
    void TearDown() override {
        std::filesystem::remove(dedupe);
        std::filesystem::remove(genesis);
    }
    void finalize(std::int64_t h, const std::vector<core::Transaction>& txs, std::int64_t time) {
        abci::FinalizeBlockRequest req;
        req.height = h;
        for (const auto& t : txs)
            req.txs.push_back(t.encode());
        // The consensus hash is 32 bytes of 0xa0 + h, for example 0xa3 for block 3, which the
        // dispute event's blockHash later shows.
        req.hash = Bytes(32, static_cast<std::uint8_t>(0xa0 + h));
        req.time.seconds = time;
        // A failed ASSERT here returns only from this helper, but the test is still marked failed.
        ASSERT_TRUE(app->FinalizeBlock(req));
        ASSERT_TRUE(app->Commit({}));
    }
    RpcResponse call(std::string_view method, std::vector<std::string> params = {},
                     const HttpRequest* http = nullptr) {
        // RpcParams holds views into params, which stays alive until call returns.
        std::vector<std::string_view> raw(params.begin(), params.end());
        RpcCallContext ctx;
        ctx.http = http;
        return d.dispatchMethod(method, RpcParams(raw), "1", ctx);
    }
    // On error this returns a null value, so the caller's comparisons fail rather than parsing an
    // empty result.
    json::value result(std::string_view method, std::vector<std::string> params = {}) {
        const auto r = call(method, std::move(params));
        EXPECT_FALSE(r.error.has_value()) << method << ": " << r.error->message;
        return r.error ? json::value() : json::parse(r.result);
    }
    std::string error(std::string_view method, std::vector<std::string> params = {}) {
        const auto r = call(method, std::move(params));
        EXPECT_TRUE(r.error.has_value()) << method << " answered " << r.result;
        return r.error ? r.error->message : std::string();
    }
    std::string hexOf(const Bytes& b) { return hexData(BytesView(b.data(), b.size())); }
};

// The two height forms: hex-or-current reads only "0x" numbers; flexible also reads "latest"
// and decimal.
TEST_F(OrvexMethods, HeightParameters) {
    struct Case {
        const char* method;
        std::vector<std::string> params;
        // -1 marks a case expected to answer null.
        std::int64_t height;  // -1: null
    };
    // getTraceRoot and getDACommitment read flexibly: "1" is block 1, while "abc", "0xzz", "" and
    // the bare number 1 give the head, 3. getStateRoot reads only "0x", so "1" and "0x" give 3.
    // 0x63 is 99, past the head, hence null.
    const Case cases[] = {
        {"orvex_getTraceRoot", {}, 3},           {"orvex_getTraceRoot", {q("latest")}, 3},
        {"orvex_getTraceRoot", {q("LATEST")}, 3}, {"orvex_getTraceRoot", {q("")}, 3},
        {"orvex_getTraceRoot", {q("1")}, 1},      {"orvex_getTraceRoot", {q("0x1")}, 1},
        {"orvex_getTraceRoot", {q("abc")}, 3},    {"orvex_getTraceRoot", {"1"}, 3},
        {"orvex_getTraceRoot", {q("0x63")}, -1},  {"orvex_getTraceRoot", {q("0xzz")}, 3},
        {"orvex_getStateRoot", {}, 3},           {"orvex_getStateRoot", {q("1")}, 3},
        {"orvex_getStateRoot", {q("0x1")}, 1},    {"orvex_getStateRoot", {q("0x")}, 3},
        {"orvex_getStateRoot", {q("0x63")}, -1},  {"orvex_getDACommitment", {q("2")}, 2},
        {"orvex_getDACommitment", {q("0x63")}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + (c.params.empty() ? "" : " " + c.params[0]));
        const json::value v = result(c.method, c.params);
        if (c.height < 0) {
            EXPECT_TRUE(v.is_null());
            continue;
        }
        // Expected values come from the app's own block records.
        const auto b = app->RPC_GetBlockByNumber(c.height);
        if (std::string_view(c.method) == "orvex_getStateRoot") {
            EXPECT_EQ(v, json::value(hexOf(b->StateRoot)));
            continue;
        }
        EXPECT_EQ(v.at("blockNumber"),
                  json::value(hexQuantity(static_cast<std::uint64_t>(c.height))));
    }
    // The full serialisation pins both the set of members and their sorted order.
    const json::value tr = result("orvex_getTraceRoot", {q("0x1")});
    const auto b1 = app->RPC_GetBlockByNumber(1);
    EXPECT_EQ(json::serialize(tr),
              R"({"blockHash":")" + hexOf(b1->EVMHash) +
                  R"(","blockNumber":"0x1","cometbftHash":")" + hexOf(b1->BlockHash) +
                  R"(","traceRoot":")" + hexOf(b1->TraceRoot) + R"("})");
    const json::value da = result("orvex_getDACommitment", {q("0x1")});
    EXPECT_EQ(da.at("commitment"), json::value(hexOf(b1->DACommitment)));
    // The commitment's params are written too, including their scheme name.
    EXPECT_EQ(da.at("params").at("scheme"), json::value("xor-erasure-v1"));
}

TEST_F(OrvexMethods, TraceProofsAndSlices) {
    const auto b1 = app->RPC_GetBlockByNumber(1);
    // Leaf 2 of block 1 is its third transaction's hash, and with three leaves the proof holds two
    // hashes.
    const json::value p = result("orvex_getTraceProof", {q("0x1"), q("2")});
    EXPECT_EQ(p, result("orvex_getTraceProof", {q("0x1"), q("0x2")}));
    EXPECT_EQ(p.at("index"), json::value("0x2"));
    EXPECT_EQ(p.at("blockNumber"), json::value("0x1"));
    EXPECT_EQ(p.at("traceRoot"), json::value(hexOf(b1->TraceRoot)));
    EXPECT_EQ(p.at("leaf"), json::value(hexData(b1->TxHashes[2].view())));
    EXPECT_EQ(p.at("proof").as_array().size(), 2u);
    // Index 5 is past the three leaves, which gives null rather than an error.
    EXPECT_TRUE(result("orvex_getTraceProof", {q("0x1"), q("0x5")}).is_null());
    EXPECT_EQ(error("orvex_getTraceProof", {q("0x1")}), "missing params");

    // Start 1 with count 5 over three leaves yields only leaves 1 and 2, and no next because the
    // end was reached.
    const json::value s = result("orvex_getTraceSlice", {q("1"), q("0x1"), q("0x5")});
    const auto& items = s.at("items").as_array();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].at("index"), json::value("0x1"));
    EXPECT_FALSE(s.as_object().contains("next"));
    for (const auto& it : items) {
        // Each item's proof is either its own list or indices into the shared one.
        EXPECT_NE(it.at("proof").is_null(), it.at("indices").is_null());
    }
    // Count 1 from leaf 0 stops early, so next points at leaf 1.
    const json::value first = result("orvex_getTraceSlice", {q("0x1"), q("0x0"), q("0x1")});
    EXPECT_EQ(first.at("next"), json::value("0x1"));
    // A decimal "5" count reads as 0 through hexOrZero and is refused.
    EXPECT_FALSE(error("orvex_getTraceSlice", {q("0x1"), q("0x0"), q("5")}).empty());
    EXPECT_EQ(error("orvex_getTraceSlice", {q("0x1"), q("0x0")}), "missing params");
}

TEST_F(OrvexMethods, RetentionIsGuarded) {
    // Default state: retention 10000, block 1 as earliest, and the head available.
    EXPECT_EQ(json::serialize(result("orvex_getRetention")),
              R"({"archival":false,"available":true,"earliest":"0x1","retention":10000})");
    // Height 99 is beyond the head, so it is reported unavailable.
    EXPECT_EQ(json::serialize(result("orvex_getRetention", {q("0x63")})),
              R"({"archival":false,"available":false,"earliest":"0x1","retention":10000})");
    EXPECT_EQ(error("orvex_setRetention"), "missing params");
    // A missing or wrong token changes nothing, as the unchanged answer below confirms.
    EXPECT_EQ(error("orvex_setRetention", {"1"}), "unauthorized");
    EXPECT_EQ(error("orvex_setRetention", {"1", q("wrong")}), "unauthorized");
    EXPECT_EQ(json::serialize(result("orvex_getRetention")),
              R"({"archival":false,"available":true,"earliest":"0x1","retention":10000})");
    // Retention 0 with the dispute token makes the index archival.
    EXPECT_EQ(result("orvex_setRetention", {"0", q("tok")}), json::value(true));
    EXPECT_EQ(result("orvex_getRetention").at("archival"), json::value(true));
    HttpRequest http;
    http.headers.push_back({"Authorization", "Bearer admin"});
    // The admin token in an Authorization header is enough; retention 1 with head 3 moves earliest
    // to 0x3.
    const auto r = call("orvex_setRetention", {"1"}, &http);
    ASSERT_FALSE(r.error.has_value());
    EXPECT_EQ(json::serialize(result("orvex_getRetention")),
              R"({"archival":false,"available":true,"earliest":"0x3","retention":1})");
}

TEST_F(OrvexMethods, DisputesAndSlashes) {
    // Before any verdict nothing is finalized, because the challenge windows are still open.
    EXPECT_TRUE(result("orvex_getFinalizedHead").is_null());
    EXPECT_EQ(error("orvex_setDisputeResult", {q("0x1"), "true"}), "missing params");
    EXPECT_EQ(error("orvex_setDisputeResult", {q("0x1"), "true", q("bad")}), "unauthorized");
    // Height 0x63 passes the token check and then fails in the app.
    EXPECT_EQ(error("orvex_setDisputeResult", {q("0x63"), "false", q("tok")}),
              "block 99 not found");
    // A valid verdict finalizes block 2 at once, and its challengeEnds then reads 0.
    EXPECT_EQ(result("orvex_setDisputeResult", {q("0x2"), "true", q("tok")}), json::value(true));
    const json::value head = result("orvex_getFinalizedHead");
    const auto b2 = app->RPC_GetBlockByNumber(2);
    EXPECT_EQ(json::serialize(head),
              R"({"blockHash":")" + hexOf(b2->EVMHash) + R"(","blockNumber":"0x2",)" +
                  R"("challengeEnds":0,"cometbftHash":")" + hexOf(b2->BlockHash) +
                  R"(","daCommitment":")" + hexOf(b2->DACommitment) +
                  R"(","finalized":true,"stateRoot":")" + hexOf(b2->StateRoot) +
                  R"(","traceRoot":")" + hexOf(b2->TraceRoot) + R"("})");

    // The proposer (the genesis coinbase) collected the fees of blocks 1 and 3: there is a
    // balance to slash.
    const std::string challenger = "0x52908400098527886e0f7030069857d2e4169ee7";
    // An invalid verdict with a challenger queues a slash against block 3's proposer.
    EXPECT_EQ(result("orvex_setDisputeResult", {q("0x3"), "false", q("tok"), q(challenger)}),
              json::value(true));
    const json::value events = result("orvex_getDisputeEvents");
    // Each verdict produced an event, and the second one is block 3's.
    ASSERT_EQ(events.as_array().size(), 2u);
    const auto& e = events.as_array()[1].as_object();
    EXPECT_EQ(e.at("height"), json::value("0x3"));
    EXPECT_EQ(e.at("valid"), json::value(false));
    EXPECT_EQ(e.at("challenger"), json::value("0x52908400098527886E0F7030069857D2E4169EE7"));
    EXPECT_EQ(e.at("proposer"), json::value("0x0000000000000000000000000000000000000000"));
    EXPECT_EQ(e.at("slashProposer"), json::value(true));
    EXPECT_EQ(e.at("rewardChallenger"), json::value(true));
    // Equals the consensus hash that finalize gave block 3.
    EXPECT_EQ(e.at("blockHash"), json::value(hexOf(Bytes(32, 0xa3))));
    EXPECT_TRUE(e.at("time").as_string().starts_with("0x"));
    // Eleven members, one per field that writeDisputeEvent emits.
    EXPECT_EQ(e.size(), 11u);
    // The drained events reached the publisher as a single batch.
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].size(), 2u);
    // A second drain is empty and, being empty, is not published.
    EXPECT_EQ(result("orvex_getDisputeEvents"), json::array());
    EXPECT_EQ(published.size(), 1u);

    const json::value slashes = result("orvex_getSlashQueue");
    ASSERT_EQ(slashes.as_array().size(), 1u);
    const auto& s = slashes.as_array()[0].as_object();
    EXPECT_EQ(s.at("height"), json::value("0x3"));
    EXPECT_EQ(s.at("reason"), json::value("fault_proof"));
    EXPECT_NE(s.at("amount"), json::value("0x0"));
    // Six members, matching writeSlash.
    EXPECT_EQ(s.size(), 6u);
    // Draining again gives an empty queue.
    EXPECT_EQ(result("orvex_getSlashQueue"), json::array());

    // No token configured: every verdict is refused.
    Gateway open{*app, nullptr, "", "", {}, nullptr};
    // A separate dispatcher holds only the orvex methods and a gateway with an empty dispute
    // token; an empty token parameter is still refused.
    RpcDispatcher d2;
    registerOrvexMethods(d2, open);
    std::vector<std::string> p{q("0x1"), "true", q("")};
    std::vector<std::string_view> raw(p.begin(), p.end());
    RpcCallContext ctx;
    const auto r = d2.dispatchMethod("orvex_setDisputeResult", RpcParams(raw), "1", ctx);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message, "unauthorized");
    // The fixture's gateway has no upstream client, so the consensus key answer is the
    // upstream_unreachable object.
    EXPECT_EQ(result("orvex_getConsensusKey"), json::parse(R"({"error":"upstream_unreachable"})"));
}

}  // namespace
}  // namespace orvex::rpc
