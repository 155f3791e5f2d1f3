#include "orvex/rpc/http_server.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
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

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Route {
    HttpHandler handler;
    RouteOptions options;
};

/// What shut-down needs to reach a connection; touched on the connection's I/O thread only, apart
/// from the list membership (under the server's mutex).
struct ConnState {
    explicit ConnState(net::any_io_executor e) : ex(std::move(e)) {}
    net::any_io_executor ex;
    beast::tcp_stream* stream = nullptr;
    bool idle = true;
    bool closeAfter = false;
    CancelSource cancel;
    std::list<std::shared_ptr<ConnState>>::iterator self;
};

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

/// Splits "host:port", "[v6]:port" and ":port".
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
    if (!addr.empty() && addr.front() == '[') {
        const auto close = addr.find(']');
        if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
            return fail("address " + std::string(addr) + ": missing port in address");
        return std::pair{std::string(addr.substr(1, close - 1)),
                         std::string(addr.substr(close + 2))};
    }
    const auto colon = addr.rfind(':');
    if (colon == std::string_view::npos)
        return fail("address " + std::string(addr) + ": missing port in address");
    const auto host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos)
        return fail("address " + std::string(addr) + ": too many colons in address");
    return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

std::string lowerFirst(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z')
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

}  // namespace

// ---- plain records ---------------------------------------------------------------------------

std::string_view HttpRequest::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name))
            return h.value;
    return {};
}

void HttpResponse::setHeader(std::string_view name, std::string_view value) {
    bool set = false;
    for (auto it = headers.begin(); it != headers.end();) {
        if (iequals(it->name, name)) {
            if (!set) {
                it->value.assign(value);
                set = true;
                ++it;
            } else {
                it = headers.erase(it);
            }
        } else {
            ++it;
        }
    }
    if (!set)
        headers.push_back({std::string(name), std::string(value)});
}

std::string_view HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name))
            return h.value;
    return {};
}

void HttpResponse::reset() {
    status = 200;
    headers.clear();
    body.clear();
}

void writePlainError(HttpResponse& resp, int status, std::string_view text) {
    resp.status = status;
    resp.setHeader("Content-Type", "text/plain; charset=utf-8");
    resp.setHeader("X-Content-Type-Options", "nosniff");
    resp.body.assign(text);
    resp.body.push_back('\n');
}

// ---- server ----------------------------------------------------------------------------------

struct HttpSessionAccess {
    static HttpRequest& request(HttpContext& c) { return c.request_; }
    static void setBody(HttpContext& c, BodyStatus s) { c.bodyStatus_ = s; }
    static void setToken(HttpContext& c, CancelToken t) { c.cancelToken_ = std::move(t); }
    static HttpHandler& offload(HttpContext& c) { return c.offload_; }
    static TakeOverHandler& takeOver(HttpContext& c) { return c.takeOver_; }
};

struct HttpServer::Impl {
    explicit Impl(HttpServerOptions o) : opts(o), blocking(std::max(1u, o.blockingThreads)) {
        // One single-threaded context per I/O thread: a connection lives on one of them, so
        // its steps never race and need no strand.
        const unsigned n = std::clamp(o.ioThreads, 1u, 64u);
        for (unsigned i = 0; i < n; ++i)
            contexts.push_back(std::make_unique<net::io_context>(1));
        acceptor.emplace(*contexts[0]);
    }

    HttpServerOptions opts;
    std::unordered_map<std::string, Route, StringHash, std::equal_to<>> routes;
    std::vector<std::unique_ptr<net::io_context>> contexts;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
    std::optional<tcp::acceptor> acceptor;  // on contexts[0]
    unsigned nextContext = 0;               // accept loop only
    net::thread_pool blocking;
    std::vector<std::thread> threads;
    std::uint16_t port = 0;
    bool started = false;
    bool stopped = false;
    std::atomic<bool> stopping{false};

    std::mutex mu;
    std::condition_variable cv;
    std::list<std::shared_ptr<ConnState>> conns;
    unsigned threadsDone = 0;

    net::awaitable<void> acceptLoop();
    net::awaitable<void> session(tcp::socket sock, std::shared_ptr<ConnState> st);
    void unregister(ConnState& st) {
        std::lock_guard lock(mu);
        conns.erase(st.self);
        cv.notify_all();
    }
};

