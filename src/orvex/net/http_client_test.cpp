#include "orvex/net/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/loopback_listener.hpp"

namespace orvex::net {
namespace {

using namespace std::chrono_literals;

/// A loopback server that reads one request at a time per connection and answers it with what
/// `reply` returns (an empty answer closes the connection unanswered; `closeAfter` closes it
/// after every answer). It counts connections.
class Server {
  public:
    explicit Server(std::function<std::string(int request)> reply, bool closeAfter = false)
        : reply_(std::move(reply)), closeAfter_(closeAfter) {
        fd_ = orvex::testing::listenOnLoopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~Server() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    HttpUrl target() const {
        const std::string port = std::to_string(port_);
        return {"127.0.0.1", port, "127.0.0.1:" + port, "/"};
    }
    std::atomic<int> connections{0};

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            ++connections;
            while (!stop_ && readRequest(c)) {
                const std::string answer = reply_(requests_++);
                if (answer.empty())
                    break;
                ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                if (closeAfter_)
                    break;
            }
            ::close(c);
        }
    }
    /// Reads up to the end of the headers; the tests send no bodies.
    bool readRequest(int c) {
        std::string in;
        char buf[1024];
        while (in.find("\r\n\r\n") == std::string::npos) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0 || stop_)
                return false;
            const auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            in.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    std::function<std::string(int)> reply_;
    bool closeAfter_ = false;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    int requests_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string ok(std::string_view body, std::string_view extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(extra) + "\r\n" + std::string(body);
}

HttpRequest get(const Server& s) {
    HttpRequest r;
    r.target = s.target();
    r.deadline = Clock::now() + 2s;
    return r;
}

TEST(HttpClient, ReusesAKeptAliveConnectionAndReplacesADeadOne) {
    // The third answer closes the connection: the fourth request needs a fresh one.
    Server server([](int n) {
        return ok("a" + std::to_string(n), n == 2 ? "Connection: close\r\n" : "");
    });
    {
        HttpClient client;
        for (int i = 0; i < 4; ++i) {
            auto a = client.send(get(server));
            ASSERT_TRUE(a) << a.error().message;
            EXPECT_EQ(a->status, 200);
            EXPECT_EQ(a->body, "a" + std::to_string(i));
        }
        EXPECT_EQ(server.connections.load(), 2);
        EXPECT_EQ(client.idleConnections(), 1u);
    }  // closes the kept connection, which the server serves alone

    // Without reuse every request dials and nothing is kept.
    HttpClient fresh;
    for (int i = 0; i < 2; ++i) {
        auto r = get(server);
        r.reuse = false;
        ASSERT_TRUE(fresh.send(std::move(r)));
    }
    EXPECT_EQ(server.connections.load(), 4);
    EXPECT_EQ(fresh.idleConnections(), 0u);
}

TEST(HttpClient, KeptConnectionClosedByThePeerIsRetriedOnce) {
    // The server answers the first request on a connection and closes it, unanswered, on the
    // second: the kept connection looks alive until the request goes out.
    Server server([](int n) { return n % 2 == 0 ? ok("x") : std::string(); });
    HttpClient client;
    ASSERT_TRUE(client.send(get(server)));
    auto again = client.send(get(server));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->body, "x");
    EXPECT_EQ(server.connections.load(), 2);
}

TEST(HttpClient, FailuresSayWhereAndWhy) {
    Server silent([](int) {
        std::this_thread::sleep_for(1500ms);
        return std::string();
    });
    Server big([](int) { return ok(std::string(5000, 'b')); });
    Server cut([](int) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"); },
               true);
    HttpUrl closed;
    {
        Server gone([](int) { return std::string(); });
        closed = gone.target();
    }
    struct Case {
        const char* name;
        HttpUrl target;
        std::uint64_t cap;
        HttpStep step;
        HttpFailure kind;
    };
    const Case cases[] = {
        {"deadline", silent.target(), 1u << 20, HttpStep::Read, HttpFailure::Timeout},
        {"size cap", big.target(), 4096, HttpStep::Read, HttpFailure::TooLarge},
        {"cut off", cut.target(), 1u << 20, HttpStep::Read, HttpFailure::Partial},
        {"refused", closed, 1u << 20, HttpStep::Connect, HttpFailure::Other},
    };
    HttpClient client;
    for (const Case& c : cases) {
        HttpRequest r;
        r.target = c.target;
        r.maxAnswerBytes = c.cap;
        r.deadline = Clock::now() + 200ms;
        const auto t0 = Clock::now();
        const auto a = client.send(std::move(r));
        ASSERT_FALSE(a) << c.name;
        EXPECT_EQ(a.error().step, c.step) << c.name;
        EXPECT_EQ(a.error().kind, c.kind) << c.name << ": " << a.error().message;
        EXPECT_LT(Clock::now() - t0, 1s) << c.name;
    }

    // Cancelled while waiting: ends at once.
    HttpRequest r = get(silent);
    const auto t0 = Clock::now();
    r.cancelled = [t0] { return Clock::now() - t0 > 50ms; };
    const auto a = client.send(std::move(r));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, HttpFailure::Cancelled);
    EXPECT_LT(Clock::now() - t0, 1s);
}

}  // namespace
}  // namespace orvex::net
