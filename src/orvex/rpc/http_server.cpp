/*
 * Runs the HTTP/1.1 listener. start() parses the address, opens the acceptor and starts one thread
 * per single-threaded I/O context. A coroutine accept loop on the first context hands each socket,
 * in turn, to a context, where runSession serves it with the shared SessionHost. Every live
 * connection is kept in a list under mu, in accept order. The connection cap evicts from that
 * list, and shutdown() walks it, first closing idle connections and then forcing the rest, before
 * joining the worker pools and I/O threads.
 */
#include "orvex/rpc/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/resource.h>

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

#include "orvex/common/log.hpp"
#include "orvex/rpc/http_session.hpp"

namespace orvex::rpc {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// Async calls complete with their error_code in a tuple instead of throwing, so each failure is
// checked by hand.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

/// Splits "host:port", "[v6]:port" and ":port".
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
    // Bracketed IPv6: "[::1]:8080" gives close=4, host "::1" and port "8080"; "[::1]" alone, or
    // "[::1]x80", fails because no ':' follows ']'.
    if (!addr.empty() && addr.front() == '[') {
        const auto close = addr.find(']');
        if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
            return fail("address " + std::string(addr) + ": missing port in address");
        return std::pair{std::string(addr.substr(1, close - 1)),
                         std::string(addr.substr(close + 2))};
    }
    // Otherwise the split is at the last colon: ":8080" gives an empty host (all interfaces), and
    // "host:" gives an empty port, which start() refuses later.
    const auto colon = addr.rfind(':');
    if (colon == std::string_view::npos)
        return fail("address " + std::string(addr) + ": missing port in address");
    const auto host = addr.substr(0, colon);
    // An unbracketed IPv6 address such as "::1:80" leaves a colon in the host and is refused.
    if (host.find(':') != std::string_view::npos)
        return fail("address " + std::string(addr) + ": too many colons in address");
    return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

// Lowercases only an ASCII first letter, so a system message such as "Connection refused" reads
// "connection refused" after the "bind: " prefix.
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

// Updates the first header of that name in place, so its position is kept, and erases any later
// duplicates; it appends only when none matched.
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

// setHeader replaces any Content-Type a handler already set, and the body is overwritten, not
// appended to.
void writePlainError(HttpResponse& resp, int status, std::string_view text) {
    resp.status = status;
    resp.setHeader("Content-Type", "text/plain; charset=utf-8");
    resp.setHeader("X-Content-Type-Options", "nosniff");
    resp.body.assign(text);
    resp.body.push_back('\n');
}

// ---- server ----------------------------------------------------------------------------------

struct HttpServer::Impl {
    // Each pool gets at least one thread even when its option is 0.
    explicit Impl(HttpServerOptions o)
        : opts(o),
          blocking(std::max(1u, o.blockingThreads)),
          heavy(std::max(1u, o.heavyThreads)),
          upstream(std::max(1u, o.upstreamThreads)) {
        // One single-threaded context per I/O thread: a connection lives on one of them, so
        // its steps never race and need no strand.
        const unsigned n = std::clamp(o.ioThreads, 1u, 64u);
        // An ioThreads of 0 gives one context and 100 gives 64.
        for (unsigned i = 0; i < n; ++i)
            contexts.push_back(std::make_unique<net::io_context>(1));
        // The acceptor shares contexts[0], so both the accept loop and the close in shutdown() run
        // on that one thread.
        acceptor.emplace(*contexts[0]);
    }

    HttpServerOptions opts;
    RouteTable routes;
    std::vector<std::unique_ptr<net::io_context>> contexts;
    // These keep each context's run() from returning while no connection is open; shutdown()
    // clears them.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
    std::optional<tcp::acceptor> acceptor;  // on contexts[0]
    // Round-robin index into contexts, touched only by the accept loop, so it needs no lock.
    unsigned nextContext = 0;               // accept loop only
    net::thread_pool blocking;
    net::thread_pool heavy;
    net::thread_pool upstream;
    std::atomic<std::uint64_t> bodyBytes{0};
    std::vector<std::thread> threads;
    std::uint16_t port = 0;
    bool started = false;
    bool stopped = false;
    std::atomic<bool> stopping{false};

    std::mutex mu;
    std::condition_variable cv;
    // Kept in accept order; each ConnState holds its own iterator in self, so unregister erases it
    // without a search.
    std::list<std::shared_ptr<ConnState>> conns;
    // Counts I/O threads that have left run(); shutdown() waits on cv until all of them have.
    unsigned threadsDone = 0;

