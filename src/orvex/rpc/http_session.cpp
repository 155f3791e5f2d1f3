// One connection's HTTP/1.1 request loop: read the head, read the body under the route's limit,
// run the handler, write the answer; at the end, drain what the client still sends so that the
// answer survives the close.

#include "orvex/rpc/http_session.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "orvex/common/log.hpp"
#include "orvex/rpc/http_connection.hpp"

namespace orvex::rpc {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

struct HttpSessionAccess {
    static HttpRequest& request(HttpContext& c) { return c.request_; }
    static void setBody(HttpContext& c, BodyStatus s) { c.bodyStatus_ = s; }
    static void setToken(HttpContext& c, CancelToken t) { c.cancelToken_ = std::move(t); }
    static HttpHandler& offload(HttpContext& c) { return c.offload_; }
    static WorkPool pool(HttpContext& c) { return c.pool_; }
    static TakeOverHandler& takeOver(HttpContext& c) { return c.takeOver_; }
};

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
/// Buffers larger than this are not kept between the requests of a connection.
constexpr std::size_t kKeepBufferBytes = 256 * 1024;

/// "Tue, 15 Dec 2026 12:11:19 GMT", recomputed at most once a second per thread.
std::string_view httpDate() {
    thread_local std::time_t cachedAt = 0;
    thread_local char text[40];
    thread_local std::size_t len = 0;
    const std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cachedAt = now;
    }
    return {text, len};
}

void appendUint(std::string& out, std::uint64_t v) {
    char buf[24];
    char* p = buf + sizeof buf;
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    out.append(p, static_cast<std::size_t>(buf + sizeof buf - p));
}

/// Status line and headers of `resp` into `out`.
void serializeHead(std::string& out, const HttpResponse& resp, bool keepAlive, unsigned version) {
    out.clear();
    out.append("HTTP/1.1 ");
    const auto code = static_cast<unsigned>(resp.status);
    appendUint(out, code);
    out.push_back(' ');
    const auto reason = http::obsolete_reason(static_cast<http::status>(code));
    out.append(reason.data(), reason.size());
    out.append("\r\n");
    bool hasType = false, hasDate = false;
    for (const auto& h : resp.headers) {
        if (iequals(h.name, "Content-Length") || iequals(h.name, "Connection") ||
            iequals(h.name, "Transfer-Encoding"))
            continue;
        hasType = hasType || iequals(h.name, "Content-Type");
        hasDate = hasDate || iequals(h.name, "Date");
        out.append(h.name).append(": ").append(h.value).append("\r\n");
    }
    if (!hasType && !resp.body.empty())
        out.append("Content-Type: text/plain; charset=utf-8\r\n");
    if (!hasDate)
        out.append("Date: ").append(httpDate()).append("\r\n");
    out.append("Content-Length: ");
    appendUint(out, resp.body.size());
    out.append("\r\n");
    if (!keepAlive)
        out.append("Connection: close\r\n");
    else if (version == 10)
        out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
}

void runHandler(const HttpHandler& handler, HttpContext& ctx, const HttpRequest& req) {
    try {
        handler(ctx);
    } catch (const std::exception& e) {
        logf("http: panic serving %s: %s", req.target, e.what());
        writePlainError(ctx.response(), 500, "internal server error");
    } catch (...) {
        logf("http: panic serving %s: unknown exception", req.target);
        writePlainError(ctx.response(), 500, "internal server error");
    }
}

/// The state one connection keeps between its requests; every phase runs on the connection's
/// I/O thread.
class Session {
  public:
    Session(tcp::socket sock, std::shared_ptr<ConnState> st, SessionHost& host)
        : host_(host), st_(std::move(st)), stream_(std::move(sock)) {
        st_->socket = &stream_.socket();
        HttpSessionAccess::setToken(ctx_, st_->cancel.token());
    }

    net::awaitable<void> run() {
        for (;;) {
            st_->idle = true;
            if (st_->closeAfter || host_.stopping.load())
                break;
            // Each result is named before it is tested: GCC 12 miscompiles a co_await inside
            // a condition.
            const bool headRead = co_await readHead();
            if (!headRead)
                break;
            st_->idle = false;
            const bool bodyRead = co_await readBody();
            if (!bodyRead)
                break;
            const bool stillOurs = co_await dispatch();
            if (!stillOurs) {
                releaseBody();
                co_return;  // taken over: the connection is no longer ours
            }
            const bool keepOpen = co_await write();
            releaseBody();
            if (!keepOpen)
                break;
            st_->served.store(true, std::memory_order_relaxed);
        }
        releaseBody();
        co_await close();
    }

