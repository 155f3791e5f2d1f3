/*
 * Tests the data-availability client against a real HTTP server on loopback. The tests check the
 * request line, headers and JSON body it sends, how it decodes answers, which answers and
 * addresses it refuses, and that it gives up at its deadline. A final test builds a whole app from
 * a temporary genesis file and checks that block finalization keeps the service's commitment only
 * when the service answers usefully. In every other case, finalization keeps the local commitment.
 */
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "orvex/app/app.hpp"
#include "orvex/app/da.hpp"
#include "support/test_app.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"
#include "orvex/crypto/keccak.hpp"
#include "orvex/net/http_client.hpp"
#include "support/http_wire.hpp"
#include "support/loopback_listener.hpp"

namespace orvex::app {
namespace {

using namespace std::chrono_literals;

/// A one-connection-at-a-time HTTP server on loopback that answers every request with a fixed
/// reply after an optional delay, and keeps the last request it read.
class LoopbackServer {
  public:
    // The delay is applied after the request is read and before the reply is sent, so it simulates
    // a slow server rather than a slow connection.
    LoopbackServer(std::string reply, std::chrono::milliseconds delay = 0ms)
        : reply_(std::move(reply)), delay_(delay) {}
    // The path is appended as given, so a query string reaches the request line unchanged.
    std::string url(std::string_view path = "") const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.port()) + std::string(path);
    }
    std::string lastRequest() {
        std::lock_guard lock(mu_);
        return request_;
    }

  private:
    // Called by the acceptor for each connection. The mutex exists because the test thread reads
    // the stored request through `lastRequest` while this runs.
    void serve(int c) {
        std::string req = orvex::testing::readHttpRequest(c).text;
        {
            std::lock_guard lock(mu_);
            request_ = std::move(req);
        }
        std::this_thread::sleep_for(delay_);
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
    }

    std::string reply_;
    std::chrono::milliseconds delay_;
    std::mutex mu_;
    std::string request_;
    // Members are destroyed in reverse order, so the acceptor and its callback stop before the
    // reply, mutex and stored request they use are destroyed.
    orvex::testing::LoopbackAcceptor acceptor_{[this](int fd) { serve(fd); }};  // last
};

// The reason phrase is arbitrary. Content-Length matches the body, so the client can read the
// whole answer before the close.
std::string httpReply(int status, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           std::string(body);
}

// A 32-byte hash whose last byte is 0xab. Answers that say only "ab" are expected to decode to
// this value.
const std::string kCommitment = "0x" + std::string(62, '0') + "ab";

Result<DACommitment> fetch(const std::string& url,
                           const std::vector<Bytes>& txs,
                           const DAConfig& c = {},
                           std::chrono::milliseconds timeout = kDAServiceTimeout) {
    // One client is shared by every call in this file.
    static net::HttpClient http;
    return fetchDACommitmentFromService(http, url, c, txs, timeout);
}

TEST(DAService, SendsTheBlockAndReadsTheAnswer) {
    // Chunk size 512, zero parity, and a provider that must not appear in the request body.
    const DAConfig config{512, 0, {"not-sent"}};
    LoopbackServer server(httpReply(
        200, R"({"commitment":")" + kCommitment.substr(2) +
                 R"(","scheme":"rs-v2","k":3,"n":5,"chunkSize":512,"chunkCount":5,)"
                 R"("blobId":"blob-1","providers":["a","b"],"extra":{"ignored":[1,2]}})"));
    const auto got =
        fetch(server.url("/v1/commit?ns=7"), {Bytes{0x01, 0xab}, Bytes{0xff}}, config);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->commitment, hexToHash(kCommitment));
    // Every parameter comes from the answer, not from the local config. The scheme is "rs-v2" even
    // though the request sent "xor-erasure-v1".
    EXPECT_EQ(got->params, (DAParams{"rs-v2", 3, 5, 512, 5, "blob-1", {"a", "b"}}));

    const std::string req = server.lastRequest();
    EXPECT_EQ(req.rfind("POST /v1/commit?ns=7 HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("Content-Type: application/json\r\n"), std::string::npos) << req;
    // Members in this order; zero parity is left out; the providers are not sent.
    EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4),
              R"({"txs":["0x01ab","0xff"],"chunkSize":512,"scheme":"xor-erasure-v1"})");

    // A block without transactions sends null.
    LoopbackServer empty(httpReply(200, R"({"commitment":"ab"})"));
    // No transactions: the body carries "txs": null, and the empty URL path is sent as "/".
    const auto e = fetch(empty.url(), {}, config);
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(e->params.Scheme, "xor-erasure-v1");  // absent scheme
    EXPECT_EQ(e->commitment, hexToHash(kCommitment));
    const std::string er = empty.lastRequest();
    EXPECT_EQ(er.rfind("POST / HTTP/1.1\r\n", 0), 0u) << er;
    EXPECT_EQ(er.substr(er.find("\r\n\r\n") + 4),
              R"({"txs":null,"chunkSize":512,"scheme":"xor-erasure-v1"})");
}

