/*
 * Runs a loopback HTTP relay for tests: the acceptor's thread calls serve for each accepted
 * connection, which parses one request, records it under the mutex and asks the current handler
 * for a reply. The handler is copied under the lock and called outside it, so setHandler,
 * requests() and count() stay usable while a handler runs or blocks. A normal reply carries
 * Content-Length and "Connection: close" and is followed by shutting down the write side. A
 * hanging reply sends nothing and polls until the acceptor reports it is stopping.
 */
#pragma once

// For tests: a builder relay on loopback. Every request is handed to a handler that chooses the
// answer (or to hang until the relay is stopped); the relay keeps each request it read. One
// request per connection, answered with "Connection: close".

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_wire.hpp"
#include "support/loopback_listener.hpp"

namespace orvex::testing {

struct RelayRequest {
    std::string method;
    std::string target;                          // path and query
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string header(const std::string& lowerName) const {
        const auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct RelayReply {
    int status = 200;
    std::string body;
    // The body and status are ignored when this is set.
    bool hang = false;  // read the request and never answer
};

class TestRelay {
  public:
    using Handler = std::function<RelayReply(const RelayRequest&)>;

    explicit TestRelay(Handler handler) : handler_(std::move(handler)) {}

    std::string url(std::string_view suffix = "") const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.port()) + std::string(suffix);
    }
    // Returns a copy, so the caller can inspect it while serve threads keep appending.
    std::vector<RelayRequest> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }
    std::size_t count() {
        std::lock_guard lock(mu_);
        return requests_.size();
    }
    void setHandler(Handler h) {
        std::lock_guard lock(mu_);
        handler_ = std::move(h);
    }

  private:
    // A request that cannot be read completely is neither recorded nor answered.
    void serve(int fd) {
        RelayRequest req;
        if (!readRequest(fd, req))
            return;
        Handler h;
        {
            std::lock_guard lock(mu_);
            requests_.push_back(req);
            // The handler is copied under the lock so that it can be called without holding the
            // mutex.
            h = handler_;
        }
        const RelayReply reply = h(req);
        if (reply.hang) {
            // Polls every 10 ms, so the connection gets neither an answer nor a shutdown from here
            // until the acceptor is stopping.
            while (!acceptor_.stopping())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
        }
        const std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                                " X\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(reply.body.size()) +
                                "\r\nConnection: close\r\n\r\n" + reply.body;
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
    }

    // The request line is split at its first two spaces: "GET /a?b=1 HTTP/1.1" gives method "GET"
    // and target "/a?b=1".
    static bool readRequest(int fd, RelayRequest& req) {
        const ReadRequest in = readHttpRequest(fd);
        if (!in.complete)
            return false;
        const std::string_view head = std::string_view(in.text).substr(0, in.headEnd);
        const std::string_view first = head.substr(0, head.find("\r\n"));
        const auto sp1 = first.find(' ');
        const auto sp2 = first.find(' ', sp1 + 1);
        req.method = std::string(first.substr(0, sp1));
        req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
        req.headers = parseHeaderLines(head);
        // Skips the four bytes of the blank line that ends the head; everything after it is the
        // body.
        req.body = in.text.substr(in.headEnd + 4);
        return true;
    }

    std::mutex mu_;
    Handler handler_;
    std::vector<RelayRequest> requests_;
    // Members are destroyed in reverse order, so the acceptor goes before the mutex, handler and
    // recorded requests that serve touches.
    LoopbackAcceptor acceptor_{[this](int fd) { serve(fd); }};  // last: its thread uses the rest
};

}  // namespace orvex::testing