  private:
    /// Waits for the next request head and copies it into the plain request. False: the
    /// connection ends (the client left, or sent a head we answer with an error and close).
    net::awaitable<bool> readHead() {
        parser_.emplace();
        parser_->header_limit(host_.opts.headerLimit);
        parser_->body_limit(boost::none);  // the route decides, after the head
        // A connection that has not sent one complete request yet gets a short while: held
        // open without a request, it only takes a descriptor and a slot from real clients.
        stream_.expires_after(st_->served.load(std::memory_order_relaxed)
                                  ? host_.opts.idleTimeout
                                  : host_.opts.headerTimeout);
        auto [rec, rn] = co_await http::async_read_header(stream_, buffer_, *parser_, kTuple);
        (void)rn;
        if (rec) {
            if (rec == http::error::header_limit) {
                head_ = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too "
                        "Large";
            } else if (rec.category() ==
                           http::make_error_code(http::error::end_of_stream).category() &&
                       rec != http::error::end_of_stream && rec != http::error::partial_message) {
                head_ = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
            } else {
                co_return false;
            }
            stream_.expires_after(host_.opts.readTimeout);
            co_await net::async_write(stream_, net::buffer(head_), kTuple);
            co_return false;
        }

        const auto& msg = parser_->get();
        const auto method = msg.method_string();
        req_.method.assign(method.data(), method.size());
        const auto target = msg.target();
        req_.target.assign(target.data(), target.size());
        const auto q = req_.target.find('?');
        req_.path.assign(req_.target, 0, q == std::string::npos ? req_.target.size() : q);
        req_.version = msg.version();
        std::size_t nh = 0;
        for (const auto& f : msg) {
            if (nh == req_.headers.size())
                req_.headers.emplace_back();
            const auto n = f.name_string();
            const auto v = f.value();
            req_.headers[nh].name.assign(n.data(), n.size());
            req_.headers[nh].value.assign(v.data(), v.size());
            ++nh;
        }
        req_.headers.resize(nh);
        req_.body.clear();
        resp_.reset();
        route_ = host_.routes.find(req_.path);
        co_return true;
    }

    /// The body, under the route's limit: a declared length over it is refused before reading;
    /// a chunked body is cut off as soon as it passes it. False: the connection ends.
    net::awaitable<bool> readBody() {
        std::uint64_t limit = 0;
        if (route_ != host_.routes.end())
            limit = route_->second.options.bodyLimit ? route_->second.options.bodyLimit(req_)
                                                     : host_.opts.defaultBodyLimit;
        bodyLeft_ = false;
        BodyStatus bodyStatus = BodyStatus::Ok;
        if (!parser_->is_done()) {
            const auto declared = parser_->content_length();
            if (limit == 0) {
                bodyStatus = BodyStatus::Skipped;
                bodyLeft_ = true;
            } else if (declared && *declared > limit) {
                bodyStatus = BodyStatus::TooLarge;
                bodyLeft_ = true;
            } else if (!reserveBody(declared ? *declared : limit)) {
                // Bodies being read already hold the memory budget: refuse unread, the client
                // may retry.
                busy_ = true;
                bodyLeft_ = true;
            } else {
                parser_->body_limit(limit);
                if (iequals(req_.header("Expect"), "100-continue")) {
                    // The client waits for our go-ahead before sending the body.
                    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                    stream_.expires_after(host_.opts.readTimeout);
                    auto [cec, cn] = co_await net::async_write(
                        stream_, net::buffer(kContinue.data(), kContinue.size()), kTuple);
                    (void)cn;
                    if (cec)
                        co_return false;
                }
                spareBody_.clear();
                std::swap(parser_->get().body(), spareBody_);
                stream_.expires_after(host_.opts.readTimeout);
                auto [bec, bn] = co_await http::async_read(stream_, buffer_, *parser_, kTuple);
                (void)bn;
                std::swap(parser_->get().body(), spareBody_);
                std::swap(req_.body, spareBody_);
                if (bec) {
                    bodyLeft_ = true;
                    bodyStatus = bec == http::error::body_limit ? BodyStatus::TooLarge
                                                                : BodyStatus::Failed;
                    req_.body.clear();  // never hand a partial body to a handler
                }
            }
        }
        HttpSessionAccess::setBody(ctx_, bodyStatus);
        co_return true;
    }

