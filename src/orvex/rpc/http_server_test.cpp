/*
 * Tests the HTTP server end to end over real loopback sockets: each test registers handlers on
 * exact paths, starts the server on an ephemeral port (":0"), drives it through a raw test
 * connection or one-shot requests, and checks status, headers and body. The cases cover routing
 * and 404s, keep-alive, pipelining, 100-continue, bad input, listen addresses, the offload pools,
 * cancel tokens, graceful and timed-out shutdown, socket take-over, the connection cap and the
 * shared body budget. Shutdown is called at the end so offloaded work and open sessions are wound
 * down before the server is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/write.hpp>

#include "orvex/common/log.hpp"
#include "orvex/rpc/http_connection.hpp"
#include "orvex/rpc/http_server.hpp"
#include "support/test_http_client.hpp"

namespace orvex::rpc {
namespace {

using testing::TestConnection;

// Sets Content-Type itself, so the session does not add its default "text/plain; charset=utf-8";
// the 404 checks below rely on that difference.
void handleHealth(HttpContext& ctx) {
    ctx.response().setHeader("Content-Type", "text/plain");
    ctx.response().body = "ok";
}

TEST(HttpServerTest, RoutesKeepAliveAndNotFound) {
    HttpServer server;
    std::atomic<int> served{0};
    server.handle("/health", [&](HttpContext& ctx) {
        ++served;
        handleHealth(ctx);
    });
    server.handle("/echo", [](HttpContext& ctx) {
        // Echoes method, full target (query kept), the x-thing header and the body joined by
        // single spaces; a missing header or empty body leaves an empty field, e.g. "GET /echo  "
        // with two trailing spaces.
        ctx.response().body = ctx.request().method + " " + ctx.request().target + " " +
                              std::string(ctx.request().header("x-thing")) + " " +
                              ctx.request().body;
    });
    // Port 0 lets the OS pick a free port; port() then reports the real one.
    ASSERT_TRUE(server.start("127.0.0.1:0"));

    TestConnection conn(server.port());
    ASSERT_TRUE(conn.connected());
    for (int i = 0; i < 5; ++i) {
        const auto r = conn.request("GET", "/health");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "ok");
        EXPECT_EQ(r->header("content-type"), "text/plain");
        // An HTTP/1.1 keep-alive answer carries no Connection header; the session writes one only
        // to close, or "keep-alive" for HTTP/1.0.
        EXPECT_EQ(r->header("connection"), "");
    }
    // Five requests over one connection reached the handler five times, so the connection stayed
    // open between them.
    EXPECT_EQ(served.load(), 5);

    // Exact paths only; the query does not take part in matching.
    for (const char* path : {"/", "/health/", "/healthz", "/HEALTH"}) {
        const auto r = conn.request("GET", path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404) << path;
        // The trailing newline and the charset content type come from the server's plain error
        // path, not from any handler.
        EXPECT_EQ(r->body, "404 page not found\n");
        EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
    }
    auto r = conn.request("POST", "/echo?a=1", "body!", "X-Thing: yes\r\n");
    ASSERT_TRUE(r);
    // The header name is matched case-insensitively ("X-Thing" sent, "x-thing" read), and the
    // query stays in the target the handler sees.
    EXPECT_EQ(r->body, "POST /echo?a=1 yes body!");

    // Pipelined requests are answered in order.
    ASSERT_TRUE(conn.sendRaw("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"
                             "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n"));
    r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    r = conn.read();
    ASSERT_TRUE(r);
    // Both requests were sent in one write; the second is read from bytes the first read left
    // buffered, and its answer follows the first.
    EXPECT_EQ(r->body, "GET /echo  ");

    // A client that asks before sending its body gets the go-ahead.
    ASSERT_TRUE(conn.sendRaw("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n"
                             "Expect: 100-continue\r\n\r\n"));
    r = conn.read();
    ASSERT_TRUE(r);
    // The session writes "100 Continue" only after the route accepted the declared length, and
    // waits to read the body until then.
    EXPECT_EQ(r->status, 100);
    ASSERT_TRUE(conn.sendRaw("abc"));
    r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "POST /echo  abc");

    // "Connection: close" is honoured.
    r = conn.request("GET", "/health", {}, "Connection: close\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("connection"), "close");
    // A Connection: close request makes the answer carry Connection: close and the server then
    // shuts the socket.
    EXPECT_TRUE(conn.closedByPeer());

    // Garbage gets 400 and a closed connection.
    TestConnection bad(server.port());
    // The request line cannot be parsed, so the session answers 400 with Connection: close and
    // ends the connection without calling any handler.
    ASSERT_TRUE(bad.sendRaw("NOT HTTP\r\n\r\n"));
    r = bad.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    server.shutdown(std::chrono::seconds(1));
}

TEST(HttpServerTest, ListenAddressesAndErrors) {
    // ":0" has no host; each form must bind and serve /health through a fresh server.
    for (const char* addr : {":0", "127.0.0.1:0", "0.0.0.0:0", "localhost:0"}) {
        HttpServer s;
        s.handle("/health", handleHealth);
        ASSERT_TRUE(s.start(addr)) << addr;
        const auto r = testing::httpRequest(s.port(), "GET", "/health");
        ASSERT_TRUE(r) << addr;
        EXPECT_EQ(r->body, "ok");
    }
    {
        HttpServer s;
        // A false start here is not a failure, since the host may lack IPv6.
        if (s.start("[::1]:0")) {  // only where the host has IPv6
            EXPECT_NE(s.port(), 0);
        }
    }

    HttpServer first;
    ASSERT_TRUE(first.start("127.0.0.1:0"));
    const std::string addr = "127.0.0.1:" + std::to_string(first.port());
    HttpServer second;
    ScopedLogCapture logs;
    // The second server asks for the port the first holds, so binding fails; the listening line is
    // still logged before the bind error.
    const auto st = runHTTPServer(second, addr);
    ASSERT_FALSE(st);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "http server listening on " + addr);
    EXPECT_EQ(lines[1], "http server error: listen tcp " + addr + ": bind: address already in use");

    HttpServer third;
    // "8080" has no host:port separator and 99999 is past the 16-bit port range; both must be
    // refused.
    EXPECT_FALSE(third.start("8080"));
    EXPECT_FALSE(third.start("127.0.0.1:99999"));
}

TEST(HttpServerTest, OffloadAndGracefulShutdown) {
    HttpServer server;
    std::promise<void> started;
    std::atomic<bool> sawCancel{false};
    server.handle("/slow", [&](HttpContext& ctx) {
        // The handler only hands the work to a pool; the answer is written after the offloaded job
        // returns.
        ctx.offload([&](HttpContext& c) {
            started.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // The job finishes within the 5 s grace, so shutdown must not cancel its token.
            sawCancel = c.cancelToken().cancelled();
            c.response().body = "finished";
        });
    });
    server.handle("/health", handleHealth);
    ASSERT_TRUE(server.start("127.0.0.1:0"));
    const auto port = server.port();

    // This connection has been served once and sits idle waiting for its next head.
    TestConnection idle(port);  // idle keep-alive connection: closed at once on shut-down
    ASSERT_TRUE(idle.request("GET", "/health"));
    TestConnection busy(port);
    ASSERT_TRUE(busy.sendRaw("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
    started.get_future().wait();
    const auto t0 = std::chrono::steady_clock::now();
    // shutdown blocks until work ends, so it runs on its own thread while the main thread reads
    // the answer.
    std::thread stopper([&] { server.shutdown(std::chrono::seconds(5)); });
    const auto r = busy.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "finished");
    // The server is stopping by the time the answer is written, so the connection is not kept
    // alive.
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_FALSE(sawCancel.load());
    stopper.join();
    // Shutdown returned once the 300 ms job finished, well before its 5 s grace ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_TRUE(idle.closedByPeer());
    TestConnection late(port);
    // After shutdown the listener is gone, so a new connection is refused.
    EXPECT_FALSE(late.connected());
}

TEST(HttpServerTest, GraceRunsOutAndCancels) {
    HttpServer server;
    std::promise<void> started;
    std::atomic<bool> sawCancel{false};
    server.handle("/stuck", [&](HttpContext& ctx) {
        ctx.offload([&](HttpContext& c) {
            started.set_value();
            // The job never ends on its own; only cancellation releases it.
            while (!c.cancelToken().cancelled())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            sawCancel = true;
        });
    });
    ASSERT_TRUE(server.start("127.0.0.1:0"));
    TestConnection busy(server.port());
    ASSERT_TRUE(busy.sendRaw("GET /stuck HTTP/1.1\r\nHost: t\r\n\r\n"));
    started.get_future().wait();
    // The 100 ms grace runs out with the job still running, so shutdown cancels its token.
    server.shutdown(std::chrono::milliseconds(100));
    EXPECT_TRUE(sawCancel.load());
}

TEST(HttpServerTest, ClientGoneCancelsOffloadedWork) {
    HttpServer server;
    std::promise<bool> result;
    std::promise<void> started;
    server.handle("/wait", [&](HttpContext& ctx) {
        // The body is already read, so the session watches the socket while the job runs; a
        // zero-byte peek there means the peer closed and cancels the token.
        ctx.offload([&](HttpContext& c) {
            started.set_value();
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            // The 3 s limit keeps the test from hanging when no cancellation arrives; the result
            // tells which ended the loop.
            while (!c.cancelToken().cancelled() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            result.set_value(c.cancelToken().cancelled());
        });
    });
    ASSERT_TRUE(server.start("127.0.0.1:0"));
    {
        TestConnection c(server.port());
        ASSERT_TRUE(c.sendRaw("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
        started.get_future().wait();
    }  // closes the socket
    // True means the token was cancelled by the client leaving, not by the time limit.
    EXPECT_TRUE(result.get_future().get());
    server.shutdown(std::chrono::seconds(1));
}

TEST(HttpServerTest, TakeOverHandsTheSocketOut) {
    HttpServer server;
    server.handle("/raw", [](HttpContext& ctx) {
        // After take-over the session no longer writes an answer; the handler owns the stream and
        // any bytes left buffered.
        ctx.takeOver([](std::unique_ptr<RawConnection> conn) {
            auto* c = conn.get();
            static const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: hi\n\n";
            boost::asio::async_write(c->stream, boost::asio::buffer(reply),
                                     [conn = std::move(conn)](auto, auto) mutable {
                                         conn->stream.close();
                                     });
        });
    });
    ASSERT_TRUE(server.start("127.0.0.1:0"));
    TestConnection c(server.port());
    const auto r = c.request("GET", "/raw");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("content-type"), "text/event-stream");
    // The reply has no Content-Length, so the body ends where the handler closes the socket.
    EXPECT_EQ(r->body, "data: hi\n\n");
    server.shutdown(std::chrono::seconds(1));
}

TEST(HttpServerTest, ManyConcurrentConnections) {
    HttpServer server;
    server.handle("/health", handleHealth);
    ASSERT_TRUE(server.start("127.0.0.1:0"));
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 16; ++t) {
        clients.emplace_back([&] {
            TestConnection c(server.port());
            for (int i = 0; i < 50; ++i) {
                const auto r = c.request("GET", "/health");
                if (r && r->body == "ok")
                    ++ok;
            }
        });
    }
    for (auto& t : clients)
        t.join();
    // 16 threads each send 50 keep-alive requests: 800 answers of "ok" expected.
    EXPECT_EQ(ok.load(), 16 * 50);
    server.shutdown(std::chrono::seconds(1));
}

/// Polls until the server has closed `c` (or the time runs out).
bool closedWithin(TestConnection& c, std::chrono::milliseconds limit) {
    // Spins without sleeping; returns true as soon as the peer's close is seen.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (c.closedByPeer())
            return true;
    }
    return false;
}

TEST(HttpServerTest, ConnectionCapAndFirstRequestTimeOut) {
    ScopedLogCapture logs;
    HttpServerOptions o;
    o.maxConnections = 3;
    o.headerTimeout = std::chrono::seconds(1);
    HttpServer server(o);
    server.handle("/health", handleHealth);
    ASSERT_TRUE(server.start("127.0.0.1:0"));
    const auto port = server.port();

    // This client completes a request, so later reads of its next head get the idle timeout
    // instead of the 1 s first-request timeout.
    TestConnection client(port, 500);  // a real client, idle between its requests
    ASSERT_TRUE(client.request("GET", "/health"));
    // With the client these fill all three slots; neither silent connection ever sends a byte.
    TestConnection silent1(port, 500), silent2(port, 500);
    // Gives silent1 a clearly earlier start than silent2, so it is the one evicted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // At the cap the connection that has sent nothing for longest makes room.
    TestConnection late(port, 500);
    const auto r = late.request("GET", "/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    EXPECT_TRUE(closedWithin(silent1, std::chrono::milliseconds(500)));
    bool logged = false;
    for (const auto& line : logs.lines())
        logged = logged || line.find("connections open (the cap)") != std::string::npos;
    EXPECT_TRUE(logged);
    // The other silent one runs out of its short time for a first request; the client's
    // keep-alive connection does not.
    EXPECT_TRUE(closedWithin(silent2, std::chrono::milliseconds(2500)));
    const auto again = client.request("GET", "/health");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "ok");
    server.shutdown(std::chrono::seconds(1));
}

TEST(HttpServerTest, BodyBudgetAcrossConnections) {
    HttpServerOptions o;
    o.bodyBudget = 100;
    HttpServer server(o);
    server.handle("/echo", [](HttpContext& ctx) { ctx.response().body = ctx.request().body; });
    ASSERT_TRUE(server.start("127.0.0.1:0"));
    const auto port = server.port();

    const auto post = [](std::size_t n) {
        return "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(n) +
               "\r\n\r\n";
    };
    // One body takes 60 bytes of the budget while it arrives.
    TestConnection slow(port);
    // The declared 60 bytes are reserved from the 100-byte budget before reading; only 30 arrive,
    // so the reservation stays held.
    ASSERT_TRUE(slow.sendRaw(post(60) + std::string(30, 'a')));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    TestConnection other(port);
    // 60 more would exceed the 40 left, so the body is refused unread: 503 with Retry-After 1, and
    // the connection closes because its body stays unread.
    const auto busy = other.request("POST", "/echo", std::string(60, 'b'));
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->body, "server_busy\n");
    EXPECT_EQ(busy->header("retry-after"), "1");
    EXPECT_EQ(busy->header("connection"), "close");
    // A smaller one still fits, and once the first is answered its share comes back.
    auto small = testing::httpRequest(port, "POST", "/echo", std::string(30, 'c'));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200);
    ASSERT_TRUE(slow.sendRaw(std::string(30, 'a')));
    const auto first = slow.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, std::string(60, 'a'));
    // After slow's answer its 60 bytes are released, so the same 60-byte body now fits.
    const auto retried = testing::httpRequest(port, "POST", "/echo", std::string(60, 'b'));
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->status, 200);
    server.shutdown(std::chrono::seconds(1));
}

TEST(HttpServerTest, PoolsKeepCheapWorkFromWaitingBehindHeavyWork) {
    HttpServerOptions o;
    // One thread per pool, so a single blocked job fills each pool.
    o.blockingThreads = 1;
    o.heavyThreads = 1;
    o.upstreamThreads = 1;
    HttpServer server(o);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> heavyStarted{0};
    // Both routes count into heavyStarted and block on the same release.
    for (const auto& [path, pool] : {std::pair{"/heavy", WorkPool::Heavy},
                                     std::pair{"/upstream", WorkPool::Upstream}})
        server.handle(path, [&, pool](HttpContext& ctx) {
            ctx.offload(
                [&](HttpContext& c) {
                    ++heavyStarted;
                    released.wait();
                    c.response().body = "heavy";
                },
                pool);
        });
    server.handle("/read", [](HttpContext& ctx) {
        // No pool is given, so this job runs on the blocking pool, which the heavy and upstream
        // jobs do not occupy.
        ctx.offload([](HttpContext& c) { c.response().body = "read"; });
    });
    ASSERT_TRUE(server.start("127.0.0.1:0"));
    const auto port = server.port();
    TestConnection h1(port), h2(port), u1(port);
    ASSERT_TRUE(h1.sendRaw("GET /heavy HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(h2.sendRaw("GET /heavy HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(u1.sendRaw("GET /upstream HTTP/1.1\r\nHost: t\r\n\r\n"));
    // Two starts means one heavy job and the upstream job are running; the second heavy job is
    // queued behind the first on the one heavy thread.
    while (heavyStarted.load() < 2)
        std::this_thread::yield();
    // Both one-thread pools of slow work are taken; a read still runs at once.
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = testing::httpRequest(port, "GET", "/read");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "read");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    release.set_value();
    // After release the queued heavy job also runs, so all three connections get "heavy".
    for (auto* c : {&h1, &h2, &u1}) {
        const auto done = c->read();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->body, "heavy");
    }
    server.shutdown(std::chrono::seconds(1));
}

}  // namespace
}  // namespace orvex::rpc
