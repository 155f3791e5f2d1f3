/*
 * Runs HTTP/1.1 exchanges over plain TCP or TLS on one background io_context thread, started by
 * the first send. send spawns a coroutine per request and blocks on a promise; when the request
 * carries a cancellation predicate, send polls it and posts a cancel onto the client thread. The
 * coroutine resolves, connects and handshakes (or takes a pooled connection), then writes and
 * reads with header and body limits. On a keep-alive answer with no leftover bytes it returns the
 * connection to a pool keyed by scheme and host:port. The pool is guarded by mu; Call's fields and
 * the TLS context are touched only on the client thread.
 */
#include "orvex/net/http_client.hpp"

#include <algorithm>
#include <cerrno>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/ssl.h>

namespace orvex::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Makes awaited operations return (error_code, result) tuples instead of throwing, so each step
// can classify its own failure.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Outcome = std::expected<HttpAnswer, HttpError>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

/// One connection, plain or over TLS.
struct Conn {
    std::unique_ptr<beast::tcp_stream> plain;
    std::unique_ptr<TlsStream> tls;
    // Gives the underlying TCP stream in both cases, used for deadlines, cancellation and socket
    // options.
    beast::tcp_stream& tcp() { return tls ? tls->next_layer() : *plain; }
};

/// Kept-alive connections are pooled per scheme and host:port.
std::string poolKey(const HttpUrl& t) {
    return (t.tls ? "https://" : "http://") + t.hostPort;
}

// Decides whether to send SNI: make_address succeeds only for IPv4 or IPv6 literals.
bool isIpLiteral(const std::string& host) {
    error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

/// One exchange in flight, shared by the waiting caller and the client's thread.
struct Call {
    std::promise<Outcome> done;
    // The stream whose pending operation a cancel should abort; failWith and a successful answer
    // clear it.
    beast::tcp_stream* active = nullptr;  // client thread only
    bool cancelled = false;               // client thread only
};

// Any error not listed, such as a refused connection or a certificate failure, counts as Other.
HttpFailure classify(const error_code& ec) {
    if (ec == beast::error::timeout)
        return HttpFailure::Timeout;
    if (ec == http::error::end_of_stream || ec == asio::error::eof)
        return HttpFailure::Eof;
    if (ec == http::error::partial_message)
        return HttpFailure::Partial;
    if (ec == http::error::body_limit)
        return HttpFailure::TooLarge;
    return HttpFailure::Other;
}

}  // namespace

struct HttpClient::Impl {
    explicit Impl(const HttpClientOptions& o) : options(o), work(ioc.get_executor()) {
        // OpenSSL registers its exit-time cleanup when first initialised. Doing that here, before
        // a client that lives until exit has finished constructing, runs the cleanup after that
        // client's destructor rather than before it (which would leave its TLS context behind).
        OPENSSL_init_ssl(0, nullptr);
    }
    ~Impl() {
        // Dropping the work guard and stopping ioc lets run() return on the thread; join then
        // waits for it before the members are destroyed.
        work.reset();
        ioc.stop();
        if (thread.joinable())
            thread.join();
    }

    struct Idle {
        std::unique_ptr<Conn> conn;
        // When the connection went idle; compared with idleTimeout in takeIdle.
        Clock::time_point since;
    };

    HttpClientOptions options;
    /// Made by the first https request: loading the system's certificate store takes tens of
    /// milliseconds, which clients that only ever speak plain http should not pay.
    std::optional<asio::ssl::context> ssl;
    std::string tlsSetupError;
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::once_flag started;
    std::thread thread;
    mutable std::mutex mu;
    std::unordered_map<std::string, std::vector<Idle>> idle;
    std::size_t idleTotal = 0;

    void start() {
        // call_once ensures concurrent first sends start a single thread. The work guard keeps
        // run() from returning while no request is pending.
        std::call_once(started, [this] { thread = std::thread([this] { ioc.run(); }); });
    }

