// The slash webhook against a receiver of the test's own on loopback.

#include "orvex/rpc/slash_webhook.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "orvex/app/app.hpp"
#include "orvex/common/log.hpp"
#include "orvex/rpc/http_server.hpp"
#include "support/test_env.hpp"

namespace orvex::rpc {
namespace {

TEST(SlashWebhook, Body) {
    app::SlashAction a;
    a.Height = 7;
    a.Proposer = Address::fromRight(Bytes(20, 0xab));
    a.Amount = 250;
    a.Reward = 0;
    a.When = 1700000000;
    EXPECT_EQ(slashWebhookBody(a),
              R"({"amount":"0xfa","challenger":"0x0000000000000000000000000000000000000000",)"
              R"("height":7,"proposer":"0xABaBaBaBABabABabAbAbABAbABabababaBaBABaB",)"
              R"("reason":"fault_proof","reward":"0x0","when":1700000000})");
    a.Bps = 2500;
    EXPECT_TRUE(slashWebhookBody(a).starts_with(R"({"amount":"0xfa","bps":2500,)"));
}

/// A receiver that answers each post with the next status of its script (200 when the script
/// is used up) and keeps what it was sent.
struct Receiver {
    std::mutex mu;
    std::vector<int> script;
    std::vector<std::string> bodies;  // of every post, answered or not
    std::vector<std::string> auths;
    HttpServer server;

    Receiver() {
        server.handle("/slash", [this](HttpContext& ctx) {
            std::lock_guard lock(mu);
            bodies.push_back(ctx.request().body);
            auths.emplace_back(ctx.request().header("Authorization"));
            int status = 200;
            if (!script.empty()) {
                status = script.front();
                script.erase(script.begin());
            }
            ctx.response().status = status;
            ctx.response().body = "seen";
        });
        EXPECT_TRUE(server.start("127.0.0.1:0"));
    }
    ~Receiver() { server.shutdown(std::chrono::milliseconds(100)); }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(server.port()) + "/slash";
    }
};

std::int64_t heightOf(const std::string& body) {
    const auto at = body.find("\"height\":");
    return std::stoll(body.substr(at + 9));
}

// A receiver answering 500 gets the action again at the next delivery, ahead of actions queued
// meanwhile; one that does not answer within the time-out counts as a failure too.
TEST(SlashWebhook, RequeuesWhatWasNotTaken) {
    const std::string genesis = app::testing::writeLondonGenesis(
        "slash-webhook", R"("0x0000000000000000000000000000000000000000": {"balance": "1000"})");
    const auto dedupe = std::filesystem::temp_directory_path() /
                        ("orvex-slash-webhook-" + std::to_string(::getpid()) + ".json");
    app::testing::ScopedEnv env({{"ORVEX_GENESIS", genesis},
                                 {"ORVEX_PBS_REQUIRED", "false"},
                                 {"ORVEX_QC_ENFORCE", "false"},
                                 {"ORVEX_CHALLENGE_WINDOW_SEC", "600"},
                                 {"ORVEX_DISPUTE_DEDUPE", dedupe.string()}});
    std::unique_ptr<app::OrvexApp> a;
    {
        ScopedLogCapture quiet;
        a = app::OrvexApp::NewOrvexApp();
    }
    for (std::int64_t h = 1; h <= 4; ++h) {
        abci::FinalizeBlockRequest req;
        req.height = h;
        req.hash = Bytes(32, 1);
        req.time.seconds = 4'000'000'000;
        ASSERT_TRUE(a->FinalizeBlock(req));
        ASSERT_TRUE(a->Commit({}));
    }
    Receiver rx;
    rx.script = {204, 500, 204};  // 1 taken, 2 refused, 3 taken
    SlashWebhookSettings s;
    s.url = rx.url();
    s.token = "hook-token";
    s.timeout = std::chrono::milliseconds(2000);
    SlashWebhook hook(*a, s, parseHttpUrl(s.url).value());

    ScopedLogCapture cap;
    for (std::int64_t h = 1; h <= 3; ++h)
        ASSERT_TRUE(a->ApplyDisputeResult(h, false, {}));
    EXPECT_EQ(hook.deliverOnce(), 2u);
    ASSERT_TRUE(a->ApplyDisputeResult(4, false, {}));
    EXPECT_EQ(hook.deliverOnce(), 2u);  // 2 again, then 4
    EXPECT_EQ(hook.deliverOnce(), 0u);
    {
        std::lock_guard lock(rx.mu);
        std::vector<std::int64_t> heights;
        for (const auto& b : rx.bodies)
            heights.push_back(heightOf(b));
        EXPECT_EQ(heights, (std::vector<std::int64_t>{1, 2, 3, 2, 4}));
        EXPECT_EQ(rx.auths.front(), "Bearer hook-token");
    }
    for (const auto& line : cap.lines())
        EXPECT_EQ(line.find("hook-token"), std::string::npos) << line;
    EXPECT_TRUE(a->PopSlashQueue().empty());

    // Nobody listening: the action stays queued.
    SlashWebhookSettings gone = s;
    gone.url = "http://127.0.0.1:1/slash";
    SlashWebhook dead(*a, gone, parseHttpUrl(gone.url).value());
    ASSERT_TRUE(a->ApplyDisputeResult(1, true, {}));  // valid: no slash
    ASSERT_TRUE(a->ApplyDisputeResult(2, false, Address::fromRight(Bytes(20, 1))));
    EXPECT_EQ(dead.deliverOnce(), 0u);
    EXPECT_EQ(a->PopSlashQueue().size(), 1u);
    std::filesystem::remove(dedupe);
    std::filesystem::remove(genesis);
}

}  // namespace
}  // namespace orvex::rpc
