#include "orvex/rpc/comet_client.hpp"

#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/stream_parser.hpp>

#include "orvex/common/hex.hpp"
#include "orvex/common/http_url.hpp"
#include "orvex/common/json_writer.hpp"
#include "orvex/common/log.hpp"
#include "orvex/common/settings.hpp"
#include "orvex/rpc/base64.hpp"

namespace orvex::rpc {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr std::uint64_t kMaxReplyBytes = 64ull << 20;
constexpr std::size_t kMaxIdlePerHost = 10;
constexpr std::size_t kMaxIdleTotal = 100;


/// "Post", "Get": the operation word of a failed exchange's text.
std::string opWord(std::string_view method) {
    std::string out = asciiLower(method);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
        out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

using Target = HttpUrl;

using Outcome = std::expected<UpstreamReply, UpstreamError>;

/// One exchange in flight, shared by the waiting caller and the client's thread.
struct Call {
    std::promise<Outcome> done;
    beast::tcp_stream* active = nullptr;  // client thread only
    bool cancelled = false;               // client thread only
};

}  // namespace

// ---- settings ----------------------------------------------------------------------------------

CometClientSettings CometClientSettings::fromEnv() {
    const auto pick = [](std::string_view prefixed, std::string_view fallback, std::int64_t def,
                         std::int64_t minValid) {
        const auto v = parseDecimalInt64(getEnv(prefixed));
        if (v && *v >= minValid)
            return *v;
        return parseEnvInt(fallback, def);
    };
    CometClientSettings s;
    s.timeoutMs = pick("ORVEX_COMETBFT_RPC_TIMEOUT_MS", "COMETBFT_RPC_TIMEOUT_MS", 3000, 1);
    s.retries = std::max<std::int64_t>(
        0, pick("ORVEX_COMETBFT_RPC_RETRY", "COMETBFT_RPC_RETRY", 2, 0));
    s.backoffMs =
        pick("ORVEX_COMETBFT_RPC_RETRY_BACKOFF_MS", "COMETBFT_RPC_RETRY_BACKOFF_MS", 150, 1);
    s.idleTimeoutSec =
        pick("ORVEX_COMETBFT_RPC_IDLE_TIMEOUT_SEC", "COMETBFT_RPC_IDLE_TIMEOUT_SEC", 30, 1);
    s.dialTimeoutMs =
        pick("ORVEX_COMETBFT_RPC_DIAL_TIMEOUT_MS", "COMETBFT_RPC_DIAL_TIMEOUT_MS", 1000, 1);
    return s;
}

// ---- the client --------------------------------------------------------------------------------

struct CometClient::Impl {
    explicit Impl(const CometClientSettings& s) : settings(s), work(ioc.get_executor()) {
        thread = std::thread([this] { ioc.run(); });
    }
    ~Impl() {
        work.reset();
        ioc.stop();
        thread.join();
    }

    struct Idle {
        std::unique_ptr<beast::tcp_stream> stream;
        Clock::time_point since;
    };

    CometClientSettings settings;
    net::io_context ioc;
    net::executor_work_guard<net::io_context::executor_type> work;
    std::thread thread;
    mutable std::mutex mu;
    std::unordered_map<std::string, std::vector<Idle>> idle;
    std::size_t idleTotal = 0;

