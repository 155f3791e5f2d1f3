#pragma once

// The gateway's HTTP/1.1 front door: one listener, an exact-path route table, keep-alive
// connections served by a small pool of I/O threads, and a graceful shut-down.
//
// Handlers see plain records (no networking types): the request with its body already read
// under the route's body limit, and a response to fill. A handler runs on an I/O thread and
// must not block there; work that waits (upstream calls, long executions) is handed to the
// blocking pool with HttpContext::offload. Connections that leave HTTP (WebSocket upgrades,
// event streams) are handed over with HttpContext::takeOver to code that speaks the new protocol
// (see http_connection.hpp, for .cpp files of this folder only).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/common/result.hpp"
#include "orvex/rpc/cancel.hpp"

namespace orvex::rpc {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method;  // as sent: "GET", "POST", ...
    std::string target;  // path and query as sent
    std::string path;    // target without the query
    unsigned version = 11;  // 10 or 11
    std::vector<HttpHeader> headers;
    std::string body;

    /// First header of that name (names compare without regard to case); empty when absent.
    std::string_view header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::vector<HttpHeader> headers;  // Content-Length, Date and Connection are added on write
    std::string body;

    /// Replaces every header of that name (case-insensitive) with one of this value.
    void setHeader(std::string_view name, std::string_view value);
    std::string_view header(std::string_view name) const;
    /// Back to 200 with no headers and no body, keeping the buffers.
    void reset();
};

/// The platform's plain-text refusal: `status`, Content-Type "text/plain; charset=utf-8",
/// X-Content-Type-Options "nosniff", body = `text` + "\n". Earlier headers are kept.
void writePlainError(HttpResponse& resp, int status, std::string_view text);

/// How reading the body went; decided before the handler runs.
enum class BodyStatus : std::uint8_t {
    Ok,        // the whole body is in request().body
    TooLarge,  // more than the route's limit arrived; nothing past the limit was kept
    Failed,    // the body could not be read (malformed framing, peer gone)
    Skipped,   // the route's limit was 0: the body, if any, was not read
};

/// Where offloaded work runs. Separate pools keep cheap reads from queueing behind long
/// executions or calls that wait on another service.
enum class WorkPool : std::uint8_t {
    Blocking,  // short waits: locks, state reads
    Heavy,     // long computations (EVM executions)
    Upstream,  // waits on another service (CometBFT)
};

class RawConnection;  // a connection taken out of HTTP; defined in http_connection.hpp
using TakeOverHandler = std::function<void(std::unique_ptr<RawConnection>)>;

class HttpContext;
using HttpHandler = std::function<void(HttpContext&)>;

/// One request being served. Lives until the response is written.
class HttpContext {
  public:
    const HttpRequest& request() const { return request_; }
    HttpResponse& response() { return response_; }
    BodyStatus bodyStatus() const { return bodyStatus_; }
    /// Fires when the client goes away while offloaded work runs, or when the server stops.
    const CancelToken& cancelToken() const { return cancelToken_; }

    /// Runs `work` on the blocking pool once the current handler returns; the response is
    /// written when it finishes. `work` may offload again.
    void offload(HttpHandler work, WorkPool pool = WorkPool::Blocking) {
        offload_ = std::move(work);
        pool_ = pool;
    }
    /// Hands the connection to `handler` once the current handler returns, with the request
    /// still unanswered (nothing of `response()` is written). The server forgets the connection:
    /// graceful shut-down does not wait for it.
    void takeOver(TakeOverHandler handler) { takeOver_ = std::move(handler); }

  private:
    friend class HttpServer;
    friend struct HttpSessionAccess;
    HttpRequest request_;
    HttpResponse response_;
    BodyStatus bodyStatus_ = BodyStatus::Ok;
    CancelToken cancelToken_;
    HttpHandler offload_;
    WorkPool pool_ = WorkPool::Blocking;
    TakeOverHandler takeOver_;
};

struct RouteOptions {
    /// The largest body accepted for this request, asked with the request head (method, path,
    /// headers; no body yet) before any body byte is read. 0 skips the body. Empty: the
    /// server's default limit.
    std::function<std::uint64_t(const HttpRequest& head)> bodyLimit;
};

struct HttpServerOptions {
    unsigned ioThreads = 2;         // threads running the connections
    unsigned blockingThreads = 16;  // threads running offloaded work (WorkPool::Blocking)
    unsigned heavyThreads = 4;      // WorkPool::Heavy
    unsigned upstreamThreads = 8;   // WorkPool::Upstream
    std::uint64_t defaultBodyLimit = 10'000'000;
    std::uint32_t headerLimit = 64 * 1024;
    std::chrono::seconds idleTimeout{120};  // a keep-alive connection waiting for a request
    std::chrono::seconds readTimeout{60};   // reading one request's body
    /// A new connection that has not sent a complete request head by then is closed.
    std::chrono::seconds headerTimeout{10};
    /// Connections open at once. At the cap the connection that has waited longest for a
    /// request is closed to make room; when every one is busy, the new one is closed. 0: no cap.
    std::size_t maxConnections = 10'000;
    /// Bytes of request bodies being read and served at once, across all connections; a body
    /// that does not fit is refused unread with 503. 0: no budget.
    std::uint64_t bodyBudget = 256ull << 20;
};

class HttpServer {
  public:
    explicit HttpServer(HttpServerOptions options = {});
    /// Stops at once (no grace) when still running.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// Registers `handler` for exactly `path` (no prefix matching); a later registration of the
    /// same path replaces the earlier one. Register before start().
    void handle(std::string path, HttpHandler handler, RouteOptions options = {});

    /// Opens the listener on `addr` (":8080", "127.0.0.1:8080", "[::1]:8080", "host:port"; port
    /// 0 picks a free one) and serves in the background. Fails when the listener cannot be
    /// opened.
    Status start(std::string_view addr);
    /// The bound port once started.
    std::uint16_t port() const;

    /// Stops accepting and closes idle connections; requests being served finish (their
    /// connections close after the response) for up to `grace`, after which every connection is
    /// closed and offloaded work is cancelled. Returns once the threads are joined.
    void shutdown(std::chrono::milliseconds grace);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

/// Raises the process's soft limit of open files to its hard limit (the usual soft default of
/// 1024 is far below what a server with many clients needs). Returns the soft limit in force.
std::uint64_t raiseOpenFileLimit();

/// The background task of the process entry: logs "http server listening on %s", starts the
/// server, and on failure logs "http server error: %v". Returns the start outcome.
Status runHTTPServer(HttpServer& server, std::string_view addr);

}  // namespace orvex::rpc