    /// A kept-alive connection to `key` that is still fresh and open, newest first.
    std::unique_ptr<Conn> takeIdle(const std::string& key) {
        std::lock_guard lock(mu);
        auto it = idle.find(key);
        if (it == idle.end())
            return nullptr;
        auto& list = it->second;
        const auto now = Clock::now();
        while (!list.empty()) {
            // Takes the most recently returned connection first. Every entry examined is removed,
            // and a rejected one closes when entry goes out of scope.
            Idle entry = std::move(list.back());
            list.pop_back();
            --idleTotal;
            const bool stale =
                options.idleTimeout.count() > 0 && now - entry.since > options.idleTimeout;
            // Anything readable on an idle connection means the peer closed it (or misbehaves).
            char c;
            const auto n = ::recv(entry.conn->tcp().socket().native_handle(), &c, 1,
                                  MSG_PEEK | MSG_DONTWAIT);
            // Only a peek that would block shows an open, quiet connection; a return of 0 (peer
            // closed) or of any data rejects it. An idleTimeout of zero disables the age check.
            if (!stale && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return std::move(entry.conn);
        }
        return nullptr;
    }

    void putIdle(const std::string& key, std::unique_ptr<Conn> c) {
        std::lock_guard lock(mu);
        auto& list = idle[key];
        // Over either limit, the connection is simply dropped and closes. expires_never clears the
        // request deadline so it cannot fire on an idle socket.
        if (list.size() >= options.maxIdlePerTarget || idleTotal >= options.maxIdleTotal)
            return;  // closed on destruction
        c->tcp().expires_never();
        list.push_back({std::move(c), Clock::now()});
        ++idleTotal;
    }

    /// On the client's thread, which alone touches `ssl`. Servers are checked against the
    /// system's certificate store (and a CA file, when given), and their certificate must name
    /// the host we asked for.
    void setUpTls() {
        // Runs at most once. An error is kept in tlsSetupError, and because ssl stays set, every
        // later https request fails with that same error.
        if (ssl)
            return;
        ssl.emplace(asio::ssl::context::tls_client);
        error_code ec;
        ssl->set_verify_mode(asio::ssl::verify_peer, ec);
        if (!ec)
            ssl->set_default_verify_paths(ec);
        if (!ec && !options.caFile.empty())
            ssl->load_verify_file(options.caFile, ec);
        if (ec)
            tlsSetupError = "tls setup: " + ec.message();
    }

    void tune(tcp::socket& socket) const {
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // Without an idle timeout, no keepalive is set up. Otherwise its count, capped at 32767,
        // serves as both the keepalive idle time and the probe interval.
        if (options.idleTimeout.count() <= 0)
            return;
        socket.set_option(asio::socket_base::keep_alive(true), ignored);
        const int period =
            static_cast<int>(std::min<std::int64_t>(options.idleTimeout.count(), 32767));
        const int fd = socket.native_handle();
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
    }

    asio::awaitable<void> run(std::shared_ptr<Call> call, HttpRequest req);
};

asio::awaitable<void> HttpClient::Impl::run(std::shared_ptr<Call> call, HttpRequest req) {
    const HttpUrl& t = req.target;
    // The promise can be set only once, so every path that calls this returns right after.
    const auto failWith = [&](HttpStep step, HttpFailure kind, std::string text,
                              bool connectDeadline = false) {
        call->active = nullptr;
        call->done.set_value(
            std::unexpected(HttpError{step, kind, std::move(text), connectDeadline}));
    };
    const auto failOn = [&](HttpStep step, const error_code& ec) {
        // Cancellation surfaces as an aborted operation, so a cancelled call reports Cancelled
        // whatever the error code.
        if (call->cancelled)
            return failWith(step, HttpFailure::Cancelled, ec.message());
        failWith(step, classify(ec), ec.message());
    };
    const auto deadline = req.deadline;
    if (t.tls)
        setUpTls();
    if (t.tls && !tlsSetupError.empty())
        co_return failWith(HttpStep::Connect, HttpFailure::Other, tlsSetupError);
    const std::string key = poolKey(t);

    // A kept-alive connection that turns out dead before any answer byte is replaced once by a
    // fresh one.
    for (int round = 0; round < 2; ++round) {
        if (call->cancelled)
            co_return failWith(HttpStep::Connect, HttpFailure::Cancelled, "canceled");
        // Only the first round may reuse a pooled connection; the retry always dials fresh.
        std::unique_ptr<Conn> conn = round == 0 && req.reuse ? takeIdle(key) : nullptr;
        const bool reused = conn != nullptr;
        if (!conn) {
            conn = std::make_unique<Conn>();
            auto s = std::make_unique<beast::tcp_stream>(ioc);
            call->active = s.get();
            // Connecting is bounded by the earlier of the overall and connect deadlines. A connect
            // timeout is flagged as connectDeadline only when the connect deadline was the earlier
            // one.
            const auto dialBy = std::min(deadline, req.connectDeadline);

            // Name resolution has no stream to expire: a timer cancels it at the deadline.
            auto resolver = std::make_shared<tcp::resolver>(ioc);
            // The resolver and flag are shared_ptrs captured by the timer handler, so they remain
            // valid whenever that handler runs.
            auto resolveTimedOut = std::make_shared<bool>(false);
            asio::steady_timer timer(ioc);
            if (deadline != Clock::time_point::max()) {
                timer.expires_at(deadline);
                timer.async_wait([resolver, resolveTimedOut](const error_code& ec) {
                    if (!ec) {
                        *resolveTimedOut = true;
                        resolver->cancel();
                    }
                });
            }
            auto [rec, results] = co_await resolver->async_resolve(t.host, t.port, kTuple);
            // Cancelling the timer makes its handler receive an error, so resolveTimedOut stays
            // false after a resolution that finished in time.
            timer.cancel();
            if (rec) {
                if (call->cancelled)
                    co_return failWith(HttpStep::Resolve, HttpFailure::Cancelled, rec.message());
                co_return failWith(HttpStep::Resolve,
                                   *resolveTimedOut ? HttpFailure::Timeout : HttpFailure::Other,
                                   rec.message());
            }
            if (dialBy != Clock::time_point::max())
                s->expires_at(dialBy);
            auto [cec, ep] = co_await s->async_connect(results, kTuple);
            (void)ep;
            if (cec) {
                if (call->cancelled)
                    co_return failWith(HttpStep::Connect, HttpFailure::Cancelled, cec.message());
                const HttpFailure kind = classify(cec);
                co_return failWith(HttpStep::Connect, kind, cec.message(),
                                   kind == HttpFailure::Timeout && dialBy != deadline);
            }
            tune(s->socket());
            if (!t.tls) {
                conn->plain = std::move(s);
            } else {
                // The connected tcp_stream moves into the TLS stream, leaving s empty; active is
                // re-pointed at the TLS layer's TCP stream.
                conn->tls = std::make_unique<TlsStream>(std::move(*s), *ssl);
                call->active = &conn->tls->next_layer();
                // SNI is sent only for names, while host_name_verification checks the certificate
                // against t.host either way. The handshake is bounded by the overall deadline.
                if (!isIpLiteral(t.host))
                    SSL_set_tlsext_host_name(conn->tls->native_handle(), t.host.c_str());
                conn->tls->set_verify_callback(asio::ssl::host_name_verification(t.host));
                if (deadline != Clock::time_point::max())
                    conn->tls->next_layer().expires_at(deadline);
                auto [hec] = co_await conn->tls->async_handshake(
                    asio::ssl::stream_base::client, kTuple);
                if (hec) {
                    if (call->cancelled)
                        co_return failWith(HttpStep::Connect, HttpFailure::Cancelled,
                                           hec.message());
                    co_return failWith(HttpStep::Connect, classify(hec),
                                       "tls handshake: " + hec.message());
                }
            }
        }
        call->active = &conn->tcp();
        if (call->cancelled)
            co_return failWith(HttpStep::Write, HttpFailure::Cancelled, "canceled");

        http::request<http::string_body> msg;
        msg.method_string(req.method);
        msg.target(t.path);
        msg.version(11);
        msg.set(http::field::host, t.hostPort);
        for (const auto& [name, value] : req.headers)
            msg.set(name, value);
        if (req.body)
            msg.body() = *req.body;
        // Sets the length header from the body.
        msg.prepare_payload();
        beast::tcp_stream& stream = conn->tcp();
        // Every exchange sets its own deadline; a pooled connection arrives with expires_never.
        if (deadline != Clock::time_point::max())
            stream.expires_at(deadline);
        else
            stream.expires_never();
        error_code wec;
        if (conn->tls)
            std::tie(wec, std::ignore) = co_await http::async_write(*conn->tls, msg, kTuple);
        else
            std::tie(wec, std::ignore) = co_await http::async_write(stream, msg, kTuple);
        if (wec) {
            // A reused connection failing on write is treated as stale and retried once on a fresh
            // one, unless the call was cancelled or the deadline was hit.
            if (reused && !call->cancelled && wec != beast::error::timeout)
                continue;
            co_return failOn(HttpStep::Write, wec);
        }
        beast::flat_buffer buf;
        http::response_parser<http::string_body> parser;
        if (req.maxHeaderBytes != 0)
            parser.header_limit(req.maxHeaderBytes);
        // A body over maxAnswerBytes fails the read as TooLarge; with maxHeaderBytes at 0 the
        // parser's default header limit stays.
        parser.body_limit(req.maxAnswerBytes);
        error_code rec;
        std::size_t rn = 0;
        if (conn->tls)
            std::tie(rec, rn) = co_await http::async_read(*conn->tls, buf, parser, kTuple);
        else
            std::tie(rec, rn) = co_await http::async_read(stream, buf, parser, kTuple);
        if (rec) {
            // Retries only when no bytes were read, so nothing is resent once part of an answer
            // arrived.
            if (reused && rn == 0 && !call->cancelled && rec != beast::error::timeout)
                continue;
            co_return failOn(HttpStep::Read, rec);
        }
        call->active = nullptr;
        auto& answer = parser.get();
        HttpAnswer out{static_cast<int>(answer.result_int()), std::move(answer.body())};
        // Pooled only if the caller allows reuse, the server keeps the connection alive and
        // nothing beyond the answer was buffered; otherwise the socket is shut down.
        if (req.reuse && answer.keep_alive() && buf.size() == 0) {
            putIdle(key, std::move(conn));
        } else {
            error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        }
        call->done.set_value(std::move(out));
        co_return;
    }
    failWith(HttpStep::Read, HttpFailure::Eof, "end of stream");
}

HttpClient::HttpClient(HttpClientOptions options)
    : impl_(std::make_unique<Impl>(options)) {}

HttpClient::~HttpClient() = default;

// Read under mu because takeIdle and putIdle change idleTotal on the client thread.
std::size_t HttpClient::idleConnections() const {
    std::lock_guard lock(impl_->mu);
    return impl_->idleTotal;
}

std::expected<HttpAnswer, HttpError> HttpClient::send(HttpRequest request) {
    impl_->start();
    auto call = std::make_shared<Call>();
    auto fut = call->done.get_future();
    // The predicate is moved out before the request moves into the coroutine, so it is only ever
    // called on this caller's thread.
    std::function<bool()> cancelled = std::move(request.cancelled);
    asio::co_spawn(impl_->ioc, impl_->run(call, std::move(request)), asio::detached);
    if (!cancelled)
        return fut.get();
    bool sent = false;
    // Polls every 10 ms and posts at most one cancel. The posted handler runs on the client
    // thread, which alone touches Call's fields, and send still waits for the coroutine to fulfil
    // the promise, usually with Cancelled.
    while (fut.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        if (!sent && cancelled()) {
            sent = true;
            asio::post(impl_->ioc, [call] {
                call->cancelled = true;
                if (call->active != nullptr)
                    call->active->cancel();
            });
        }
    }
    return fut.get();
}

}  // namespace orvex::net