    /// Runs the route's handler and any work it offloads. False: the handler took the
    /// connection over.
    net::awaitable<bool> dispatch() {
        if (route_ == host_.routes.end()) {
            writePlainError(resp_, 404, "404 page not found");
            co_return true;
        }
        if (busy_) {
            busy_ = false;
            resp_.setHeader("Retry-After", "1");
            writePlainError(resp_, 503, "server_busy");
            co_return true;
        }
        runHandler(route_->second.handler, ctx_, req_);
        // Offloaded work: watch the socket meanwhile, so that a client that goes away cancels
        // the request's token.
        while (HttpSessionAccess::offload(ctx_)) {
            HttpHandler job = std::move(HttpSessionAccess::offload(ctx_));
            HttpSessionAccess::offload(ctx_) = nullptr;
            if (!bodyLeft_) {
                auto& s = stream_.socket();
                s.async_wait(tcp::socket::wait_read,
                             [cancel = st_->cancel, fd = s.native_handle()](error_code ec) mutable {
                                 if (ec)
                                     return;
                                 char b;
                                 if (::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
                                     cancel.cancel();
                             });
            }
            auto& pool = poolFor(HttpSessionAccess::pool(ctx_));
            co_await net::co_spawn(
                pool.get_executor(),
                [&]() -> net::awaitable<void> {
                    runHandler(job, ctx_, req_);
                    co_return;
                },
                net::use_awaitable);
            error_code ignored;
            stream_.socket().cancel(ignored);
        }
        if (auto& take = HttpSessionAccess::takeOver(ctx_)) {
            TakeOverHandler handler = std::move(take);
            take = nullptr;
            stream_.expires_never();
            st_->socket = nullptr;
            host_.unregister(*st_);
            auto raw = std::make_unique<RawConnection>(std::move(stream_), std::move(buffer_),
                                                       parser_->release());
            try {
                handler(std::move(raw));
            } catch (const std::exception& e) {
                logf("http: panic taking over %s: %s", req_.target, e.what());
            }
            co_return false;
        }
        co_return true;
    }

    /// Sends the answer. False: the connection ends after it.
    net::awaitable<bool> write() {
        const bool keepAlive = parser_->get().keep_alive() && !bodyLeft_ && !st_->closeAfter &&
                               !host_.stopping.load();
        serializeHead(head_, resp_, keepAlive, req_.version);
        const bool isHead = req_.method == "HEAD";
        const std::array<net::const_buffer, 2> bufs{
            net::buffer(head_), isHead ? net::const_buffer{} : net::buffer(resp_.body)};
        stream_.expires_after(host_.opts.readTimeout);
        auto [wec, wn] = co_await net::async_write(stream_, bufs, kTuple);
        (void)wn;
        if (wec || !keepAlive) {
            unreadBody_ = !wec && bodyLeft_;
            co_return false;
        }
        // Give the body buffer back to the parser for the next request; buffers one large
        // request or answer grew go back to the allocator instead of staying with an idle
        // connection.
        std::swap(req_.body, spareBody_);
        if (spareBody_.capacity() > kKeepBufferBytes)
            std::string().swap(spareBody_);
        if (resp_.body.capacity() > kKeepBufferBytes)
            std::string().swap(resp_.body);
        if (buffer_.capacity() > kKeepBufferBytes && buffer_.size() == 0)
            buffer_ = beast::flat_buffer();
        co_return true;
    }

    /// Closing with unread bytes queued makes the kernel reset the connection, which can
    /// destroy the answer before the client reads it: drain for a short while first.
    net::awaitable<void> drain() {
        stream_.expires_after(std::chrono::milliseconds(500));
        std::array<char, 16384> sink;
        std::size_t drained = 0;
        while (drained < 256 * 1024) {
            auto [dec, dn] = co_await stream_.async_read_some(net::buffer(sink), kTuple);
            if (dec)
                break;
            drained += dn;
        }
    }

    net::awaitable<void> close() {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        if (unreadBody_)
            co_await drain();
        stream_.socket().close(ignored);
        st_->socket = nullptr;
        host_.unregister(*st_);
    }

    net::thread_pool& poolFor(WorkPool p) {
        switch (p) {
            case WorkPool::Heavy:
                return host_.heavy;
            case WorkPool::Upstream:
                return host_.upstream;
            case WorkPool::Blocking:
                break;
        }
        return host_.blocking;
    }

    /// Takes `n` bytes of the server's body budget for this request; false when they do not fit.
    bool reserveBody(std::uint64_t n) {
        const std::uint64_t budget = host_.opts.bodyBudget;
        if (budget == 0)
            return true;
        std::uint64_t cur = host_.bodyBytes.load(std::memory_order_relaxed);
        do {
            if (n > budget - std::min(cur, budget))
                return false;
        } while (!host_.bodyBytes.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
        reserved_ = n;
        return true;
    }
    /// Gives the request's share of the budget back once it is answered.
    void releaseBody() {
        if (reserved_ != 0)
            host_.bodyBytes.fetch_sub(reserved_, std::memory_order_relaxed);
        reserved_ = 0;
    }

    SessionHost& host_;
    std::shared_ptr<ConnState> st_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    HttpContext ctx_;
    HttpRequest& req_ = HttpSessionAccess::request(ctx_);
    HttpResponse& resp_ = ctx_.response();
    std::string head_;
    std::string spareBody_;  // keeps the body buffer's capacity between requests
    std::optional<http::request_parser<http::string_body>> parser_;
    RouteTable::const_iterator route_;
    bool bodyLeft_ = false;    // the request's body was not (fully) read
    bool unreadBody_ = false;  // the last request's body was refused unread
    bool busy_ = false;        // the body budget was full: answer 503
    std::uint64_t reserved_ = 0;  // this request's share of the body budget
};

}  // namespace

net::awaitable<void> runSession(tcp::socket sock,
                                std::shared_ptr<ConnState> st,
                                SessionHost& host) {
    Session session(std::move(sock), std::move(st), host);
    co_await session.run();
}

}  // namespace orvex::rpc
