// The finality streams over real loopback sockets: the WebSocket and the event-stream
// subscribers, the event and log objects, sampling, and slow clients.

#include "orvex/rpc/finality_streams.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "orvex/common/log.hpp"
#include "support/test_http_client.hpp"
#include "support/ws_test_client.hpp"

namespace orvex::rpc {
namespace {

using testing::WsTestClient;
using namespace std::chrono_literals;

// Even heights are valid and odd ones are slashed. traceRoot and receiptRoot stay empty and
// serialize as "0x", and proposer's last byte prints as "0A" in the checksummed address.
FinalityEvent event(std::int64_t height) {
    FinalityEvent e;
    e.height = height;
    e.valid = height % 2 == 0;
    e.blockHash = Bytes{0xab, 0xcd};
    e.stateRoot = Bytes(32, 0x11);
    e.proposer[19] = 0x0a;
    e.slashProposer = !e.valid;
    return e;
}

// Listens on an ephemeral loopback port. The destructor stops the streams before shutting the
// server down, as addRoutes asks.
struct Streams {
    explicit Streams(FinalityOptions o = {}) : streams(o) {
        streams.addRoutes(server);
        if (!server.start("127.0.0.1:0"))
            throw std::runtime_error("listen");
    }
    ~Streams() {
        streams.stop();
        server.shutdown(0ms);
    }
    // Polls for up to 200 × 5 ms, about one second, and returns without failing; the callers
    // assert the count themselves.
    void waitFor(std::size_t n) {
        for (int i = 0; i < 200 && streams.subscribers() != n; ++i)
            std::this_thread::sleep_for(5ms);
    }
    HttpServer server;
    FinalityStreams streams;
};

TEST(FinalityStreams, Objects) {
    // The keys are sorted, empty Bytes print as "0x", and event(7) is odd, so valid is false and
    // slashProposer is true.
    const std::string want =
        R"({"blockHash":"0xabcd","challenger":"0x0000000000000000000000000000000000000000",)"
        R"("height":7,"proposer":"0x000000000000000000000000000000000000000A",)"
        R"("receiptRoot":"0x","rewardChallenger":false,"slashProposer":true,"stateRoot":"0x)" +
        std::string(64, '1') + R"(","traceRoot":"0x","valid":false})";
    EXPECT_EQ(finalityEventJson(event(7)), want);
    // 1.5 s after the epoch. Zone offsets in whole minutes leave the seconds field at 01, so
    // ":01.5" appears in any local zone.
    const std::string log = finalityLogJson(event(7), std::chrono::system_clock::time_point(
                                                          std::chrono::nanoseconds(1'500'000'000)));
    EXPECT_NE(log.find(R"("event":"finality_event")"), std::string::npos) << log;
    // The fraction keeps its significant digits only.
    EXPECT_NE(log.find(R"(:01.5)"), std::string::npos) << log;
}

TEST(FinalityStreams, WebSocketAndEventStreamSubscribers) {
    Streams s;
    auto ws = std::make_unique<WsTestClient>(s.server.port(), "/ws/finality");
    ASSERT_TRUE(ws->open());
    testing::TestConnection sse(s.server.port());
    // An HTTP/1.1 request, so the stream answers with chunked encoding, which the header check
    // below expects.
    ASSERT_TRUE(sse.sendRaw("GET /sse/finality HTTP/1.1\r\nHost: t\r\n\r\n"));
    s.waitFor(2);

    ScopedLogCapture log;
    const FinalityEvent batch[] = {event(1), event(2), event(3), event(4), event(5),
                                   event(6), event(7)};
    // sampleN 3 over seven events.
    s.streams.publishFinalityEvents(batch, 3);
    for (const auto& e : batch) {
        const auto got = ws->read();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, finalityEventJson(e) + "\n");
    }
    // Every event ends alike: wait for the last one's own data, however the chunks fell.
    const auto raw = sse.readUntil("data: " + finalityEventJson(batch[6]) + "\n\n");
    ASSERT_TRUE(raw.has_value());
    EXPECT_TRUE(raw->starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                 "Cache-Control: no-cache\r\nConnection: keep-alive\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n"))
        << *raw;
    for (const auto& e : batch)
        EXPECT_NE(raw->find("data: " + finalityEventJson(e) + "\n\n"), std::string::npos);

    // Sampled: the 3rd and the 6th of the batch.
    std::vector<std::int64_t> logged;
    for (const auto& l : log.lines())
        if (auto at = l.find(R"("height":)"); at != std::string::npos)
            logged.push_back(std::stoll(l.substr(at + 9)));
    EXPECT_EQ(logged, (std::vector<std::int64_t>{3, 6}));

    // A WebSocket subscriber that leaves is forgotten.
    ws.reset();
    s.waitFor(1);
    EXPECT_EQ(s.streams.subscribers(), 1u);
}

TEST(FinalityStreams, SlowWebSocketClosedOthersServed) {
    FinalityOptions o;
    o.maxQueueBytes = 256 * 1024;
    o.writeTimeout = 300ms;
    Streams s(o);
    // Two WebSocket subscribers; the last argument is passed to the test client's constructor for
    // the slow one only.
    WsTestClient slow(s.server.port(), "/ws/finality", 4096);
    WsTestClient fast(s.server.port(), "/ws/finality");
    s.waitFor(2);
    ScopedLogCapture log;
    // 16 MB for each (more than the sockets' buffers hold): the slow client's part passes its
    // budget, the fast one keeps up.
    for (int b = 0; b < 200; ++b) {
        std::vector<FinalityEvent> batch;
        for (int i = 0; i < 10; ++i) {
            batch.push_back(event(b * 10 + i));
            batch.back().traceRoot = Bytes(4096, 0xee);
        }
        // The per-batch count never reaches 1,000,000, so no event is logged, and the captured
        // lines are left to the close message.
        s.streams.publishFinalityEvents(batch, 1'000'000);
        for (const auto& e : batch)
            ASSERT_TRUE(fast.read() == finalityEventJson(e) + "\n") << e.height;
    }
    // Only the fast client should remain once the slow one has been closed for passing its queue
    // budget.
    s.waitFor(1);
    EXPECT_EQ(s.streams.subscribers(), 1u);
    bool logged = false;
    for (const auto& l : log.lines())
        logged = logged || l.find("[rpc] finality ws: ") != std::string::npos;
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace orvex::rpc