net::awaitable<void> HttpServer::Impl::acceptLoop() {
    for (;;) {
        auto& target = *contexts[nextContext++ % contexts.size()];
        tcp::socket sock(target);
        auto [ec] = co_await acceptor->async_accept(sock, kTuple);
        if (stopping.load() || ec == net::error::operation_aborted || !acceptor->is_open())
            co_return;
        if (ec) {
            // Out of descriptors and the like: back off instead of spinning.
            logf("http: accept error: %s; retrying in 50ms", ec.message());
            net::steady_timer t(*contexts[0], std::chrono::milliseconds(50));
            co_await t.async_wait(kTuple);
            continue;
        }
        error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        auto st = std::make_shared<ConnState>(sock.get_executor());
        {
            std::lock_guard lock(mu);
            st->self = conns.insert(conns.end(), st);
        }
        net::co_spawn(st->ex, session(std::move(sock), st), net::detached);
    }
}

net::awaitable<void> HttpServer::Impl::session(tcp::socket sock, std::shared_ptr<ConnState> st) {
    beast::tcp_stream stream(std::move(sock));
    st->stream = &stream;
    beast::flat_buffer buffer;
    HttpContext ctx;
    HttpSessionAccess::setToken(ctx, st->cancel.token());
    HttpRequest& req = HttpSessionAccess::request(ctx);
    HttpResponse& resp = ctx.response();
    std::string head;
    std::string spareBody;  // keeps the body buffer's capacity between requests
    std::optional<http::request_parser<http::string_body>> parser;
    bool unreadBody = false;  // the last request's body was refused unread

    for (;;) {
        st->idle = true;
        if (st->closeAfter || stopping.load())
            break;
        parser.emplace();
        parser->header_limit(opts.headerLimit);
        parser->body_limit(boost::none);  // the route decides, after the head
        stream.expires_after(opts.idleTimeout);
        auto [rec, rn] = co_await http::async_read_header(stream, buffer, *parser, kTuple);
        (void)rn;
        if (rec) {
            if (rec == http::error::header_limit) {
                head = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                       "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too "
                       "Large";
            } else if (rec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                       rec != http::error::end_of_stream && rec != http::error::partial_message) {
                head = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                       "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
            } else {
                break;
            }
            stream.expires_after(opts.readTimeout);
            co_await net::async_write(stream, net::buffer(head), kTuple);
            break;
        }
        st->idle = false;

        // The plain request head.
        const auto& msg = parser->get();
        const auto method = msg.method_string();
        req.method.assign(method.data(), method.size());
        const auto target = msg.target();
        req.target.assign(target.data(), target.size());
        const auto q = req.target.find('?');
        req.path.assign(req.target, 0, q == std::string::npos ? req.target.size() : q);
        req.version = msg.version();
        std::size_t nh = 0;
        for (const auto& f : msg) {
            if (nh == req.headers.size())
                req.headers.emplace_back();
            const auto n = f.name_string();
            const auto v = f.value();
            req.headers[nh].name.assign(n.data(), n.size());
            req.headers[nh].value.assign(v.data(), v.size());
            ++nh;
        }
        req.headers.resize(nh);
        req.body.clear();
        resp.reset();

        const auto route = routes.find(req.path);
        std::uint64_t limit = 0;
        if (route != routes.end())
            limit = route->second.options.bodyLimit ? route->second.options.bodyLimit(req)
                                                    : opts.defaultBodyLimit;

        // The body, under the limit: a declared length over it is refused before reading; a
        // chunked body is cut off as soon as it passes it.
        bool bodyLeft = false;
        BodyStatus bodyStatus = BodyStatus::Ok;
        if (!parser->is_done()) {
            const auto declared = parser->content_length();
            if (limit == 0) {
                bodyStatus = BodyStatus::Skipped;
                bodyLeft = true;
            } else if (declared && *declared > limit) {
                bodyStatus = BodyStatus::TooLarge;
                bodyLeft = true;
            } else {
                parser->body_limit(limit);
                if (iequals(req.header("Expect"), "100-continue")) {
                    // The client waits for our go-ahead before sending the body.
                    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                    stream.expires_after(opts.readTimeout);
                    auto [cec, cn] = co_await net::async_write(
                        stream, net::buffer(kContinue.data(), kContinue.size()), kTuple);
                    (void)cn;
                    if (cec)
                        break;
                }
                spareBody.clear();
                std::swap(parser->get().body(), spareBody);
                stream.expires_after(opts.readTimeout);
                auto [bec, bn] = co_await http::async_read(stream, buffer, *parser, kTuple);
                (void)bn;
                std::swap(parser->get().body(), spareBody);
                std::swap(req.body, spareBody);
                if (bec) {
                    bodyLeft = true;
                    bodyStatus = bec == http::error::body_limit ? BodyStatus::TooLarge
                                                                : BodyStatus::Failed;
                    req.body.clear();  // never hand a partial body to a handler
                }
            }
        }
        HttpSessionAccess::setBody(ctx, bodyStatus);

        if (route == routes.end()) {
            writePlainError(resp, 404, "404 page not found");
        } else {
            runHandler(route->second.handler, ctx, req);
            // Offloaded work: watch the socket meanwhile, so that a client that goes away
            // cancels the request's token.
            while (HttpSessionAccess::offload(ctx)) {
                HttpHandler job = std::move(HttpSessionAccess::offload(ctx));
                HttpSessionAccess::offload(ctx) = nullptr;
                if (!bodyLeft) {
                    auto& s = stream.socket();
                    s.async_wait(tcp::socket::wait_read,
                                 [cancel = st->cancel, fd = s.native_handle()](error_code ec) mutable {
                                     if (ec)
                                         return;
                                     char b;
                                     if (::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
                                         cancel.cancel();
                                 });
                }
                co_await net::co_spawn(
                    blocking.get_executor(),
                    [&]() -> net::awaitable<void> {
                        runHandler(job, ctx, req);
                        co_return;
                    },
                    net::use_awaitable);
                error_code ignored;
                stream.socket().cancel(ignored);
            }
            if (auto& take = HttpSessionAccess::takeOver(ctx)) {
                TakeOverHandler handler = std::move(take);
                take = nullptr;
                stream.expires_never();
                st->stream = nullptr;
                unregister(*st);
                auto raw = std::make_unique<RawConnection>(std::move(stream), std::move(buffer),
                                                           parser->release());
                try {
                    handler(std::move(raw));
                } catch (const std::exception& e) {
                    logf("http: panic taking over %s: %s", req.target, e.what());
                }
                co_return;
            }
        }

        const bool keepAlive =
            parser->get().keep_alive() && !bodyLeft && !st->closeAfter && !stopping.load();
        serializeHead(head, resp, keepAlive, req.version);
        const bool isHead = req.method == "HEAD";
        const std::array<net::const_buffer, 2> bufs{
            net::buffer(head), isHead ? net::const_buffer{} : net::buffer(resp.body)};
        stream.expires_after(opts.readTimeout);
        auto [wec, wn] = co_await net::async_write(stream, bufs, kTuple);
        (void)wn;
        if (wec || !keepAlive) {
            unreadBody = !wec && bodyLeft;
            break;
        }
        // Give the body buffer back to the parser for the next request.
        std::swap(req.body, spareBody);
    }
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (unreadBody) {
        // Closing with unread bytes queued makes the kernel reset the connection, which can
        // destroy the answer before the client reads it: drain for a short while first.
        stream.expires_after(std::chrono::milliseconds(500));
        std::array<char, 16384> sink;
        std::size_t drained = 0;
        while (drained < 256 * 1024) {
            auto [dec, dn] = co_await stream.async_read_some(net::buffer(sink), kTuple);
            if (dec)
                break;
            drained += dn;
        }
    }
    stream.socket().close(ignored);
    st->stream = nullptr;
    unregister(*st);
}

HttpServer::HttpServer(HttpServerOptions options)
    : impl_(std::make_shared<Impl>(options)) {}

HttpServer::~HttpServer() {
    shutdown(std::chrono::milliseconds(0));
}

void HttpServer::handle(std::string path, HttpHandler handler, RouteOptions options) {
    impl_->routes[std::move(path)] = Route{std::move(handler), std::move(options)};
}

std::uint16_t HttpServer::port() const {
    return impl_->port;
}

Status HttpServer::start(std::string_view addr) {
    auto& im = *impl_;
    if (im.started)
        return fail("http: server already started");
    auto hp = splitHostPort(addr);
    if (!hp)
        return fail(hp.error().wrap("listen tcp"));
    auto& [host, portText] = *hp;
    const std::string where = "listen tcp " + std::string(addr);

    error_code ec;
    tcp::endpoint ep;
    if (host.empty()) {
        ep = tcp::endpoint(tcp::v6(), 0);
    } else {
        auto ip = net::ip::make_address(host, ec);
        if (ec) {
            tcp::resolver resolver(*im.contexts[0]);
            auto results = resolver.resolve(host, portText, ec);
            if (ec || results.empty())
                return fail(where + ": lookup " + host + ": " + lowerFirst(ec.message()));
            ip = results.begin()->endpoint().address();
        }
        ep = tcp::endpoint(ip, 0);
    }
    unsigned long portNum = 0;
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos ||
        (portNum = std::stoul(portText)) > 65535)
        return fail(where + ": unknown port");
    ep.port(static_cast<std::uint16_t>(portNum));

    auto openOn = [&](const tcp::endpoint& e) -> error_code {
        error_code err;
        im.acceptor->open(e.protocol(), err);
        if (err)
            return err;
        if (e.address().is_v6() && host.empty())
            im.acceptor->set_option(net::ip::v6_only(false), err);
        im.acceptor->set_option(net::socket_base::reuse_address(true), err);
        im.acceptor->bind(e, err);
        if (err) {
            error_code ignored;
            im.acceptor->close(ignored);
            return err;
        }
        im.acceptor->listen(net::socket_base::max_listen_connections, err);
        return err;
    };
    ec = openOn(ep);
    if (ec && host.empty()) {
        // No IPv6 on this host: all IPv4 interfaces.
        ec = openOn(tcp::endpoint(tcp::v4(), ep.port()));
    }
    if (ec) {
        const char* stage = "bind";
        return fail(where + ": " + stage + ": " + lowerFirst(ec.message()));
    }
    im.port = im.acceptor->local_endpoint(ec).port();
    im.started = true;
    for (auto& c : im.contexts)
        im.work.emplace_back(c->get_executor());
    net::co_spawn(*im.contexts[0], im.acceptLoop(), net::detached);
    for (auto& c : im.contexts)
        im.threads.emplace_back([&im, ctx = c.get()] {
            ctx->run();
            std::lock_guard lock(im.mu);
            ++im.threadsDone;
            im.cv.notify_all();
        });
    return ok();
}

