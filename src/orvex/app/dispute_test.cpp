// The challenge window and dispute verdicts against a real OrvexApp that finalizes empty blocks.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "orvex/app/app.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"
#include "support/test_app.hpp"

namespace orvex::app {
namespace {

using testing::ScopedEnv;
using testing::Vars;

// The genesis coinbase (the zero address) proposes every block and holds 1000 wei to slash.
const std::string& genesisPath() {
    static const std::string path = testing::writeLondonGenesis(
        "dispute", R"("0x0000000000000000000000000000000000000000": {"balance": "1000"})");
    return path;
}

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

/// Block times far ahead of the local clock: only FinalizeBlock's own sweep (at block time)
/// closes windows, never a query's sweep at the local clock.
const std::int64_t T = unixNow() + 1'000'000;

const Address kChallenger = Address::fromRight(Bytes(20, 0xcc));

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        path = std::filesystem::temp_directory_path() /
               ("orvex-dispute-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter()++));
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::string file(const char* name) const { return (path / name).string(); }
};

struct Chain {
    TempDir dir;
    std::unique_ptr<ScopedEnv> env;
    std::unique_ptr<OrvexApp> app;

    explicit Chain(Vars vars = {}, std::int64_t window = 600) { open(std::move(vars), window); }
    void open(Vars vars, std::int64_t window) {
        Vars all{{"ORVEX_CHALLENGE_WINDOW_SEC", std::to_string(window)},
                 {"ORVEX_DISPUTE_DEDUPE", dir.file("dedupe.json")}};
        all.insert(all.end(), vars.begin(), vars.end());
        app.reset();
        env.reset();  // first: its destructor unsets what it set
        env = std::make_unique<ScopedEnv>(testing::appVars(genesisPath(), std::move(all)));
        ScopedLogCapture quiet;
        app = OrvexApp::NewOrvexApp();
    }
    void block(std::int64_t height, std::int64_t time) {
        abci::FinalizeBlockRequest req;
        req.height = height;
        req.hash = Bytes(32, static_cast<std::uint8_t>(height));
        req.time.seconds = time;
        ASSERT_TRUE(app->FinalizeBlock(req));
        ASSERT_TRUE(app->Commit({}));
    }
    blockRecord rec(std::int64_t h) { return *app->Blocks().at(h); }
    std::int64_t head() { return app->RPC_FinalizedHead().first; }
};

// Blocks at T, T+5, T+10 with a 600 s window: each closes exactly at its expiry, the head
// follows, and nothing closes early.
TEST(ChallengeWindow, SweepClosesWindowsInOrder) {
    Chain c;
    c.block(1, T);
    c.block(2, T + 5);
    c.block(3, T + 10);
    EXPECT_EQ(c.rec(1).ChallengeExpiry, T + 600);
    EXPECT_FALSE(c.rec(1).Finalized);
    EXPECT_EQ(c.head(), 0);
    EXPECT_EQ(c.app->RPC_GetFinalizedHead(), nullptr);
    c.block(4, T + 599);
    EXPECT_FALSE(c.rec(1).Finalized);
    c.block(5, T + 600);
    EXPECT_TRUE(c.rec(1).Finalized);
    EXPECT_FALSE(c.rec(2).Finalized);
    EXPECT_EQ(c.head(), 1);
    c.block(6, T + 604);
    EXPECT_FALSE(c.rec(2).Finalized);
    c.block(7, T + 605);
    EXPECT_TRUE(c.rec(2).Finalized);
    EXPECT_EQ(c.head(), 2);
    EXPECT_EQ(c.app->RPC_GetFinalizedHead()->Height, 2);
}

// Window 0: every block is final at once and becomes the head; there is nothing to sweep.
TEST(ChallengeWindow, ZeroWindowFinalAtOnce) {
    Chain c({}, 0);
    c.block(1, T);
    c.block(2, T + 1);
    EXPECT_TRUE(c.rec(2).Finalized);
    EXPECT_EQ(c.rec(2).ChallengeExpiry, 0);
    EXPECT_EQ(c.head(), 2);
    // A verdict still applies: invalidating the head moves it back.
    ASSERT_TRUE(c.app->ApplyDisputeResult(2, false, kChallenger));
    EXPECT_EQ(c.head(), 1);
    EXPECT_TRUE(c.rec(2).Invalidated);
}

TEST(ChallengeWindow, VerdictsMoveTheHead) {
    Chain c;
    for (std::int64_t h = 1; h <= 9; ++h)
        c.block(h, T + h);
    c.block(10, T + 607);  // closes the windows of 1..7
    ASSERT_EQ(c.head(), 7);

    // Invalid for the head: back to 6.
    ASSERT_TRUE(c.app->ApplyDisputeResult(7, false, kChallenger));
    EXPECT_EQ(c.head(), 6);
    const blockRecord seven = c.rec(7);
    EXPECT_TRUE(seven.Invalidated);
    EXPECT_FALSE(seven.Finalized);
    EXPECT_GT(seven.DisputeAt, 0);

    // Valid for pending 9 above the head: final at once, expiry cleared, head 9.
    ASSERT_TRUE(c.app->ApplyDisputeResult(9, true, {}));
    EXPECT_TRUE(c.rec(9).Finalized);
    EXPECT_EQ(c.rec(9).ChallengeExpiry, 0);
    EXPECT_EQ(c.head(), 9);

    // Invalid for pending 8 below the head: head unchanged; once its window passes it is
    // closed but never the head.
    ASSERT_TRUE(c.app->ApplyDisputeResult(8, false, {}));
    EXPECT_EQ(c.head(), 9);
    c.block(11, T + 700);
    EXPECT_TRUE(c.rec(8).Finalized);
    EXPECT_TRUE(c.rec(8).Invalidated);
    EXPECT_EQ(c.head(), 9);

    // The other verdict of 7 has its own key: 7 is final again (the head stays at 9).
    ASSERT_TRUE(c.app->ApplyDisputeResult(7, true, kChallenger));
    EXPECT_FALSE(c.rec(7).Invalidated);
    EXPECT_EQ(c.head(), 9);

    // Invalid for the head 9 now: the head falls back to the highest valid final block, 7.
    ASSERT_TRUE(c.app->ApplyDisputeResult(9, false, kChallenger));
    EXPECT_EQ(c.head(), 7);

    const auto events = c.app->PopDisputeEvents();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].Height, 7);
    EXPECT_FALSE(events[0].Valid);
    EXPECT_TRUE(events[0].SlashProposer);
    EXPECT_TRUE(events[0].RewardChallenger);
    EXPECT_EQ(events[0].BlockHash, Bytes(32, 7));
    EXPECT_EQ(events[0].When, seven.DisputeAt);
    EXPECT_TRUE(events[1].Valid);
    EXPECT_FALSE(events[1].SlashProposer);
    EXPECT_FALSE(events[2].RewardChallenger);  // zero challenger
    EXPECT_TRUE(c.app->PopDisputeEvents().empty());
}

