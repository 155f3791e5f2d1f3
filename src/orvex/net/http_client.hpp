#pragma once

// The one outgoing HTTP/1.1 client of the node (http, and https with the server's certificate
// checked against the system's store): a request with a deadline, kept alive connections reused
// per scheme and host:port, and a cap on the answer's size. Callers block; the
// sockets run on a thread the client starts on first use. Failures come back as values that say
// which step failed and why, so each caller can word them as its logs always have.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvex/common/http_url.hpp"

namespace orvex::net {

using Clock = std::chrono::steady_clock;

struct HttpRequest {
    std::string method = "GET";
    HttpUrl target;
    /// Sent after Host, in this order; Content-Length is added when there is a body.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    /// The whole exchange: resolving, connecting, sending and reading the answer.
    Clock::time_point deadline = Clock::time_point::max();
    /// Connecting alone ends here when it is earlier than `deadline`.
    Clock::time_point connectDeadline = Clock::time_point::max();
    /// An answer body above this many bytes is refused.
    std::uint64_t maxAnswerBytes = 1u << 20;
    /// Answer header limit; 0 keeps the parser's default.
    std::uint32_t maxHeaderBytes = 0;
    /// Take a kept-alive connection to the same host:port, and keep this one after a keep-alive
    /// answer. Off: a fresh connection that is closed afterwards.
    bool reuse = true;
    /// Polled while the exchange runs; true ends it at once.
    std::function<bool()> cancelled;
};

struct HttpAnswer {
    int status = 0;
    std::string body;
};

/// Where an exchange stopped.
enum class HttpStep : std::uint8_t { Resolve, Connect, Write, Read };

enum class HttpFailure : std::uint8_t {
    Other,      // `message` holds the system's text
    Timeout,    // a deadline passed
    Eof,        // the peer closed before any answer
    Partial,    // the peer closed in the middle of the answer
    TooLarge,   // the answer passed `maxAnswerBytes`
    Cancelled,  // `cancelled` said so
};

struct HttpError {
    HttpStep step = HttpStep::Read;
    HttpFailure kind = HttpFailure::Other;
    std::string message;
    /// A connect timeout that came from `connectDeadline` rather than `deadline`.
    bool connectDeadlinePassed = false;
};

struct HttpClientOptions {
    /// A kept-alive connection idle longer than this is not reused; it is also the TCP
    /// keep-alive period. Zero: no limit and no TCP keep-alive.
    std::chrono::seconds idleTimeout{30};
    /// Kept-alive connections held per host:port and in all.
    std::size_t maxIdlePerTarget = 1;
    std::size_t maxIdleTotal = 100;
    /// Certificates (PEM) trusted for https besides the system's store; empty: the store alone.
    std::string caFile;
};

class HttpClient {
  public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    /// One exchange. A kept-alive connection that turns out dead before any answer byte is
    /// replaced once by a fresh one. Safe to call from many threads.
    std::expected<HttpAnswer, HttpError> send(HttpRequest request);

    /// Kept-alive connections waiting for reuse.
    std::size_t idleConnections() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::net
