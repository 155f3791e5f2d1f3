/*
 * Tests the CometBFT client against a real HTTP server on loopback that answers each request
 * according to its arrival number. The cases cover settings read from the environment,
 * callCometBFT's retry, back-off and cancellation rules, and connection reuse and bad URLs. They
 * also cover the error and result readers, the consensus-key and net_info reads, base64, and
 * sendRawTransaction's broadcast modes, refusals and time-outs. Several tests set and unset
 * process environment variables and clear them again. Timing checks depend on the short time-outs
 * and back-offs chosen in each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/json/parse.hpp>

#include "orvex/common/hex.hpp"
#include "orvex/rpc/base64.hpp"
#include "orvex/rpc/comet_client.hpp"
#include "orvex/rpc/send_raw_transaction.hpp"
#include "orvex/rpc/settings.hpp"
#include "support/test_http_client.hpp"
#include "support/test_tx.hpp"

namespace orvex::rpc {
namespace {

using namespace std::chrono_literals;

/// A stand-in for CometBFT's RPC on loopback: each request gets the answer `reply` chooses
/// for its sequence number (0 based).
class FakeComet {
  public:
    // A scripted answer: status, body, and a delay before replying that lets tests run past the
    // client's deadlines.
    struct Answer {
        int status = 200;
        std::string body;
        std::chrono::milliseconds delay{0};
    };
    // Must be set before the first request arrives; it is called on the server's offload task with
    // the request's 0-based number.
    std::function<Answer(int n, const HttpRequest& req)> reply;
    // Post-increment hands out 0, 1, 2 and so on in arrival order; tests read the total to count
    // exchanges, retries included.
    std::atomic<int> hits{0};
    // Guards bodies and paths, which tests read under the same lock while handlers append.
    std::mutex mu;
    std::vector<std::string> bodies;
    std::vector<std::string> paths;

    FakeComet() {
        // The same handler serves the root, /status and /net_info, so one server covers every
        // upstream call tested here.
        for (const char* path : {"/", "/status", "/net_info"}) {
            server_.handle(path, [this](HttpContext& ctx) {
                ctx.offload([this](HttpContext& c) {
                    const int n = hits++;
                    {
                        std::lock_guard lock(mu);
                        bodies.push_back(c.request().body);
                        paths.push_back(c.request().path);
                    }
                    // reply and the delay run outside the lock, so a slow answer does not hold up
                    // recording of other requests.
                    const Answer a = reply(n, c.request());
                    if (a.delay.count() > 0)
                        std::this_thread::sleep_for(a.delay);
                    c.response().status = a.status;
                    c.response().setHeader("Content-Type", "application/json");
                    c.response().body = a.body;
                });
            });
        }
        // Port 0 lets the system choose a free port; url() reads the one chosen.
        EXPECT_TRUE(server_.start("127.0.0.1:0"));
    }
    ~FakeComet() { server_.shutdown(1s); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  private:
    HttpServer server_;
};

// A 1 ms back-off keeps retry cases fast; 2 retries allow up to three exchanges per call.
CometClientSettings fastSettings() {
    CometClientSettings s;
    s.timeoutMs = 2000;
    s.retries = 2;
    s.backoffMs = 1;
    return s;
}

// Starts a server on a free port and shuts it at once, so a connect to that port is refused.
std::uint16_t closedPort() {
    HttpServer s;
    EXPECT_TRUE(s.start("127.0.0.1:0"));
    const auto port = s.port();
    s.shutdown(0ms);
    return port;
}

TEST(CometClientSettingsTest, PrefixedThenFallback) {
    const char* names[] = {"ORVEX_COMETBFT_RPC_TIMEOUT_MS", "COMETBFT_RPC_TIMEOUT_MS",
                           "ORVEX_COMETBFT_RPC_RETRY", "COMETBFT_RPC_RETRY",
                           "ORVEX_COMETBFT_RPC_RETRY_BACKOFF_MS", "COMETBFT_RPC_RETRY_BACKOFF_MS",
                           "ORVEX_COMETBFT_RPC_IDLE_TIMEOUT_SEC", "COMETBFT_RPC_IDLE_TIMEOUT_SEC",
                           "ORVEX_COMETBFT_RPC_DIAL_TIMEOUT_MS", "COMETBFT_RPC_DIAL_TIMEOUT_MS"};
    // Unsets all ten names so each case starts from defaults with nothing left over from the last.
    const auto clear = [&] {
        for (const char* n : names)
            ::unsetenv(n);
    };
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        std::int64_t timeout, retries, backoff, idle, dial;
    };
    // Columns are timeout, retries, backoff, idle, dial. A prefixed "0" timeout is invalid and
    // yields to an unprefixed "0" taken as read, meaning no limit. An unprefixed "-3" retry
    // becomes 0, and "x" and "nope" fall back.
    const Case cases[] = {
        {{}, 3000, 2, 150, 30, 1000},
        // An invalid prefixed value falls back to the unprefixed one, taken as read.
        {{{"ORVEX_COMETBFT_RPC_TIMEOUT_MS", "0"}}, 3000, 2, 150, 30, 1000},
        {{{"ORVEX_COMETBFT_RPC_TIMEOUT_MS", "0"}, {"COMETBFT_RPC_TIMEOUT_MS", "0"}}, 0, 2, 150, 30,
         1000},
        {{{"ORVEX_COMETBFT_RPC_TIMEOUT_MS", "250"}, {"COMETBFT_RPC_TIMEOUT_MS", "9"}}, 250, 2,
         150, 30, 1000},
        {{{"ORVEX_COMETBFT_RPC_RETRY", "0"}}, 3000, 0, 150, 30, 1000},
        {{{"ORVEX_COMETBFT_RPC_RETRY", "-1"}}, 3000, 2, 150, 30, 1000},
        {{{"ORVEX_COMETBFT_RPC_RETRY", "-1"}, {"COMETBFT_RPC_RETRY", "5"}}, 3000, 5, 150, 30, 1000},
        {{{"COMETBFT_RPC_RETRY", "-3"}}, 3000, 0, 150, 30, 1000},
        {{{"ORVEX_COMETBFT_RPC_RETRY_BACKOFF_MS", "x"}, {"COMETBFT_RPC_RETRY_BACKOFF_MS", "7"},
          {"ORVEX_COMETBFT_RPC_IDLE_TIMEOUT_SEC", "5"}, {"COMETBFT_RPC_DIAL_TIMEOUT_MS", "nope"}},
         3000, 2, 7, 5, 1000},
    };
    for (const auto& c : cases) {
        clear();
        for (const auto& [k, v] : c.env)
            ::setenv(k, v, 1);
        const auto s = CometClientSettings::fromEnv();
        EXPECT_EQ(s.timeoutMs, c.timeout);
        EXPECT_EQ(s.retries, c.retries);
        EXPECT_EQ(s.backoffMs, c.backoff);
        EXPECT_EQ(s.idleTimeoutSec, c.idle);
        EXPECT_EQ(s.dialTimeoutMs, c.dial);
    }
    clear();
}

TEST(CallCometBFT, RetryRules) {
    struct Case {
        const char* name;
        std::function<FakeComet::Answer(int)> reply;
        int wantHits;
        std::string wantError;  // empty: success
    };
    // wantHits counts exchanges. A cut-off `{"a":` is an unexpected EOF and is retried once before
    // `{}` succeeds, giving 2 hits. "<html>" and "[1]" are final after 1 hit.
    const Case cases[] = {
        {"502 then success",
         [](int n) { return n < 2 ? FakeComet::Answer{502, "bad gateway"} : FakeComet::Answer{200, R"({"ok":1})"}; },
         3, ""},
        {"5xx every time", [](int) { return FakeComet::Answer{503, "x"}; }, 3, "upstream http 503"},
        {"400 decoded like 200",
         [](int) { return FakeComet::Answer{400, R"({"error":{"code":-32600}})"}; }, 1, ""},
        {"body not JSON is final", [](int) { return FakeComet::Answer{200, "<html>"}; }, 1,
         "invalid JSON"},
        {"JSON that is not an object is final", [](int) { return FakeComet::Answer{200, "[1]"}; },
         1, "cannot unmarshal array"},
        {"empty body is end of input, retried", [](int) { return FakeComet::Answer{200, ""}; }, 3,
         "EOF"},
        {"cut-off body retried",
         [](int n) { return n == 0 ? FakeComet::Answer{200, R"({"a":)"} : FakeComet::Answer{200, "{}"}; },
         2, ""},
        {"time-out retried",
         [](int n) { return FakeComet::Answer{200, "{}", n < 2 ? 400ms : 0ms}; }, 3, ""},
    };
    for (const auto& c : cases) {
        FakeComet fake;
        fake.reply = [&](int n, const HttpRequest&) { return c.reply(n); };
        auto s = fastSettings();
        // A 200 ms deadline against a 400 ms delay makes the first two attempts time out. The
        // third answers at once, giving 3 hits and success.
        s.timeoutMs = 200;
        CometClient client(s);
        // The string literal converts to the optional string_view body, so every attempt is a POST
        // with that body.
        const auto r = callCometBFT(client, CancelToken(), "POST", fake.url(), "{\"x\":1}");
        EXPECT_EQ(fake.hits.load(), c.wantHits) << c.name;
        if (c.wantError.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message);
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_NE(r.error().message.find(c.wantError), std::string::npos)
                << c.name << ": " << r.error().message;
        }
        // Every attempt resends the whole body.
        std::lock_guard lock(fake.mu);
        for (const auto& b : fake.bodies)
            EXPECT_EQ(b, "{\"x\":1}") << c.name;
    }
}

TEST(CallCometBFT, RefusedIsRetriedCancelledIsNot) {
    const std::string url = "http://127.0.0.1:" + std::to_string(closedPort());
    auto s = fastSettings();
    s.backoffMs = 40;
    CometClient client(s);
    auto t0 = std::chrono::steady_clock::now();
    auto r = callCometBFT(client, CancelToken(), "POST", url, "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Post \"" + url + "\": dial tcp " + url.substr(7) + ": connect: connection refused");
    // Two back-offs: 40 ms and 80 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 120ms);

    // Cancelled before: no exchange at all.
    CancelSource cancelled;
    cancelled.cancel();
    t0 = std::chrono::steady_clock::now();
    r = callCometBFT(client, cancelled.token(), "POST", url, "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Post \"" + url + "\": context canceled");
    // Under one back-off, because exchange returns before dialling and Cancelled is not retried.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 40ms);

    // Cancelled while waiting for the answer: ends at once, no retry.
    FakeComet fake;
    // The 600 ms delay is well past the 50 ms cancel but inside the 2000 ms deadline, so only
    // cancellation can end the wait.
    fake.reply = [](int, const HttpRequest&) { return FakeComet::Answer{200, "{}", 600ms}; };
    CancelSource source;
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        source.cancel();
    });
    t0 = std::chrono::steady_clock::now();
    r = callCometBFT(client, source.token(), "GET", fake.url() + "/status", std::nullopt);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("context canceled"), std::string::npos);
    // Ending well before the delay with one hit shows the in-flight cancel stopped the call
    // without a retry.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
    EXPECT_EQ(fake.hits.load(), 1);
}

TEST(CallCometBFT, ReusesConnectionsAndRejectsBadUrls) {
    FakeComet fake;
    fake.reply = [](int, const HttpRequest&) { return FakeComet::Answer{200, "{}"}; };
    CometClient client(fastSettings());
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(callCometBFT(client, CancelToken(), "POST", fake.url(), "{}"));
    // Five sequential calls to one host share a single keep-alive connection, leaving one idle.
    EXPECT_EQ(client.idleConnections(), 1u);

    // The first https request loads the certificate store; what is timed below is the refusal.
    EXPECT_FALSE(callCometBFT(client, CancelToken(), "POST", "https://127.0.0.1:1", "{}"));
    // Covers https, a missing scheme, an empty host and a non-numeric port; each must fail within
    // 50 ms.
    for (const char* url : {"https://127.0.0.1:1", "127.0.0.1:26657", "http://", "http://h:x"}) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = callCometBFT(client, CancelToken(), "POST", url, "{}");
        EXPECT_FALSE(r) << url;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms) << url;
    }
}

TEST(Upstream, RetryableErrorsAndResults) {
    EXPECT_TRUE(isRetryableError(Error("read tcp: Connection Reset by peer")));
    EXPECT_TRUE(isRetryableError(Error("unexpected EOF")));
    EXPECT_TRUE(isRetryableError(Error("write: broken pipe")));
    // Retries for 5xx come from callCometBFT's status check, not from this text test.
    EXPECT_FALSE(isRetryableError(Error("upstream http 502")));
    EXPECT_TRUE(isRetryableError(UpstreamError{"x", UpstreamFailure::Timeout}));
    // The Cancelled kind wins over a text that would otherwise match "eof".
    EXPECT_FALSE(isRetryableError(UpstreamError{"eof", UpstreamFailure::Cancelled}));
    CometClientSettings s;
    EXPECT_EQ(retryBackoff(s, 0), 150ms);
    EXPECT_EQ(retryBackoff(s, 1), 300ms);

    struct Case {
        const char* json;
        std::string want;  // empty: no error
    };
    // 2.9 truncates to code 2, and 0.5 truncates to 0, which is no error. A string code such as
    // "5" is not a number and is ignored.
    const Case cases[] = {
        {R"({"code":0,"log":"fine"})", ""},
        {R"({"code":5,"log":"nonce too low"})", "check_tx code=5 log=nonce too low"},
        {R"({"code":7})", "check_tx code=7"},
        {R"({"code":7,"log":""})", "check_tx code=7"},
        {R"({"code":2.9})", "check_tx code=2"},
        {R"({"code":0.5})", ""},
        {R"({"code":"5"})", ""},
        {R"({})", ""},
    };
    for (const auto& c : cases) {
        const auto obj = boost::json::parse(c.json).as_object();
        const auto st = checkUpstreamResult("check_tx", &obj);
        EXPECT_EQ(st ? std::string() : st.error().message, c.want) << c.json;
    }
    EXPECT_TRUE(checkUpstreamResult("check_tx", nullptr));
}

TEST(Upstream, ConsensusKey) {
    FakeComet fake;
    std::string status;
    fake.reply = [&](int, const HttpRequest&) { return FakeComet::Answer{200, status}; };
    ::setenv("COMETBFT_RPC", (fake.url() + "//").c_str(), 1);
    const std::string base = cometBFTBaseURL();
    EXPECT_EQ(base, fake.url());
    CometClient client(fastSettings());
    status = R"({"result":{"validator_info":{"address":"AB12","pub_key":{"type":"tendermint/PubKeyEd25519","value":"AQID"}}}})";
    EXPECT_EQ(fetchConsensusKey(client, base, CancelToken()),
              R"({"address":"AB12","base64":"AQID","hex":"0x010203","type":"tendermint/PubKeyEd25519"})");
    EXPECT_EQ(fake.paths.back(), "/status");
    // An answer without validator_info still gives an object, with every field empty.
    status = R"({"result":{"node_info":{}}})";
    EXPECT_EQ(fetchConsensusKey(client, base, CancelToken()),
              R"({"address":"","base64":"","hex":"","type":""})");
    // An undecodable key keeps its base64 text but gets an empty hex.
    status = R"({"result":{"validator_info":{"pub_key":{"value":"not base64!"}}}})";
    EXPECT_EQ(fetchConsensusKey(client, base, CancelToken()),
              R"({"address":"","base64":"not base64!","hex":"","type":""})");
    ::unsetenv("COMETBFT_RPC");
    // With the variable unset, the base URL falls back to the local default shown.
    EXPECT_EQ(cometBFTBaseURL(), "http://127.0.0.1:26657");

    // With no retries, the refused connect turns into the error object after a single attempt.
    CometClientSettings noRetry = fastSettings();
    noRetry.retries = 0;
    CometClient down(noRetry);
    EXPECT_EQ(fetchConsensusKey(down, "http://127.0.0.1:" + std::to_string(closedPort()),
                                CancelToken()),
              R"({"error":"upstream_unreachable"})");
}

// net_peerCount's source: CometBFT's peer count, a decimal text in its answer.
TEST(Upstream, NetInfo) {
    FakeComet fake;
    std::string body;
    fake.reply = [&](int, const HttpRequest&) { return FakeComet::Answer{200, body}; };
    CometClient client(fastSettings());
    struct Case {
        std::string body;
        std::optional<std::uint64_t> peers;  // nullopt: an error
    };
    // "3x" with trailing text, an empty string, a missing n_peers and an error-only answer are
    // each an error, never 0 peers.
    const Case cases[] = {
        {R"({"result":{"listening":true,"listeners":[],"n_peers":"3","peers":[]}})", 3},
        {R"({"result":{"n_peers":"0"}})", 0},
        {R"({"result":{"n_peers":7}})", 7},
        {R"({"result":{"n_peers":"3x"}})", std::nullopt},
        {R"({"result":{"n_peers":""}})", std::nullopt},
        {R"({"result":{}})", std::nullopt},
        {R"({"error":{"code":-32603}})", std::nullopt},
    };
    for (const Case& c : cases) {
        body = c.body;
        const auto info = fetchNetInfo(client, fake.url(), CancelToken());
        ASSERT_EQ(info.has_value(), c.peers.has_value()) << c.body;
        if (info) {
            EXPECT_EQ(info->peers, *c.peers) << c.body;
        }
    }
    EXPECT_EQ(fake.paths.back(), "/net_info");
}

TEST(Base64, RoundTrip) {
    const Bytes data = {0xde, 0xad, 0xbe, 0xef, 0x01};
    EXPECT_EQ(base64Encode(data), "3q2+7wE=");
    EXPECT_EQ(base64Decode("3q2+7wE="), data);
    EXPECT_EQ(base64Decode(""), Bytes{});
    // Rejects missing padding, a character outside the standard alphabet, and padding in the
    // middle.
    EXPECT_FALSE(base64Decode("3q2+7wE"));
    EXPECT_FALSE(base64Decode("3q2-7wE="));
    EXPECT_FALSE(base64Decode("3q==7wE="));
}

// A legacy transaction from the public transaction tests, with its hash.
constexpr std::string_view kRawTx =
    "0xf8648501000000000182520894095e7baea6a6c7c4c2dfeb977efac326af552d8780801ba048b55bfa915ac7"
    "95c431978d8a6a992b628d557da5ff759b307d495a36649353a01fffd310ac743f371de3b9f7f9cb56c0b28ad"
    "43601b4ab949f53faa07bd2c804";
constexpr std::string_view kTxHash =
    "0x11bbd603b39380a6af8653aa37d14af2a995febefa5c496848531fef266e8b62";

TEST(SendRawTransaction, BroadcastModesAndAnswers) {
    FakeComet fake;
    std::string answer;
    fake.reply = [&](int, const HttpRequest&) { return FakeComet::Answer{200, answer}; };
    auto client = std::make_shared<CometClient>(fastSettings());
    std::atomic<int> lookups{0};
    // Returns true from the third lookup on, so commit mode's receipt wait polls exactly three
    // times.
    const ReceiptLookup lookup = [&](const Hash&) { return ++lookups >= 3; };
    SendRawOptions options;
    options.cometBase = fake.url();
    options.allowUnprotected = true;  // the fixture predates EIP-155

    // Wraps the raw hex in JSON quotes as the single parameter, the form a JSON-RPC request
    // carries.
    const auto send = [&](std::string_view raw) {
        const std::string quoted = "\"" + std::string(raw) + "\"";
        const std::string_view params[] = {quoted};
        return sendRawTransaction(*client, options, lookup, RpcParams(params), CancelToken());
    };
    struct Case {
        const char* mode;
        std::string answer;
        std::string wantMethod;
        std::string want;  // the hash, or the error text
    };
    const std::string hashJson = "\"" + std::string(kTxHash) + "\"";
    // The mode word picks the method: "" and "async" send broadcast_tx_sync, and "  Commit " with
    // spaces and capital sends broadcast_tx_commit. A non-object deliver_tx is ignored, and "tx
    // already exists in cache" maps to "already known".
    const Case cases[] = {
        {"", R"({"jsonrpc":"2.0","id":1,"result":{"code":0,"log":"ok"},"error":null})",
         "broadcast_tx_sync", hashJson},
        {"async", R"({"result":{"code":5,"log":"nonce"}})", "broadcast_tx_sync",
         "check_tx code=5 log=nonce"},
        {"  Commit ", R"({"result":{"check_tx":{"code":0},"deliver_tx":{"code":3}}})",
         "broadcast_tx_commit", "deliver_tx code=3"},
        {"commit", R"({"result":{"check_tx":{"code":0},"tx_result":{"code":5,"log":"out of gas"}}})",
         "broadcast_tx_commit", "deliver_tx code=5 log=out of gas"},
        {"commit", R"({"result":{"check_tx":{"code":0},"deliver_tx":"odd"}})",
         "broadcast_tx_commit", hashJson},
        {"commit", R"({"error":{"code":-32603,"message":"x"}})", "broadcast_tx_commit",
         "rpc upstream error"},
        // A duplicate of a transaction CometBFT already holds is one a wallet already sent.
        {"", R"({"error":{"code":-32603,"message":"Internal error","data":"tx already exists in cache"}})",
         "broadcast_tx_sync", "already known"},
    };
    for (const auto& c : cases) {
        // The mode word is read the way orvex-abci reads it at start.
        ::setenv("ORVEX_TX_BROADCAST_MODE", c.mode, 1);
        // Read again after each setenv, so each case uses its own mode.
        options.commitMode = broadcastCommitMode();
        answer = c.answer;
        const auto out = send(kRawTx);
        EXPECT_EQ(out.text(), c.want) << c.mode << " " << c.answer;
        std::lock_guard lock(fake.mu);
        const auto sent = boost::json::parse(fake.bodies.back()).as_object();
        EXPECT_EQ(sent.at("method").as_string(), c.wantMethod);
        // The sent body starts with id, jsonrpc and method in that order.
        EXPECT_EQ(fake.bodies.back().find(R"({"id":1,"jsonrpc":"2.0","method":)"), 0u);
        const auto b64 = std::string(sent.at("params").as_array().at(0).as_string());
        // The first param is the base64 of the raw transaction bytes.
        EXPECT_EQ(base64Decode(b64), fromHexLenient(kRawTx));
    }

    // Commit mode waits for the receipt, polling every 100 ms.
    options.commitMode = true;
    options.waitReceiptMs = 2000;
    answer = R"({"result":{"check_tx":{"code":0},"deliver_tx":{"code":0}}})";
    // Reset so the three-lookup threshold counts only this send.
    lookups = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(send(kRawTx).text(), hashJson);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(lookups.load(), 3);
    // Three lookups with two 100 ms pauses between them take at least about 200 ms, checked with
    // 10 ms of slack.
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 1500ms);

    EXPECT_EQ(sendRawTransaction(*client, options, lookup, RpcParams(), CancelToken()).text(),
              "missing param");
    // Malformed hex is refused before anything is sent, never read as the bytes before the fault.
    for (const auto& [raw, why] : std::initializer_list<std::pair<std::string, std::string>>{
             {std::string(kRawTx.substr(2)), "hex string without 0x prefix"},
             {std::string(kRawTx) + "0", "hex string of odd length"},
             {std::string(kRawTx.substr(0, 10)) + "zz", "invalid hex string"}}) {
        const auto out = send(raw);
        EXPECT_EQ(out.code(), kRpcInvalidParams);
        EXPECT_EQ(out.text(), "invalid argument 0: " + why);
    }
    // "0x01" is valid hex but not a transaction, so it fails at decoding rather than at the hex
    // check.
    EXPECT_EQ(send("0x01").text().rfind("bad tx encoding: ", 0), 0u);

    // The gateway's own refusal answers without a trip upstream.
    std::size_t sentBefore = 0;
    {
        std::lock_guard lock(fake.mu);
        sentBefore = fake.bodies.size();
    }
    const std::string quoted = "\"" + std::string(kRawTx) + "\"";
    const std::string_view params[] = {quoted};
    // The precheck's text is returned as the answer. The size it receives is the raw transaction's
    // byte length.
    const AdmissionPrecheck refuse = [](const core::Transaction& tx, std::size_t size) {
        return std::optional<std::string>("invalid chain id: have " +
                                          toDecimal(tx.chainId()) + " size " + std::to_string(size));
    };
    EXPECT_EQ(sendRawTransaction(*client, options, lookup, RpcParams(params), CancelToken(),
                                 refuse)
                  .text(),
              "invalid chain id: have 0 size " + std::to_string(fromHexLenient(kRawTx).size()));
    {
        std::lock_guard lock(fake.mu);
        // No new body reached the server, so the refusal happened before broadcast.
        EXPECT_EQ(fake.bodies.size(), sentBefore);
    }
    ::unsetenv("ORVEX_TX_BROADCAST_MODE");
}

TEST(SendRawTransaction, ReplayProtectionAndBroadcastTimeOut) {
    FakeComet fake;
    std::chrono::milliseconds delay{0};
    fake.reply = [&](int, const HttpRequest&) {
        // delay is captured by reference, so the stall set later applies to subsequent requests.
        return FakeComet::Answer{200, R"({"result":{"code":0}})", delay};
    };
    auto client = std::make_shared<CometClient>(fastSettings());
    SendRawOptions options;
    options.cometBase = fake.url();
    options.timeoutMs = 300;
    const auto send = [&](const Bytes& raw) {
        const std::string quoted = "\"" + hexData(raw) + "\"";
        const std::string_view params[] = {quoted};
        // No receipt lookup is given; these sends use the default broadcast mode from options.
        return sendRawTransaction(*client, options, {}, RpcParams(params), CancelToken());
    };
    const Bytes unprotected = fromHexLenient(kRawTx);
    const auto protectedTx = app::testing::signedTx(1, 0, core::TxType::Legacy, 1337);
    const Bytes replayProtected = protectedTx.encode();

    // Refused without a trip upstream unless the operator allows it.
    EXPECT_EQ(send(unprotected).text(), kUnprotectedTxRefusal);
    // Zero hits shows the refusal happened before any exchange.
    EXPECT_EQ(fake.hits.load(), 0);
    EXPECT_EQ(send(replayProtected).text(), "\"" + hexData(protectedTx.hash()) + "\"");
    options.allowUnprotected = true;
    EXPECT_EQ(send(unprotected).text(), "\"" + std::string(kTxHash) + "\"");

    // A stalled CometBFT holds the worker no longer than the broadcast time-out, retries
    // included.
    delay = 800ms;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(send(replayProtected).text(), "broadcast timed out (timeout = 300ms)");
    // Returning in under a second shows the 300 ms broadcast time-out bounds the whole send.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
}

}  // namespace
}  // namespace orvex::rpc