// A verdict for a height the index does not hold fails, and counts as handled: the same
// verdict again does nothing and succeeds.
TEST(ChallengeWindow, UnknownHeightAndRepeats) {
    Chain c;
    c.block(1, T);
    const auto r = c.app->ApplyDisputeResult(99, false, kChallenger);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "block 99 not found");
    EXPECT_TRUE(c.app->ApplyDisputeResult(99, false, kChallenger));

    ASSERT_TRUE(c.app->ApplyDisputeResult(1, false, kChallenger));
    ASSERT_TRUE(c.app->ApplyDisputeResult(1, false, kChallenger));
    EXPECT_EQ(c.app->PopDisputeEvents().size(), 1u);
    EXPECT_EQ(c.app->PopSlashQueue().size(), 1u);
    EXPECT_EQ(c.app->disputeDedupeEntries(), 2u);
}

// The slash: a share of the proposer's balance (1000 wei), capped, with the challenger's
// reward taken from it or from the block's priority fees (none between blocks).
TEST(ChallengeWindow, SlashAmounts) {
    struct Case {
        Vars env;
        Address challenger;
        std::int64_t amount;  // 0: no slash queued
        std::int64_t reward;
    };
    const Case cases[] = {
        {{{"ORVEX_SLASH_BPS", "2500"}}, kChallenger, 250, 125},
        {{{"ORVEX_SLASH_BPS", "2500"}, {"ORVEX_SLASH_AMOUNT_WEI", "100"}}, kChallenger, 100, 50},
        {{{"ORVEX_SLASH_BPS", "2500"}}, Address{}, 250, 0},
        {{{"ORVEX_SLASH_BPS", "2500"}, {"ORVEX_REWARD_FROM_SLASH", "false"}}, kChallenger, 250, 0},
        {{{"ORVEX_SLASH_BPS", "2500"}, {"ORVEX_CHALLENGER_REWARD_BPS", "0"}}, kChallenger, 250, 0},
        {{}, kChallenger, 1000, 500},
        {{{"ORVEX_SLASH_AMOUNT_WEI", "0"}}, kChallenger, 1000, 500},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::PrintToString(k.env));
        Chain c(k.env);
        c.block(1, T);
        ASSERT_TRUE(c.app->ApplyDisputeResult(1, false, k.challenger));
        const auto slashes = c.app->PopSlashQueue();
        ASSERT_EQ(slashes.size(), 1u);
        const SlashAction& s = slashes[0];
        EXPECT_EQ(s.Height, 1);
        EXPECT_EQ(s.Proposer, Address{});
        EXPECT_EQ(s.Challenger, k.challenger);
        EXPECT_EQ(s.Amount, BigInt(k.amount));
        EXPECT_EQ(s.Reward, BigInt(k.reward));
        EXPECT_EQ(s.Reason, "fault_proof");
        EXPECT_GT(s.When, 0);
    }
    // Only an invalid verdict slashes; a proposer with no balance is not slashed, though the
    // event still says the verdict asked for it.
    Chain c;
    c.block(1, T);
    ASSERT_TRUE(c.app->ApplyDisputeResult(1, true, kChallenger));
    EXPECT_TRUE(c.app->PopSlashQueue().empty());
    Chain poor(Vars{{"ORVEX_GENESIS", testing::writeLondonGenesis("dispute-poor", "")}});
    poor.block(1, T);
    ASSERT_TRUE(poor.app->ApplyDisputeResult(1, false, kChallenger));
    EXPECT_TRUE(poor.app->PopSlashQueue().empty());
    const auto events = poor.app->PopDisputeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].SlashProposer);
}

