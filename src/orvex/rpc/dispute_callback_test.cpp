// /dispute/callback over a real HTTP server, the verdict signature, and the nonce registry.

#include "orvex/rpc/dispute_callback.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "orvex/app/app.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"
#include "orvex/crypto/eip55.hpp"
#include "orvex/crypto/keccak.hpp"
#include "orvex/crypto/secp256k1.hpp"
#include "support/test_env.hpp"
#include "support/test_http_client.hpp"
#include "support/test_tx.hpp"

namespace orvex::rpc {
namespace {

using app::testing::testAddress;
using app::testing::testKey;

/// The verifier's signature over the verdict, as hex; `v` is added to the recovery id.
std::string signVerdict(std::uint8_t key, std::uint64_t height, bool valid,
                        const Address& challenger, std::uint8_t v = 0) {
    // The verifier signs the Keccak-256 of the message's raw bytes, which is the digest
    // verifyDisputeSig recovers the signer from.
    const std::string msg = disputeSignedMessage(height, valid, challenger);
    const Hash digest = crypto::keccak256(
        BytesView(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
    const auto sig = crypto::sign(digest, testKey(key));
    // The layout is r‖s‖v: r big-endian in bytes 0–31, s in 32–63, and byte 64 holds the recovery
    // id plus `v`. With `v` = 27 a recovery id of 0 becomes 27, which verifyDisputeSig refuses
    // because it takes only 0 or 1.
    Bytes out(65);
    sig->r.toBigEndian(out.data());
    sig->s.toBigEndian(out.data() + 32);
    out[64] = static_cast<std::uint8_t>(sig->recid + v);
    return hexData(out);
}

// Creates a scratch directory named orvex-<name>-<pid> under the system temp directory. It is
// emptied at construction, so leftovers from an earlier run with the same pid cannot leak in, and
// it is removed at destruction.
struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const char* name)
        : path(std::filesystem::temp_directory_path() /
               (std::string("orvex-") + name + "-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const char* n) const { return (path / n).string(); }
};

// This is the challenger in every signed verdict; its EIP-55 text is checked against
// disputeSignedMessage at the end of the signature test.
const Address kChallenger =
    Address::fromRight(fromHex("0x52908400098527886e0f7030069857d2e4169ee7").value());

TEST(DisputeSignature, Verify) {
    const std::string signer = hexData(testAddress(1).view());
    const std::string good = signVerdict(1, 12, false, kChallenger);
    struct Case {
        std::string signer;
        std::string signature;
        std::uint64_t height;
        bool want;
    };
    // Each case changes one thing compared with the good signature: prefixes, height, v encoding,
    // key, length, hex digits or signer text. Only the first two cases verify.
    const Case cases[] = {
        {signer, good, 12, true},
        {signer.substr(2), good.substr(2), 12, true},                    // no prefixes
        {signer, good, 13, false},                                        // another message
        {signer, signVerdict(1, 12, false, kChallenger, 27), 12, false},  // v as 27/28
        {signer, signVerdict(2, 12, false, kChallenger), 12, false},      // another key
        {signer, good.substr(0, good.size() - 2), 12, false},             // 64 bytes
        {signer, good + "00", 12, false},                                 // 66 bytes
        {signer, "0x" + std::string(130, 'z'), 12, false},
        {signer, "", 12, false},
        {"0x1234", good, 12, false},  // the signer is no address
        {signer + "00", good, 12, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signer + " " + c.signature);
        // The verdict is always false here, the same as in the message signVerdict signs, so only
        // the fields of Case vary.
        EXPECT_EQ(verifyDisputeSig(c.signer, c.signature, c.height, false, kChallenger), c.want);
    }
    // The message names the challenger in EIP-55 form.
    EXPECT_EQ(disputeSignedMessage(12, false, kChallenger),
              "12|false|0x52908400098527886E0F7030069857D2E4169EE7");
}

TEST(DisputeNonces, ReplayLifetimeAndCapacity) {
    TempDir dir("nonces");
    std::int64_t now = 1'000'000;
    // The lifetime is 100 seconds. A nonce first used at 1,000,000 is refused at 1,000,100,
    // because its age of 100 is not above 100, and accepted again at 1,000,101.
    DisputeNonces n(dir.file("n.json"), 100);
    n.setClockForTesting([&] { return now; });
    EXPECT_EQ(n.load(), 0u);
    EXPECT_TRUE(n.check(""));
    EXPECT_TRUE(n.check(""));  // no nonce: never a replay, never recorded
    EXPECT_EQ(n.size(), 0u);
    // The file is written only when a non-empty nonce is recorded, so none exists yet.
    EXPECT_FALSE(std::filesystem::exists(dir.file("n.json")));
    EXPECT_TRUE(n.check("a"));
    EXPECT_FALSE(n.check("a"));
    now += 100;
    EXPECT_FALSE(n.check("a"));  // exactly the lifetime: still used
    now += 1;
    EXPECT_TRUE(n.check("a"));  // expired: accepted and recorded afresh
    EXPECT_FALSE(n.check("a"));

    // Full (lifetime 0, in memory): the oldest go first, the newest stay refused.
    DisputeNonces full("", 0);
    full.setClockForTesting([&] { return now; });
    // Each nonce gets its own second, so n0 is strictly the oldest once the table holds kCapacity
    // entries.
    for (std::size_t i = 0; i < DisputeNonces::kCapacity; ++i) {
        now += 1;
        ASSERT_TRUE(full.check("n" + std::to_string(i)));
    }
    EXPECT_EQ(full.size(), DisputeNonces::kCapacity);
    // Recording "new" at capacity evicts n0, the one oldest entry. Re-checking n0 then evicts n1,
    // so n2, n511 and "new" are still present and refused.
    EXPECT_TRUE(full.check("new"));  // n0, the oldest, made room
    EXPECT_EQ(full.size(), DisputeNonces::kCapacity);
    EXPECT_TRUE(full.check("n0"));
    EXPECT_FALSE(full.check("n2"));
    EXPECT_FALSE(full.check("n511"));
    EXPECT_FALSE(full.check("new"));
    // With a lifetime, expired entries go before any live one.
    DisputeNonces aging("", 1000);
    aging.setClockForTesting([&] { return now; });
    ASSERT_TRUE(aging.check("stale"));
    now += 2000;
    for (std::size_t i = 1; i < DisputeNonces::kCapacity; ++i)
        ASSERT_TRUE(aging.check("live" + std::to_string(i)));
    now += 1;
    // "stale" is 2001 seconds old here, past its lifetime. Making room erases it, which leaves 511
    // entries, so no live entry is evicted and live1 stays refused.
    EXPECT_TRUE(aging.check("one-more"));
    EXPECT_FALSE(aging.check("live1"));

    // Lifetime 0: a nonce is used forever, across a restart too.
    DisputeNonces forever(dir.file("f.json"), 0);
    // The registry is never loaded; check still writes the whole table, and a second registry on
    // the same path reads the one entry back.
    EXPECT_TRUE(forever.check("x"));
    DisputeNonces reopened(dir.file("f.json"), 0);
    EXPECT_EQ(reopened.load(), 1u);
    EXPECT_FALSE(reopened.check("x"));
}

// The file holds what was accepted; a reload drops what has expired meanwhile, and a damaged
// file is set aside while the nonces before the damage still count.
TEST(DisputeNonces, FileRoundTripAndDamage) {
    TempDir dir("nonce-file");
    const std::string path = dir.file("n.json");
    std::int64_t now = 5000;
    {
        DisputeNonces n(path, 100);
        n.setClockForTesting([&] { return now; });
        ASSERT_TRUE(n.check("old"));
        now += 50;
        ASSERT_TRUE(n.check("new \"quoted\""));
    }
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The file is a single JSON object mapping each nonce to its first-use second, with quotes
    // escaped. Here "new…" comes before "old".
    EXPECT_EQ(text, R"({"new \"quoted\"":5050,"old":5000})");
    // The write leaves no .tmp file behind.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    // Loaded with the real clock, long after: both expired.
    EXPECT_EQ(DisputeNonces(path, 100).load(), 0u);
    // Without a lifetime both stay.
    EXPECT_EQ(DisputeNonces(path, 0).load(), 2u);

    {
        std::ofstream out(path, std::ios::trunc);
        // Truncated JSON: the first entry is complete, the second is cut off.
        out << R"({"kept":5000,"torn":50)";
    }
    ScopedLogCapture cap;
    DisputeNonces damaged(path, 0);
    // The entry before the damage is kept and refused as a replay. The file is moved to .broken
    // and exactly one log line reports it.
    EXPECT_EQ(damaged.load(), 1u);
    EXPECT_FALSE(damaged.check("kept"));
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_TRUE(cap.lines()[0].starts_with("[dispute] nonce file " + path + " unreadable"))
        << cap.lines()[0];
    EXPECT_TRUE(std::filesystem::exists(path + ".broken"));
}

// ---- the callback over HTTP ----

const std::string& genesisPath() {
    // The function-local static writes the genesis file once per process and shares it across
    // every Callback test.
    static const std::string path = app::testing::writeLondonGenesis(
        "dispute-callback", R"("0x0000000000000000000000000000000000000000": {"balance": "1000"})");
    return path;
}

class Callback : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = std::make_unique<app::testing::ScopedEnv>(app::testing::Vars{
            {"ORVEX_GENESIS", genesisPath()},
            {"ORVEX_PBS_REQUIRED", "false"},
            {"ORVEX_QC_ENFORCE", "false"},
            {"ORVEX_CHALLENGE_WINDOW_SEC", "600"},
            {"ORVEX_DISPUTE_DEDUPE", dir_.file("dedupe.json")}});
        // Captures the log output of app construction so that it stays out of the test output.
        ScopedLogCapture quiet;
        app_ = app::OrvexApp::NewOrvexApp();
        const std::int64_t future =
            std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count() +
            100'000;
        // Commits heights 1 to 3, the only blocks the callback cases can apply to; height 99 later
        // fails with "block not found".
        for (std::int64_t h = 1; h <= 3; ++h) {
            abci::FinalizeBlockRequest req;
            req.height = h;
            req.hash = Bytes(32, static_cast<std::uint8_t>(h));
            req.time.seconds = future + h;
            ASSERT_TRUE(app_->FinalizeBlock(req));
            ASSERT_TRUE(app_->Commit({}));
        }
        // A one-day lifetime. The registry is shared with the handler so the test can inspect its
        // size and file afterwards.
        nonces_ = std::make_shared<DisputeNonces>(dir_.file("nonces.json"), 86400);
        server_.handle("/dispute/callback",
                       makeDisputeCallbackHandler(
                           *app_, DisputeAuth{"s3cret", hexData(testAddress(1).view())}, nonces_),
                       disputeCallbackRouteOptions());
        // Port 0 lets the system pick a free port; post reads it back with server_.port().
        ASSERT_TRUE(server_.start("127.0.0.1:0"));
    }
    void TearDown() override { server_.shutdown(std::chrono::milliseconds(100)); }

