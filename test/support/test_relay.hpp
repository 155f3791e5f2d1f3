#pragma once

// For tests: a builder relay on loopback. Every request is handed to a handler that chooses the
// answer (or to hang until the relay is stopped); the relay keeps each request it read. One
// request per connection, answered with "Connection: close".

#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
    bool hang = false;  // read the request and never answer
};

class TestRelay {
  public:
    using Handler = std::function<RelayReply(const RelayRequest&)>;

    explicit TestRelay(Handler handler) : handler_(std::move(handler)) {}

    std::string url(std::string_view suffix = "") const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.port()) + std::string(suffix);
    }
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
    void serve(int fd) {
        RelayRequest req;
        if (!readRequest(fd, req))
            return;
        Handler h;
        {
            std::lock_guard lock(mu_);
            requests_.push_back(req);
            h = handler_;
        }
        const RelayReply reply = h(req);
        if (reply.hang) {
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

    static bool readRequest(int fd, RelayRequest& req) {
        std::string in;
        char buf[4096];
        std::size_t want = std::string::npos;
        std::size_t headEnd = std::string::npos;
        while (in.size() < want) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 3000) <= 0)
                return false;
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            in.append(buf, static_cast<std::size_t>(n));
            if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
                parseHead(in.substr(0, headEnd), req);
                const std::string cl = req.header("content-length");
                want = headEnd + 4 + (cl.empty() ? 0 : std::stoul(cl));
            }
        }
        req.body = in.substr(headEnd + 4);
        return true;
    }

    static void parseHead(const std::string& head, RelayRequest& req) {
        std::size_t lineEnd = head.find("\r\n");
        const std::string first = head.substr(0, lineEnd);
        const auto sp1 = first.find(' ');
        const auto sp2 = first.find(' ', sp1 + 1);
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        while (lineEnd != std::string::npos) {
            const std::size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line = head.substr(start, lineEnd - start);
            const auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            for (auto& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            req.headers[name] = value;
        }
    }

    std::mutex mu_;
    Handler handler_;
    std::vector<RelayRequest> requests_;
    LoopbackAcceptor acceptor_{[this](int fd) { serve(fd); }};  // last: its thread uses the rest
};

}  // namespace orvex::testing