void HttpServer::shutdown(std::chrono::milliseconds grace) {
    auto& im = *impl_;
    if (!im.started || im.stopped)
        return;
    im.stopped = true;
    im.stopping.store(true);
    net::post(*im.contexts[0], [&im] {
        error_code ignored;
        im.acceptor->close(ignored);
    });
    std::unique_lock lock(im.mu);
    for (auto& st : im.conns) {
        net::post(st->ex, [st] {
            if (st->stream == nullptr)
                return;
            if (st->idle) {
                error_code ignored;
                st->stream->socket().close(ignored);
            } else {
                st->closeAfter = true;
            }
        });
    }
    im.cv.wait_for(lock, grace, [&] { return im.conns.empty(); });
    for (auto& st : im.conns) {
        st->cancel.cancel();
        net::post(st->ex, [st] {
            if (st->stream == nullptr)
                return;
            error_code ignored;
            st->stream->socket().close(ignored);
        });
    }
    im.cv.wait_for(lock, std::chrono::seconds(2), [&] { return im.conns.empty(); });
    lock.unlock();
    im.blocking.join();
    // Let the I/O threads run out of work (the connections' last steps); taken-over
    // connections keep theirs, so stop the context after a short while regardless.
    im.work.clear();
    lock.lock();
    im.cv.wait_for(lock, std::chrono::milliseconds(500),
                   [&] { return im.threadsDone == im.threads.size(); });
    lock.unlock();
    for (auto& c : im.contexts)
        c->stop();
    for (auto& t : im.threads)
        t.join();
    im.threads.clear();
}

Status runHTTPServer(HttpServer& server, std::string_view addr) {
    logf("http server listening on %s", addr);
    auto st = server.start(addr);
    if (!st)
        logf("http server error: %v", st.error());
    return st;
}

}  // namespace orvex::rpc