TEST(ChallengeWindow, RequeueKeepsQueueingOrder) {
    Chain c;
    for (std::int64_t h = 1; h <= 3; ++h) {
        c.block(h, T + h);
        ASSERT_TRUE(c.app->ApplyDisputeResult(h, false, kChallenger));
    }
    auto first = c.app->PopSlashQueue();  // [1, 2, 3]
    ASSERT_EQ(first.size(), 3u);
    c.block(4, T + 4);
    ASSERT_TRUE(c.app->ApplyDisputeResult(4, false, kChallenger));  // queued meanwhile
    first.erase(first.begin() + 1);                                 // 2 was delivered
    c.app->RequeueSlashAction(std::move(first));
    c.app->RequeueSlashAction({});
    std::vector<std::int64_t> heights;
    for (const auto& s : c.app->PopSlashQueue())
        heights.push_back(s.Height);
    EXPECT_EQ(heights, (std::vector<std::int64_t>{1, 3, 4}));
}

// The dedupe record survives restarts through its file; with lifetime 0 a verdict once handled
// is a repeat forever.
TEST(ChallengeWindow, DedupeFileAcrossRestarts) {
    Chain c(Vars{{"ORVEX_DISPUTE_DEDUPE_TTL_SEC", "0"}});
    c.block(1, T);
    ASSERT_TRUE(c.app->ApplyDisputeResult(1, false, kChallenger));
    std::ifstream in(c.dir.file("dedupe.json"));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(text.starts_with(R"({"1|false|0xcccccccccccccccccccccccccccccccccccccccc":)"))
        << text;
    EXPECT_FALSE(std::filesystem::exists(c.dir.file("dedupe.json.tmp")));

    c.open({{"ORVEX_DISPUTE_DEDUPE_TTL_SEC", "0"}}, 600);
    EXPECT_EQ(c.app->disputeDedupeEntries(), 1u);
    c.block(1, T);
    ASSERT_TRUE(c.app->ApplyDisputeResult(1, false, kChallenger));
    EXPECT_TRUE(c.app->PopDisputeEvents().empty());
    EXPECT_FALSE(c.rec(1).Invalidated);

    // With a lifetime, an entry older than it is handled again.
    std::int64_t now = unixNow();
    c.open({{"ORVEX_DISPUTE_DEDUPE_TTL_SEC", "100"}}, 600);
    c.app->setClockForTesting([&now] { return now; });
    c.block(1, T);
    ASSERT_TRUE(c.app->ApplyDisputeResult(1, true, {}));
    ASSERT_TRUE(c.app->ApplyDisputeResult(1, true, {}));
    EXPECT_EQ(c.app->PopDisputeEvents().size(), 1u);
    now += 101;
    ASSERT_TRUE(c.app->ApplyDisputeResult(1, true, {}));
    EXPECT_EQ(c.app->PopDisputeEvents().size(), 1u);
}