    testing::ClientResponse post(const std::string& body, const std::string& headers = {},
                                 const char* method = "POST") {
        testing::TestConnection c(server_.port());
        auto r = c.request(method, "/dispute/callback", body, headers);
        // A failed request gives a default ClientResponse, whose status and body then fail the
        // expectations.
        return r.value_or(testing::ClientResponse{});
    }

    // dir_ is declared first, so it exists before SetUp uses it and is destroyed after server_ and
    // app_, because members are destroyed in reverse order.
    TempDir dir_{"callback"};
    std::unique_ptr<app::testing::ScopedEnv> env_;
    std::unique_ptr<app::OrvexApp> app_;
    std::shared_ptr<DisputeNonces> nonces_;
    HttpServer server_;
};

TEST_F(Callback, AuthorisationReplayAndFailures) {
    const std::string lower = hexData(kChallenger.view());  // lower case
    const std::string sig3 = signVerdict(1, 3, false, kChallenger);
    struct Case {
        std::string body;
        std::string headers;
        int status;
        std::string answer;
        const char* method = "POST";
    };
    // The cases run in order and share the nonce registry, so the replay cases depend on the
    // earlier ones that used n1 and n4.
    const Case cases[] = {
        {"", "", 405, "method_not_allowed\n", "GET"},
        {"not json", "", 400, "bad_request\n"},
        {R"({"height":1})", "", 400, "bad_request\n"},
        {R"({"height":"0x1","valid":"no","token":"s3cret"})", "", 400, "bad_request\n"},
        {R"({"height":"0x1","valid":true})", "", 401, "unauthorized\n"},
        {R"({"height":"0x1","valid":true,"token":"s3cre"})", "", 401, "unauthorized\n"},
        {R"({"height":"0x1","valid":true,"token":"s3cret","nonce":"n1"})", "", 200, "ok"},
        {R"({"height":"0x1","valid":false,"token":"s3cret","nonce":"n1"})", "", 400,
         "replay\n"},
        {R"({"height":"0x2","valid":true,"nonce":"n2"})", "Authorization: Bearer s3cret\r\n",
         200, "ok"},
        {R"({"height":"0x2","valid":false})", "Authorization: Bearer s3cre\r\n", 401,
         "unauthorized\n"},
        // A signed verdict with a wrong token; the challenger given in lower case.
        {R"({"height":"0x3","valid":false,"token":"x","challenger":")" + lower +
             R"(","signature":")" + sig3 + R"(","nonce":"n3"})",
         "", 200, "ok"},
        {R"({"height":"0x3","valid":true,"challenger":")" + lower + R"(","signature":")" +
             sig3 + R"("})",
         "", 401, "unauthorized\n"},
        {R"({"height":"0x3","valid":false,"challenger":")" + lower + R"(","signature":")" +
             signVerdict(1, 3, false, kChallenger, 27) + R"("})",
         "", 401, "unauthorized\n"},
        {R"({"height":"0x63","valid":false,"token":"s3cret","nonce":"n4"})", "", 400,
         "apply_failed: block 99 not found\n"},
        // The nonce was used by the request that failed.
        {R"({"height":"0x2","valid":false,"token":"s3cret","nonce":"n4"})", "", 400,
         "replay\n"},
        {R"({"height":"0x2","valid":false,"token":"s3cret","nonce":")" + std::string(129, 'n') +
             R"("})",
         "", 400, "bad_request\n"},
    };
    // Only the 405 case sends GET; its reply must also name POST in the Allow header.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto r = post(c.body, c.headers, c.method);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
        if (c.status == 405) {
            EXPECT_EQ(r.header("allow"), "POST");
        }
    }
    const auto events = app_->PopDisputeEvents();
    // Only three requests reach the application (heights 1, 2 and 3); rejected requests add no
    // events.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].Height, 1);
    EXPECT_TRUE(events[0].Valid);
    EXPECT_EQ(events[1].Height, 2);
    EXPECT_EQ(events[2].Height, 3);
    EXPECT_EQ(events[2].Challenger, kChallenger);
    EXPECT_TRUE(events[2].RewardChallenger);
    // Four nonces are kept, n1 to n4. Requests without a nonce are never recorded, and the
    // 129-byte nonce is refused before recording.
    EXPECT_EQ(nonces_->size(), 4u);
    DisputeNonces reread(dir_.file("nonces.json"), 86400);
    EXPECT_EQ(reread.load(), 4u);
}

}  // namespace
}  // namespace orvex::rpc