TEST(DAService, RefusedAnswersAreErrors) {
    struct Case {
        std::string reply;
        std::string error;  // the whole text, or empty to accept any text
    };
    // An empty expected error text means any failure message is accepted. The cases cover a bad
    // status, truncated JSON, a non-object answer, a missing or empty commitment, wrongly typed
    // members, an oversized announced body, a malformed status line and a connection closed
    // without a reply.
    const Case cases[] = {
        {httpReply(500, R"({"commitment":"ab"})"), "da service status 500"},
        {httpReply(200, R"({"commitment":"ab")"), ""},
        {httpReply(200, R"([1,2])"), ""},
        {httpReply(200, R"({"commitment":""})"), "empty commitment"},
        {httpReply(200, R"({"scheme":"x"})"), "empty commitment"},
        {httpReply(200, R"({"commitment":"ab","k":"3"})"), ""},
        {httpReply(200, R"({"commitment":"ab","k":2.5})"), ""},
        {httpReply(200, R"({"commitment":"ab","providers":[1]})"), ""},
        // An answer announcing far more than any commitment needs is refused unread.
        {"HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n{", ""},
        {"garbage\r\n\r\n", ""},
        {"", ""},  // closed without an answer
    };
    for (const auto& c : cases) {
        LoopbackServer server(c.reply);
        const auto got = fetch(server.url(), {Bytes{1}});
        ASSERT_FALSE(got) << c.reply;
        if (!c.error.empty()) {
            EXPECT_EQ(got.error().message, c.error);
        }
    }
    // No service, unsupported addresses, nobody listening.
    EXPECT_EQ(fetch("", {}).error().message, "no service url");
    // HTTPS, a URL without a scheme, and an empty host are all refused, because the client speaks
    // plain HTTP only.
    EXPECT_FALSE(fetch("https://127.0.0.1:1/", {}));
    EXPECT_FALSE(fetch("127.0.0.1:80", {}));
    EXPECT_FALSE(fetch("http://:80/", {}));
    std::string refused;
    {
        // The server is destroyed at the end of this scope, so a later connection to its port is
        // refused.
        LoopbackServer gone("");
        refused = gone.url();
    }  // the port is closed now
    EXPECT_FALSE(fetch(refused, {Bytes{1}}));
}

TEST(DAService, GivesUpAtTheDeadline) {
    // The server waits 1500 ms while the client allows only 200 ms. The 1200 ms bound leaves room
    // for scheduling delays yet still proves the client did not wait for the reply.
    LoopbackServer slow(httpReply(200, R"({"commitment":"ab"})"), 1500ms);
    const auto start = std::chrono::steady_clock::now();
    const auto got = fetch(slow.url(), {Bytes{1}}, {}, 200ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(got);
    EXPECT_LT(took, 1200ms);  // well before the answer would have come
}

// Finalization uses the service's commitment and parameters when it answers with a non-zero
// commitment, and the local ones on any failure or an all-zero commitment.
TEST(DAService, FinalizationFallsBackToTheLocalCommitment) {
    // The process id in the name keeps concurrent test runs from sharing one genesis file.
    const auto genesis = std::filesystem::temp_directory_path() /
                         ("orvex-da-test-genesis-" + std::to_string(::getpid()) + ".json");
    {
        std::ofstream out(genesis);
        out << R"({"config": {"chainId": 1, "homesteadBlock": 0, "eip150Block": 0,
          "eip155Block": 0, "eip158Block": 0, "byzantiumBlock": 0, "constantinopleBlock": 0,
          "petersburgBlock": 0, "istanbulBlock": 0, "berlinBlock": 0, "londonBlock": 0},
          "gasLimit": "0x1c9c380", "difficulty": "0x0", "baseFeePerGas": 1000, "alloc": {}})";
    }
    LoopbackServer answers(httpReply(200, R"({"commitment":"ab","k":9})"));
    LoopbackServer zero(httpReply(200, R"({"commitment":"0x00","k":9})"));
    LoopbackServer failing(httpReply(503, "{}"));
    // Finalizing a block with no transactions gives the hash of empty input locally, with K=0.
    const Bytes local = crypto::keccak256(BytesView{}).toBytes();
    struct Case {
        std::string url;
        Bytes commitment;
        std::int64_t k;
    };
    // In order: a usable answer is kept with k=9; an all-zero commitment falls back to the local
    // values; a 503 status falls back; no service URL falls back.
    const Case cases[] = {
        {answers.url(), hexToHash(kCommitment).toBytes(), 9},
        {zero.url(), local, 0},
        {failing.url(), local, 0},
        {"", local, 0},
    };
    for (const auto& c : cases) {
        // Each case builds a fresh app while its environment names that case's service URL, so no
        // state carries over between cases.
        testing::ScopedEnv env(
            testing::appVars(genesis.string(), {{"ORVEX_DA_SERVICE_URL", c.url}}));
        ScopedLogCapture quiet;
        auto app = OrvexApp::NewOrvexApp();
        abci::FinalizeBlockRequest req;
        req.height = 1;
        req.hash = Bytes(32, 1);
        req.time.seconds = 1'700'000'000;
        // Height 1 with no transactions: only the DA commitment differs between the cases.
        ASSERT_TRUE(app->FinalizeBlock(req));
        const auto blocks = app->Blocks();
        ASSERT_EQ(blocks.count(1), 1u);
        const auto& rec = *blocks.at(1);
        EXPECT_EQ(rec.DACommitment, c.commitment) << c.url;
        ASSERT_TRUE(rec.daParams);
        EXPECT_EQ(rec.daParams->K, c.k) << c.url;
    }
    std::filesystem::remove(genesis);
}

}  // namespace
}  // namespace orvex::app