// A dedupe file cut off part-way (as a crash of an in-place writer leaves it): one log line,
// the broken file kept aside, and the entries before the cut still hold.
TEST(ChallengeWindow, TornDedupeFile) {
    TempDir dir;
    const std::string path = dir.file("dedupe.json");
    {
        std::ofstream out(path);
        out << R"({"1|false|0x0000000000000000000000000000000000000000":5,"2|true|0x00)";
    }
    ScopedEnv env({{"ORVEX_GENESIS", genesisPath()},
                   {"ORVEX_DISPUTE_DEDUPE", path},
                   {"ORVEX_DISPUTE_DEDUPE_TTL_SEC", "0"}});
    ScopedLogCapture cap;
    auto app = OrvexApp::NewOrvexApp();
    EXPECT_EQ(app->disputeDedupeEntries(), 1u);
    std::size_t reports = 0;
    for (const auto& line : cap.lines())
        if (line.starts_with("[dispute] dedupe file " + path + " unreadable ("))
            ++reports;
    EXPECT_EQ(reports, 1u);
    EXPECT_TRUE(std::filesystem::exists(path + ".broken"));
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Verdicts applied while queries sweep windows that are closing: each verdict lands once, and
// the head is always the highest final block that is not invalidated.
TEST(ChallengeWindow, VerdictsRacingTheSweep) {
    Chain c({}, 2);
    const std::int64_t start = unixNow() - 1;  // windows close within a second or two
    constexpr std::int64_t kBlocks = 40;
    for (std::int64_t h = 1; h <= kBlocks; ++h)
        c.block(h, start);
    std::atomic<bool> done{false};
    std::thread sweeper([&] {
        while (!done.load()) {
            (void)c.app->RPC_GetFinalizedHead();
            (void)c.app->RPC_GetBlockByNumber(kBlocks);
        }
    });
    for (std::int64_t h = 1; h <= kBlocks; ++h) {
        ASSERT_TRUE(c.app->ApplyDisputeResult(h, h % 3 != 0, kChallenger));
        if (h % 8 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    done = true;
    sweeper.join();
    (void)c.app->RPC_GetFinalizedHead();  // one more sweep, now that every window has closed

    std::int64_t want = 0;
    for (const auto& [h, rec] : c.app->Blocks()) {
        EXPECT_EQ(rec->Invalidated, h % 3 == 0) << h;
        EXPECT_TRUE(rec->Finalized) << h;
        if (!rec->Invalidated)
            want = std::max(want, h);
    }
    EXPECT_EQ(c.head(), want);
    EXPECT_EQ(c.app->PopDisputeEvents().size(), static_cast<std::size_t>(kBlocks));
}

// Finality listeners hear of windows closing and of verdicts, in order per block.
TEST(ChallengeWindow, FinalityListeners) {
    Chain c;
    std::vector<std::pair<std::int64_t, FinalityEvent::Kind>> heard;
    std::vector<bool> byVerdict;
    c.app->SubscribeFinality([&](const FinalityEvent& e) {
        heard.emplace_back(e.block.Height, e.kind);
        byVerdict.push_back(e.byVerdict);
    });
    c.block(1, T);
    c.block(2, T + 1);
    ASSERT_TRUE(c.app->ApplyDisputeResult(2, false, kChallenger));
    c.block(3, T + 700);
    using K = FinalityEvent::Kind;
    const std::vector<std::pair<std::int64_t, K>> want{{2, K::Invalidated}, {1, K::Finalized}};
    EXPECT_EQ(heard, want);
    EXPECT_EQ(byVerdict, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace orvex::app