    /// A pooled connection to `key` that is still fresh and open, newest first.
    std::unique_ptr<beast::tcp_stream> takeIdle(const std::string& key) {
        std::lock_guard lock(mu);
        auto it = idle.find(key);
        if (it == idle.end())
            return nullptr;
        auto& list = it->second;
        const auto now = Clock::now();
        while (!list.empty()) {
            Idle entry = std::move(list.back());
            list.pop_back();
            --idleTotal;
            const bool stale = settings.idleTimeoutSec > 0 &&
                               now - entry.since > std::chrono::seconds(settings.idleTimeoutSec);
            // Anything readable on an idle connection means the peer closed it (or misbehaves).
            char c;
            const auto n = ::recv(entry.stream->socket().native_handle(), &c, 1,
                                  MSG_PEEK | MSG_DONTWAIT);
            if (!stale && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return std::move(entry.stream);
        }
        return nullptr;
    }

    void putIdle(const std::string& key, std::unique_ptr<beast::tcp_stream> s) {
        std::lock_guard lock(mu);
        auto& list = idle[key];
        if (list.size() >= kMaxIdlePerHost || idleTotal >= kMaxIdleTotal)
            return;  // closed on destruction
        s->expires_never();
        list.push_back({std::move(s), Clock::now()});
        ++idleTotal;
    }

    net::awaitable<void> run(std::shared_ptr<Call> call, Target t, std::string method,
                             std::string url, std::optional<std::string> body);
};

net::awaitable<void> CometClient::Impl::run(std::shared_ptr<Call> call, Target t,
                                            std::string method, std::string url,
                                            std::optional<std::string> body) {
    const std::string prefix = opWord(method) + " \"" + url + "\": ";
    const auto deadline = settings.timeoutMs > 0
                              ? Clock::now() + std::chrono::milliseconds(settings.timeoutMs)
                              : Clock::time_point::max();
    const auto failWith = [&](std::string text, UpstreamFailure kind) {
        call->active = nullptr;
        call->done.set_value(std::unexpected(UpstreamError{prefix + text, kind}));
    };
    const auto deadlineText = "context deadline exceeded (Client.Timeout exceeded while awaiting "
                              "headers)";
    // Maps a socket failure; `op` names the step as the text of a network error does.
    const auto mapError = [&](const error_code& ec, std::string_view op) {
        if (call->cancelled)
            return failWith("context canceled", UpstreamFailure::Cancelled);
        if (ec == beast::error::timeout)
            return failWith(deadlineText, UpstreamFailure::Timeout);
        if (ec == http::error::end_of_stream || ec == net::error::eof)
            return failWith("EOF", UpstreamFailure::Eof);
        if (ec == http::error::partial_message)
            return failWith("unexpected EOF", UpstreamFailure::Eof);
        if (ec == http::error::body_limit)
            return failWith("http: response body too large", UpstreamFailure::Other);
        failWith(std::string(op) + " tcp " + t.hostPort + ": " + asciiLower(ec.message()),
                 UpstreamFailure::Other);
    };

    // A pooled connection that turns out dead before any answer byte is replaced once by a
    // fresh one; that attempt does not count as one of the caller's retries.
    for (int round = 0; round < 2; ++round) {
        if (call->cancelled)
            co_return failWith("context canceled", UpstreamFailure::Cancelled);
        std::unique_ptr<beast::tcp_stream> s = round == 0 ? takeIdle(t.hostPort) : nullptr;
        const bool reused = s != nullptr;
        if (!s) {
            s = std::make_unique<beast::tcp_stream>(ioc);
            call->active = s.get();
            auto dialBy = deadline;
            if (settings.dialTimeoutMs > 0)
                dialBy = std::min(deadline,
                                  Clock::now() + std::chrono::milliseconds(settings.dialTimeoutMs));
            tcp::resolver resolver(ioc);
            auto [rec, results] = co_await resolver.async_resolve(t.host, t.port, kTuple);
            if (rec)
                co_return failWith("dial tcp: lookup " + t.host + ": no such host",
                                   UpstreamFailure::Other);
            if (dialBy != Clock::time_point::max())
                s->expires_at(dialBy);
            auto [cec, ep] = co_await s->async_connect(results, kTuple);
            (void)ep;
            if (cec) {
                if (call->cancelled)
                    co_return failWith("context canceled", UpstreamFailure::Cancelled);
                if (cec == beast::error::timeout)
                    co_return failWith(
                        deadline == dialBy ? deadlineText
                                           : "dial tcp " + t.hostPort + ": i/o timeout",
                        UpstreamFailure::Timeout);
                co_return failWith("dial tcp " + t.hostPort + ": connect: " +
                                       asciiLower(cec.message()),
                                   UpstreamFailure::Other);
            }
            error_code ignored;
            s->socket().set_option(tcp::no_delay(true), ignored);
            if (settings.idleTimeoutSec > 0) {
                s->socket().set_option(net::socket_base::keep_alive(true), ignored);
                const int period = static_cast<int>(std::min<std::int64_t>(settings.idleTimeoutSec, 32767));
                const int fd = s->socket().native_handle();
                ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
                ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
            }
        }
        call->active = s.get();
        if (call->cancelled)
            co_return failWith("context canceled", UpstreamFailure::Cancelled);

        http::request<http::string_body> req;
        req.method_string(method);
        req.target(t.path);
        req.version(11);
        req.set(http::field::host, t.hostPort);
        req.set(http::field::user_agent, "orvex-abci");
        if (body) {
            req.set(http::field::content_type, "application/json");
            req.body() = *body;
        }
        req.prepare_payload();
        if (deadline != Clock::time_point::max())
            s->expires_at(deadline);
        else
            s->expires_never();
        auto [wec, wn] = co_await http::async_write(*s, req, kTuple);
        (void)wn;
        if (wec) {
            if (reused && !call->cancelled && wec != beast::error::timeout)
                continue;
            co_return mapError(wec, "write");
        }
        beast::flat_buffer buf;
        http::response_parser<http::string_body> parser;
        parser.body_limit(kMaxReplyBytes);
        auto [rec, rn] = co_await http::async_read(*s, buf, parser, kTuple);
        if (rec) {
            if (reused && rn == 0 && !call->cancelled && rec != beast::error::timeout)
                continue;
            co_return mapError(rec, "read");
        }
        call->active = nullptr;
        auto& msg = parser.get();
        UpstreamReply reply{static_cast<int>(msg.result_int()), std::move(msg.body())};
        if (msg.keep_alive() && buf.size() == 0)
            putIdle(t.hostPort, std::move(s));
        call->done.set_value(std::move(reply));
        co_return;
    }
    failWith("EOF", UpstreamFailure::Eof);
}

CometClient::CometClient(CometClientSettings settings)
    : settings_(settings), impl_(std::make_unique<Impl>(settings)) {}

CometClient::~CometClient() = default;

std::size_t CometClient::idleConnections() const {
    std::lock_guard lock(impl_->mu);
    return impl_->idleTotal;
}

std::expected<UpstreamReply, UpstreamError> CometClient::exchange(const CancelToken& cancel,
                                                                  std::string_view method,
                                                                  std::string_view url,
                                                                  const std::string* body) {
    const std::string prefix = opWord(method) + " \"" + std::string(url) + "\": ";
    auto target = parseHttpUrl(url);
    if (!target)
        return std::unexpected(
            UpstreamError{target.error().message.starts_with("parse ")
                              ? target.error().message
                              : prefix + target.error().message,
                          UpstreamFailure::Other});
    if (cancel.cancelled())
        return std::unexpected(UpstreamError{prefix + "context canceled", UpstreamFailure::Cancelled});

    auto call = std::make_shared<Call>();
    auto fut = call->done.get_future();
    std::optional<std::string> payload;
    if (body != nullptr)
        payload = *body;
    net::co_spawn(impl_->ioc,
                  impl_->run(call, std::move(*target), std::string(method), std::string(url),
                             std::move(payload)),
                  net::detached);
    if (!cancel.canCancel())
        return fut.get();
    bool sent = false;
    while (fut.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        if (!sent && cancel.cancelled()) {
            sent = true;
            net::post(impl_->ioc, [call] {
                call->cancelled = true;
                if (call->active != nullptr)
                    call->active->cancel();
            });
        }
    }
    return fut.get();
}

// ---- the call with retries ---------------------------------------------------------------------

std::string cometBFTBaseURL() {
    std::string url = getEnv("COMETBFT_RPC");
    if (url.empty())
        url = "http://127.0.0.1:26657";
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

bool isRetryableError(const Error& e) {
    const std::string text = asciiLower(e.message);
    for (const char* needle : {"eof", "connection reset", "broken pipe", "connection refused"})
        if (text.find(needle) != std::string::npos)
            return true;
    return false;
}

bool isRetryableError(const UpstreamError& e) {
    switch (e.kind) {
        case UpstreamFailure::Eof:
        case UpstreamFailure::Timeout:
            return true;
        case UpstreamFailure::Cancelled:
            return false;
        case UpstreamFailure::Other:
            break;
    }
    return isRetryableError(e.toError());
}

std::chrono::milliseconds retryBackoff(const CometClientSettings& s, std::int64_t attempt) {
    return std::chrono::milliseconds(std::max<std::int64_t>(0, s.backoffMs) * (attempt + 1));
}

namespace {

/// Decodes the first JSON value of `body` as an object, the way a streaming decoder reads one
/// value: text after it is ignored; an empty body is "EOF" and a cut-off one "unexpected EOF".
std::expected<boost::json::object, UpstreamError> decodeObject(std::string_view body) {
    std::size_t start = 0;
    while (start < body.size() && (body[start] == ' ' || body[start] == '\t' ||
                                   body[start] == '\n' || body[start] == '\r'))
        ++start;
    if (start == body.size())
        return std::unexpected(UpstreamError{"EOF", UpstreamFailure::Eof});
    boost::json::stream_parser p;
    error_code ec;
    p.write_some(body.data() + start, body.size() - start, ec);
    if (ec)
        return std::unexpected(
            UpstreamError{"invalid JSON: " + asciiLower(ec.message()), UpstreamFailure::Other});
    if (!p.done()) {
        // No syntax error so far: what is missing is the rest of the value.
        p.finish(ec);
        if (ec)
            return std::unexpected(UpstreamError{"unexpected EOF", UpstreamFailure::Eof});
    }
    boost::json::value v = p.release();
    if (!v.is_object())
        return std::unexpected(UpstreamError{
            "json: cannot unmarshal " +
                std::string(v.is_array() ? "array" : v.is_string() ? "string" : v.is_bool() ? "bool" : v.is_null() ? "null" : "number") +
                " into an object",
            UpstreamFailure::Other});
    return std::move(v.as_object());
}

}  // namespace

Result<boost::json::object> callCometBFT(CometClient& client, const CancelToken& cancel,
                                         std::string_view method, std::string_view url,
                                         std::optional<std::string_view> body) {
    const auto& s = client.settings();
    const std::int64_t last = std::max<std::int64_t>(0, s.retries);
    std::string payload;
    if (body)
        payload.assign(*body);
    for (std::int64_t attempt = 0;; ++attempt) {
        auto reply = client.exchange(cancel, method, url, body ? &payload : nullptr);
        UpstreamError err;
        if (!reply) {
            err = std::move(reply.error());
            if (err.message.starts_with("parse ") || attempt == last || !isRetryableError(err))
                return fail(err.toError());
        } else if (reply->status < 500) {
            auto obj = decodeObject(reply->body);
            if (obj)
                return std::move(*obj);
            err = std::move(obj.error());
            if (attempt == last || !isRetryableError(err))
                return fail(err.toError());
        } else {
            err = UpstreamError{formatf("upstream http %d", reply->status),
                                UpstreamFailure::Other};
            if (attempt == last)
                return fail(err.toError());
        }
        // The wait is not cut short by cancellation; the next exchange then fails at once.
        std::this_thread::sleep_for(retryBackoff(s, attempt));
    }
}

Status checkUpstreamResult(std::string_view label, const boost::json::object* object) {
    if (object == nullptr)
        return ok();
    const auto* code = object->if_contains("code");
    if (code == nullptr || !code->is_number())
        return ok();
    std::int64_t c = 0;
    if (code->is_int64())
        c = code->get_int64();
    else if (code->is_uint64())
        c = static_cast<std::int64_t>(code->get_uint64());
    else
        c = static_cast<std::int64_t>(code->get_double());
    if (c == 0)
        return ok();
    const auto* log = object->if_contains("log");
    if (log != nullptr && log->is_string() && !log->get_string().empty())
        return fail(formatf("%s code=%d log=%s", label, c, std::string_view(log->get_string())));
    return fail(formatf("%s code=%d", label, c));
}

std::string fetchConsensusKey(CometClient& client, const CancelToken& cancel) {
    JsonWriter w;
    auto status = callCometBFT(client, cancel, "GET", cometBFTBaseURL() + "/status", std::nullopt);
    if (!status) {
        w.beginSortedObject().string("error", "upstream_unreachable").endObject();
        return w.take();
    }
    std::string type, value, address;
    const auto member = [](const boost::json::object* o, std::string_view k) {
        const boost::json::value* v = o == nullptr ? nullptr : o->if_contains(k);
        return v;
    };
    const auto asObject = [](const boost::json::value* v) {
        return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
    };
    const auto asString = [](const boost::json::value* v) {
        return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    const auto* result = asObject(member(&*status, "result"));
    const auto* info = asObject(member(result, "validator_info"));
    const auto* key = asObject(member(info, "pub_key"));
    type = asString(member(key, "type"));
    value = asString(member(key, "value"));
    address = asString(member(info, "address"));
    std::string hex;
    if (!value.empty())
        if (auto bytes = base64Decode(value))
            hex = "0x" + toHex(*bytes);
    w.beginSortedObject()
        .string("type", type)
        .string("base64", value)
        .string("hex", hex)
        .string("address", address)
        .endObject();
    return w.take();
}

HttpHandler makeConsensusKeyHandler(std::shared_ptr<CometClient> client) {
    return [client = std::move(client)](HttpContext& ctx) {
        ctx.offload([client](HttpContext& c) {
            auto& resp = c.response();
            resp.status = 200;
            resp.setHeader("Content-Type", "application/json");
            resp.body = fetchConsensusKey(*client, c.cancelToken());
            resp.body.push_back('\n');
        });
    };
}

}  // namespace orvex::rpc