    std::size_t connCount = 0;  // conns.size(), under mu
    // Refusals at the connection cap, logged at most once a second (accept loop only).
    std::chrono::steady_clock::time_point lastCapLog{};
    std::uint64_t capEvents = 0;

    // Declared after every member it references, so those are built first; the callback removes a
    // finished connection from conns.
    SessionHost host{opts,     routes,    blocking, heavy,
                     upstream, bodyBytes, stopping, [this](ConnState& st) { unregister(st); }};

    net::awaitable<void> acceptLoop();
    /// At the connection cap: closes the connection that has waited longest for a request, or
    /// tells the caller to refuse the new one when every connection is busy. Under mu.
    bool makeRoomLocked();
    // notify_all wakes shutdown(), which waits for conns to empty.
    void unregister(ConnState& st) {
        std::lock_guard lock(mu);
        conns.erase(st.self);
        --connCount;
        cv.notify_all();
    }
};

bool HttpServer::Impl::makeRoomLocked() {
    // The list is in accept order, so the first match has been open longest. A connection that
    // has never sent a request goes before a client's idle keep-alive connection.
    auto pick = [&]() -> std::shared_ptr<ConnState> {
        // The first pass takes only idle connections never served; the second also takes idle
        // keep-alive ones. exchange(true) claims a connection, so a later accept at the cap does
        // not pick it again while its close is still queued.
        for (const bool servedToo : {false, true})
            for (auto& st : conns)
                if (st->idle.load(std::memory_order_relaxed) &&
                    (servedToo || !st->served.load(std::memory_order_relaxed)) &&
                    !st->evicted.exchange(true))
                    return st;
        return nullptr;
    };
    if (auto st = pick()) {
        // The socket belongs to the connection's own thread, so the close runs there, and idle is
        // checked again because a request may have arrived since.
        net::post(st->ex, [st] {
            if (st->socket != nullptr && st->idle.load(std::memory_order_relaxed)) {
                error_code ignored;
                st->socket->close(ignored);
            } else {
                st->evicted = false;  // busy again: no longer the one to close
            }
        });
        // Room counts as made before the close runs, so connCount can exceed the cap by the number
        // of closes still pending.
        return true;
    }
    return false;
}

net::awaitable<void> HttpServer::Impl::acceptLoop() {
    for (;;) {
        // The socket is made on the next context in turn, so all of that connection's handlers run
        // on that context's thread.
        auto& target = *contexts[nextContext++ % contexts.size()];
        tcp::socket sock(target);
        auto [ec] = co_await acceptor->async_accept(sock, kTuple);
        // shutdown() closes the acceptor, which ends the pending accept with operation_aborted.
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
        bool refuse = false;
        bool evicted = false;
        if (opts.maxConnections != 0) {
            std::lock_guard lock(mu);
            // For example, with a cap of 10000 and 10000 open, one idle connection is evicted, or
            // the new one is refused when none is idle.
            if (connCount >= opts.maxConnections) {
                evicted = makeRoomLocked();
                refuse = !evicted;
            }
        }
        // Both outcomes are counted, and at most one line a second reports how many happened since
        // the previous line.
        if (refuse || evicted) {
            ++capEvents;
            const auto now = std::chrono::steady_clock::now();
            if (now - lastCapLog >= std::chrono::seconds(1)) {
                logf("[rpc] http: %d connections open (the cap): %s (%d such since the last line)",
                     opts.maxConnections,
                     refuse ? "closing a new connection, every one is busy"
                            : "closing the one idle longest",
                     capEvents);
                lastCapLog = now;
                capEvents = 0;
            }
        }
        if (refuse) {
            // A refused client is closed without any response.
            sock.close(ignored);
            continue;
        }
        // Turns off Nagle so small responses go out at once; a failure here is ignored.
        sock.set_option(tcp::no_delay(true), ignored);
        // ConnState lives on the socket's executor, so posts to st->ex reach the connection's own
        // thread.
        auto st = std::make_shared<ConnState>(sock.get_executor());
        {
            // Registered before the session starts, so shutdown() and the cap always see it, and
            // unregister never erases an entry not yet inserted.
            std::lock_guard lock(mu);
            st->self = conns.insert(conns.end(), st);
            ++connCount;
        }
        net::co_spawn(st->ex, runSession(std::move(sock), st, host), net::detached);
    }
}

HttpServer::HttpServer(HttpServerOptions options)
    : impl_(std::make_shared<Impl>(options)) {}

HttpServer::~HttpServer() {
    // With no grace, remaining connections are force-closed at once, though shutdown still waits
    // up to 2s for them and joins the pools.
    shutdown(std::chrono::milliseconds(0));
}

void HttpServer::handle(std::string path, HttpHandler handler, RouteOptions options) {
    // operator[] replaces an earlier route for the same path.
    impl_->routes[std::move(path)] = Route{std::move(handler), std::move(options)};
}

std::uint16_t HttpServer::port() const {
    // Stays 0 until start() succeeds; when port 0 was asked, it holds the port the system picked.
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
    // An empty host listens on the IPv6 wildcard, made dual-stack below, so IPv4 clients can
    // connect too.
    if (host.empty()) {
        ep = tcp::endpoint(tcp::v6(), 0);
    } else {
        auto ip = net::ip::make_address(host, ec);
        // When the host is not a literal address, the name is resolved synchronously and the first
        // result's address is bound.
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
    // The digit and length checks come first, so stoul never throws: "70000" passes them and fails
    // at 65535, while "8o80" and "" fail before parsing.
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
        // Only for the wildcard: clears IPV6_V6ONLY so the one socket also takes IPv4-mapped
        // connections.
        if (e.address().is_v6() && host.empty())
            im.acceptor->set_option(net::ip::v6_only(false), err);
        im.acceptor->set_option(net::socket_base::reuse_address(true), err);
        im.acceptor->bind(e, err);
        // Closing after a failed bind lets the IPv4 fallback open the acceptor again.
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
    // Reads back the bound port, which differs from the requested one when port 0 was asked.
    im.port = im.acceptor->local_endpoint(ec).port();
    im.started = true;
    // Work guards go in before the threads start, so no run() returns at once for lack of work;
    // the accept loop is queued on contexts[0] before its thread runs.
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
    // A server never started, or already shut down (as when the destructor follows an explicit
    // shutdown), does nothing.
    if (!im.started || im.stopped)
        return;
    im.stopped = true;
    im.stopping.store(true);
    // The acceptor lives on contexts[0], so it is closed from there.
    net::post(*im.contexts[0], [&im] {
        error_code ignored;
        im.acceptor->close(ignored);
    });
    // mu is held while walking conns so the accept loop cannot insert meanwhile; wait_for releases
    // it while waiting.
    std::unique_lock lock(im.mu);
    for (auto& st : im.conns) {
        net::post(st->ex, [st] {
            if (st->socket == nullptr)
                return;
            // An idle connection is closed now; a busy one is closed by its session after its
            // response.
            if (st->idle.load()) {
                error_code ignored;
                st->socket->close(ignored);
            } else {
                st->closeAfter = true;
            }
        });
    }
    // Returns early once every connection has unregistered; with a grace of 0 it does not wait.
    im.cv.wait_for(lock, grace, [&] { return im.conns.empty(); });
    for (auto& st : im.conns) {
        // Fires each remaining connection's cancel token so offloaded work can stop, then closes
        // its socket outright.
        st->cancel.cancel();
        net::post(st->ex, [st] {
            if (st->socket == nullptr)
                return;
            error_code ignored;
            st->socket->close(ignored);
        });
    }
    im.cv.wait_for(lock, std::chrono::seconds(2), [&] { return im.conns.empty(); });
    // mu is released before joining the pools so sessions finishing meanwhile can still take it in
    // unregister.
    lock.unlock();
    // Each join waits for queued and running offloaded work.
    im.blocking.join();
    im.heavy.join();
    im.upstream.join();
    // Let the I/O threads run out of work (the connections' last steps); taken-over
    // connections keep theirs, so stop the context after a short while regardless.
    im.work.clear();
    lock.lock();
    im.cv.wait_for(lock, std::chrono::milliseconds(500),
                   [&] { return im.threadsDone == im.threads.size(); });
    lock.unlock();
    // Stopping the contexts makes run() return on threads still busy with taken-over connections,
    // so the joins below finish.
    for (auto& c : im.contexts)
        c->stop();
    for (auto& t : im.threads)
        t.join();
    im.threads.clear();
}

std::uint64_t raiseOpenFileLimit() {
    rlimit lim{};
    // When the limits cannot be read, 1024 is reported.
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return 1024;
    // The soft limit is raised to the hard one; when setrlimit fails, the old soft limit is
    // reported.
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            lim = raised;
    }
    // An unlimited soft limit reads as UINT64_MAX.
    return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur);
}

Status runHTTPServer(HttpServer& server, std::string_view addr) {
    // The listening line is logged before start(), so it appears even when the listener fails to
    // open.
    logf("http server listening on %s", addr);
    auto st = server.start(addr);
    if (!st)
        logf("http server error: %v", st.error());
    return st;
}

}  // namespace orvex::rpc
