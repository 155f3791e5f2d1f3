/*
 * Sends HTTP requests to a CometBFT RPC endpoint through one pooled client per CometClient and
 * turns the answers into JSON objects or error texts. `exchange` builds a single request with
 * deadlines and a cancellation hook. On failure it maps the transport error to a text and a
 * failure kind through `describe`. `callCometBFT` repeats `exchange` with a linear back-off, using
 * that kind, the status code and the body decode to decide whether to try again. The fetch and
 * check helpers read particular answers, and the handler runs the blocking key fetch through the
 * server's offload.
 */
#include "orvex/rpc/comet_client.hpp"

#include <algorithm>
#include <charconv>
#include <thread>

#include <boost/json/stream_parser.hpp>

#include "orvex/common/hex.hpp"
#include "orvex/common/http_url.hpp"
#include "orvex/common/json_writer.hpp"
#include "orvex/common/log.hpp"
#include "orvex/net/http_client.hpp"
#include "orvex/rpc/base64.hpp"

namespace orvex::rpc {

using boost::system::error_code;

namespace {

// The reply-body cap, 64 << 20 bytes, passed as maxAnswerBytes on every request.
constexpr std::uint64_t kMaxReplyBytes = 64ull << 20;
// Idle keep-alive limits handed to the pool by clientOptions, one per target and one across all
// targets.
constexpr std::size_t kMaxIdlePerHost = 10;
constexpr std::size_t kMaxIdleTotal = 100;

/// "Post", "Get": the operation word of a failed exchange's text.
std::string opWord(std::string_view method) {
    // Lower-cases the whole word and then upper-cases a leading letter, so "POST" and "post" both
    // give "Post". A non-letter first character is left as it is, and an empty method stays empty.
    std::string out = asciiLower(method);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
        out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

/// The words a failed exchange reports, as CometBFT's own Go clients word them.
UpstreamError describe(const net::HttpError& e, const HttpUrl& t) {
    const char* deadlineText =
        "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    if (e.kind == net::HttpFailure::Cancelled)
        return {"context canceled", UpstreamFailure::Cancelled};
    if (e.kind == net::HttpFailure::Timeout) {
        // Only a connect-step timeout whose own dial deadline passed is worded as a dial timeout
        // naming host:port. A whole-exchange deadline that runs out during connect still gets the
        // headers text below.
        if (e.step == net::HttpStep::Connect && e.connectDeadlinePassed)
            return {"dial tcp " + t.hostPort + ": i/o timeout", UpstreamFailure::Timeout};
        return {deadlineText, UpstreamFailure::Timeout};
    }
    // Resolve and connect failures are worded by their step before their kind is looked at. Write
    // and read failures fall through to the kind switch.
    switch (e.step) {
        case net::HttpStep::Resolve:
            return {"dial tcp: lookup " + t.host + ": no such host", UpstreamFailure::Other};
        case net::HttpStep::Connect:
            return {"dial tcp " + t.hostPort + ": connect: " + asciiLower(e.message),
                    UpstreamFailure::Other};
        case net::HttpStep::Write:
        case net::HttpStep::Read:
            break;
    }
    switch (e.kind) {
        case net::HttpFailure::Eof:
            return {"EOF", UpstreamFailure::Eof};
        case net::HttpFailure::Partial:
            return {"unexpected EOF", UpstreamFailure::Eof};
        case net::HttpFailure::TooLarge:
            return {"http: response body too large", UpstreamFailure::Other};
        default:
            break;
    }
    const char* op = e.step == net::HttpStep::Write ? "write" : "read";
    return {std::string(op) + " tcp " + t.hostPort + ": " + asciiLower(e.message),
            UpstreamFailure::Other};
}

net::HttpClientOptions clientOptions(const CometClientSettings& s) {
    net::HttpClientOptions o;
    // A negative idle-timeout setting is clamped to 0 seconds.
    o.idleTimeout = std::chrono::seconds(std::max<std::int64_t>(0, s.idleTimeoutSec));
    o.maxIdlePerTarget = kMaxIdlePerHost;
    o.maxIdleTotal = kMaxIdleTotal;
    return o;
}

}  // namespace

// ---- the client --------------------------------------------------------------------------------

struct CometClient::Impl {
    // Keeps net::HttpClient out of the header; each CometClient owns one pool, built from its
    // settings.
    explicit Impl(const CometClientSettings& s) : http(clientOptions(s)) {}
    net::HttpClient http;
};

CometClient::CometClient(CometClientSettings settings)
    : settings_(settings), impl_(std::make_unique<Impl>(settings)) {}

CometClient::~CometClient() = default;

std::size_t CometClient::idleConnections() const {
    return impl_->http.idleConnections();
}

std::expected<UpstreamReply, UpstreamError> CometClient::exchange(const CancelToken& cancel,
                                                                  std::string_view method,
                                                                  std::string_view url,
                                                                  const std::string* body) {
    const std::string prefix = opWord(method) + " \"" + std::string(url) + "\": ";
    auto target = parseHttpUrl(url);
    // Parse errors that already begin with "parse " keep their own text. callCometBFT tests for
    // that prefix to make a bad URL final.
    if (!target)
        return std::unexpected(
            UpstreamError{target.error().message.starts_with("parse ")
                              ? target.error().message
                              : prefix + target.error().message,
                          UpstreamFailure::Other});
    // A token that is already cancelled fails before any connection is taken from the pool or
    // dialled.
    if (cancel.cancelled())
        return std::unexpected(
            UpstreamError{prefix + "context canceled", UpstreamFailure::Cancelled});

    net::HttpRequest req;
    req.method = std::string(method);
    req.target = *target;
    req.headers = {{"User-Agent", "orvex-abci"}};
    // Content-Type and body are set only when a body is given; GET callers pass nullptr.
    if (body != nullptr) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = *body;
    }
    // Both deadlines count from the same instant. A setting of 0 or less leaves its deadline
    // unset.
    const auto now = net::Clock::now();
    if (settings_.timeoutMs > 0)
        req.deadline = now + std::chrono::milliseconds(settings_.timeoutMs);
    if (settings_.dialTimeoutMs > 0)
        req.connectDeadline = now + std::chrono::milliseconds(settings_.dialTimeoutMs);
    req.maxAnswerBytes = kMaxReplyBytes;
    // The hook is installed only when the token can cancel. The lambda holds its own copy of the
    // token for the life of the send.
    if (cancel.canCancel())
        req.cancelled = [cancel] { return cancel.cancelled(); };
    auto answer = impl_->http.send(std::move(req));
    if (!answer) {
        UpstreamError e = describe(answer.error(), *target);
        // The prefix is added after describe, so the failure kind that decides retries is
        // unchanged.
        e.message = prefix + e.message;
        return std::unexpected(std::move(e));
    }
    return UpstreamReply{answer->status, std::move(answer->body)};
}

// ---- the call with retries ---------------------------------------------------------------------

bool isRetryableError(const Error& e) {
    // Matching is by substring after lower-casing. For example, "read tcp: Connection Reset by
    // peer" matches "connection reset".
    const std::string text = asciiLower(e.message);
    for (const char* needle : {"eof", "connection reset", "broken pipe", "connection refused"})
        if (text.find(needle) != std::string::npos)
            return true;
    return false;
}

bool isRetryableError(const UpstreamError& e) {
    // The kind decides first: Cancelled is never retried, even when its text holds "eof". Only
    // Other falls back to the text test.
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
    // Linear in the attempt number: with backoffMs 150, attempt 0 waits 150 ms and attempt 1 waits
    // 300 ms. A negative backoffMs gives no wait.
    return std::chrono::milliseconds(std::max<std::int64_t>(0, s.backoffMs) * (attempt + 1));
}

namespace {

/// Decodes the first JSON value of `body` as an object, the way a streaming decoder reads one
/// value: text after it is ignored; an empty body is "EOF" and a cut-off one "unexpected EOF".
std::expected<boost::json::object, UpstreamError> decodeObject(std::string_view body) {
    // Skips leading JSON whitespace, so a body of only spaces is treated as empty and reported as
    // a retryable "EOF".
    std::size_t start = 0;
    while (start < body.size() && (body[start] == ' ' || body[start] == '\t' ||
                                   body[start] == '\n' || body[start] == '\r'))
        ++start;
    if (start == body.size())
        return std::unexpected(UpstreamError{"EOF", UpstreamFailure::Eof});
    boost::json::stream_parser p;
    error_code ec;
    p.write_some(body.data() + start, body.size() - start, ec);
    // A syntax error has kind Other, so callCometBFT retries it only if its lower-cased text holds
    // one of the retry words.
    if (ec)
        return std::unexpected(
            UpstreamError{"invalid JSON: " + asciiLower(ec.message()), UpstreamFailure::Other});
    // A value can be complete yet not done, such as a bare number that might continue. finish ends
    // it without error, while a cut-off object like `{"a":` fails there.
    if (!p.done()) {
        // No syntax error so far: what is missing is the rest of the value.
        p.finish(ec);
        if (ec)
            return std::unexpected(UpstreamError{"unexpected EOF", UpstreamFailure::Eof});
    }
    boost::json::value v = p.release();
    // Non-objects are final errors naming their JSON type; for example, "[1]" gives "json: cannot
    // unmarshal array into an object".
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
    // last is the index of the final attempt. With the default of 2 retries, attempts 0, 1 and 2
    // run; a negative count allows a single exchange.
    const std::int64_t last = std::max<std::int64_t>(0, s.retries);
    // The body is copied once, so each attempt sends the same bytes through a pointer that stays
    // valid across the loop.
    std::string payload;
    if (body)
        payload.assign(*body);
    for (std::int64_t attempt = 0;; ++attempt) {
        auto reply = client.exchange(cancel, method, url, body ? &payload : nullptr);
        UpstreamError err;
        if (!reply) {
            err = std::move(reply.error());
            // URL parse errors are never retried, whatever attempt this is.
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
            // 5xx answers skip isRetryableError; only the attempt count stops them. With 2
            // retries, 502, 502 and then 200 makes three exchanges and succeeds.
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
    // The code is read as int64 from a signed, unsigned or floating number. A double truncates, so
    // 2.9 becomes 2 and 0.5 becomes 0, which counts as success.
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
    // A log that is missing, not a string or empty is left out of the text.
    if (log != nullptr && log->is_string() && !log->get_string().empty())
        return fail(formatf("%s code=%d log=%s", label, c, std::string_view(log->get_string())));
    return fail(formatf("%s code=%d", label, c));
}

std::string fetchConsensusKey(CometClient& client, std::string_view cometBase,
                              const CancelToken& cancel) {
    // Never returns an error. Any upstream failure after retries collapses to the error object.
    JsonWriter w;
    auto status = callCometBFT(client, cancel, "GET", std::string(cometBase) + "/status",
                               std::nullopt);
    if (!status) {
        w.beginSortedObject().string("error", "upstream_unreachable").endObject();
        return w.take();
    }
    std::string type, value, address;
    // These helpers give null or an empty string on any missing or wrongly typed member, so a
    // partial answer yields empty fields rather than a failure.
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
    // hex is filled only when value decodes as base64. An undecodable value is still reported as
    // base64, with hex left empty.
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

Result<NetInfo> fetchNetInfo(CometClient& client, std::string_view cometBase,
                             const CancelToken& cancel) {
    auto answer = callCometBFT(client, cancel, "GET", std::string(cometBase) + "/net_info",
                               std::nullopt);
    // The upstream error is passed on unchanged.
    if (!answer)
        return std::unexpected(answer.error());
    const boost::json::value* result = answer->if_contains("result");
    const boost::json::object* info =
        result != nullptr && result->is_object() ? &result->get_object() : nullptr;
    // A JSON-RPC error answer, which has no "result" object, fails here.
    if (info == nullptr)
        return fail("net_info: no result");
    NetInfo out;
    // A missing or non-boolean "listening" leaves false.
    if (const auto* l = info->if_contains("listening"); l != nullptr && l->is_bool())
        out.listening = l->get_bool();
    const boost::json::value* n = info->if_contains("n_peers");
    if (n != nullptr && n->is_string()) {
        const std::string_view text = n->get_string();
        const auto r = std::from_chars(text.data(), text.data() + text.size(), out.peers);
        // The text must be non-empty and parse as digits to its very end, so "3x" and "" both fall
        // through to the error.
        if (r.ec == std::errc{} && r.ptr == text.data() + text.size() && !text.empty())
            return out;
    } else if (n != nullptr && n->is_uint64()) {
        out.peers = n->get_uint64();
        return out;
    } else if (n != nullptr && n->is_int64() && n->get_int64() >= 0) {
        out.peers = static_cast<std::uint64_t>(n->get_int64());
        return out;
    }
    return fail("net_info: unreadable n_peers");
}

HttpHandler makeConsensusKeyHandler(std::shared_ptr<CometClient> client, std::string cometBase) {
    // The client is held by shared_ptr and copied into each offloaded task, so it lives as long as
    // any running task.
    return [client = std::move(client), cometBase = std::move(cometBase)](HttpContext& ctx) {
        ctx.offload([client, cometBase](HttpContext& c) {
            auto& resp = c.response();
            // Always answers 200, including when the body is the upstream_unreachable object.
            resp.status = 200;
            resp.setHeader("Content-Type", "application/json");
            resp.body = fetchConsensusKey(*client, cometBase, c.cancelToken());
            resp.body.push_back('\n');
        });
    };
}

}  // namespace orvex::rpc
