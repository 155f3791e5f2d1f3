#pragma once

// The JSON-RPC 2.0 transport of /rpc: HTTP checks, the per-request body limit, request and
// batch decoding, the method table, and the answer records written in their declared member
// order.
//
// Adding a method (the gateway registers its methods once, before serving):
//
//   dispatcher.add("eth_blockNumber", [&app](const RpcParams&, RpcCallContext&) {
//       return RpcOutcome::json(jsonQuantity(app.height()));
//   });
//   dispatcher.add("eth_sendRawTransaction", sendRaw, {.blocking = true});
//
// A method returns a value (already-encoded compact JSON, written by JsonWriter so that the
// escaping is right), null, an error text (answered with code -32000), or a complete error
// answer with its own code (RpcOutcome::answer). Methods run on the server's I/O threads unless
// registered with `blocking`; a method that may wait (upstream calls, receipts, long EVM
// executions) must be registered so, and a request that names one runs on the blocking pool.
// Methods may throw nothing across this boundary; an escaped exception becomes a -32000 answer.
//
// Requests follow JSON-RPC 2.0: a body that is not JSON is -32700; a value that is not a request
// object ("jsonrpc" other than "2.0", no string "method", "params" neither a list, an object nor
// null, an id that is not a string, number or null) is -32600; parameters given by name are
// -32602, as the methods take a list. A request without "id" is a notification: it runs and is
// not answered, and a body of notifications only gets an empty 200 answer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvex/common/json_writer.hpp"
#include "orvex/common/result.hpp"
#include "orvex/rpc/cancel.hpp"
#include "orvex/rpc/http_server.hpp"

namespace boost::json {
class value;
}

namespace orvex::rpc {

inline constexpr std::int64_t kRpcParseError = -32700;
inline constexpr std::int64_t kRpcInvalidRequest = -32600;
inline constexpr std::int64_t kRpcMethodNotFound = -32601;
inline constexpr std::int64_t kRpcInvalidParams = -32602;
inline constexpr std::int64_t kRpcServerError = -32000;
inline constexpr std::int64_t kRpcDefaultMaxBody = 10'000'000;
inline constexpr std::int64_t kRpcDefaultLogsMaxRange = 5000;
/// A batch answer that has grown past its byte cap answers its remaining elements with this.
inline constexpr std::int64_t kRpcResponseTooLarge = -32003;
inline constexpr std::size_t kRpcDefaultBatchMax = 1000;
inline constexpr std::uint64_t kRpcDefaultMaxAnswerBytes = 25'000'000;

/// The limits /rpc applies, read once at start (rpc/settings.hpp).
struct RpcLimits {
    std::uint64_t maxBodyBytes = kRpcDefaultMaxBody;        // ORVEX_RPC_MAX_BODY_BYTES
    std::int64_t logsMaxRange = kRpcDefaultLogsMaxRange;    // ORVEX_RPC_LOGS_MAX_RANGE
    std::int64_t finalityLogSampleN = 0;                    // ORVEX_FINALITY_LOG_SAMPLE_N
    /// Requests in one batch; a longer batch is refused whole (-32600).
    std::size_t batchMax = kRpcDefaultBatchMax;             // ORVEX_RPC_BATCH_MAX
    /// Bytes of one answer: past them a batch answers its remaining elements -32003 and a
    /// single request gets -32003 in place of its result.
    std::uint64_t maxAnswerBytes = kRpcDefaultMaxAnswerBytes;  // ORVEX_RPC_MAX_ANSWER_BYTES
};

/// `rpcErr`: written as {"code","message"[,"data"]}; "data" is left out when empty.
struct RpcError {
    std::int64_t code = 0;
    std::string message;
    std::string data;
};

/// `rpcResp`: written as {"jsonrpc":"2.0"[,"result"][,"error"],"id"}.
struct RpcResponse {
    std::string result;  // raw JSON; empty leaves "result" out
    std::optional<RpcError> error;
    std::string id = "null";  // raw JSON of the request's id
};

/// What a method hands back.
class RpcOutcome {
  public:
    enum class Kind : std::uint8_t { Value, Error, Answer };

    /// A value: compact JSON text (the caller vouches for it). An empty text counts as null.
    static RpcOutcome json(std::string raw) { return RpcOutcome(Kind::Value, std::move(raw)); }
    /// No value: "result":null.
    static RpcOutcome null() { return RpcOutcome(Kind::Value, {}); }
    /// A JSON string value, escaped.
    static RpcOutcome string(std::string_view text) { return json(jsonString(text)); }
    /// A failure: code -32000 with this text.
    static RpcOutcome error(std::string message) {
        return RpcOutcome(Kind::Error, std::move(message));
    }
    static RpcOutcome error(const Error& e) { return error(e.message); }
    /// A complete error answer of the method's own (code, message, data).
    static RpcOutcome answer(RpcError err) {
        RpcOutcome o(Kind::Answer, std::move(err.message));
        o.code_ = err.code;
        o.data_ = std::move(err.data);
        return o;
    }
    /// A value, or the error's text.
    static RpcOutcome from(Result<std::string> r) {
        return r ? json(std::move(*r)) : error(r.error());
    }

    Kind kind() const { return kind_; }
    /// Value: the raw JSON (empty = null); Error and Answer: the message.
    const std::string& text() const { return text_; }
    std::int64_t code() const { return kind_ == Kind::Error ? kRpcServerError : code_; }
    const std::string& data() const { return data_; }

  private:
    RpcOutcome(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
    std::int64_t code_ = 0;
    std::string data_;
};

/// Positional parameters, each kept as its raw JSON text until a method reads it. A parameter
/// of the wrong JSON type reads as absent (empty text, false, nullopt).
class RpcParams {
  public:
    RpcParams() = default;
    explicit RpcParams(std::span<const std::string_view> raw) : raw_(raw) {}

    std::size_t size() const { return raw_.size(); }
    bool empty() const { return raw_.empty(); }
    /// Raw JSON of parameter i; empty when there is no such parameter.
    std::string_view raw(std::size_t i) const { return i < raw_.size() ? raw_[i] : ""; }
    bool isNull(std::size_t i) const { return raw(i) == "null"; }
    bool isString(std::size_t i) const { return !raw(i).empty() && raw(i).front() == '"'; }
    bool isObject(std::size_t i) const { return !raw(i).empty() && raw(i).front() == '{'; }
    bool isArray(std::size_t i) const { return !raw(i).empty() && raw(i).front() == '['; }
    /// The decoded string, or nullopt when parameter i is not a JSON string.
    std::optional<std::string> string(std::size_t i) const;
    /// The decoded string, or empty text.
    std::string text(std::size_t i) const { return string(i).value_or(std::string()); }
    /// true only for a JSON true.
    bool boolean(std::size_t i) const { return raw(i) == "true"; }
    /// A JSON number that is an integer in range (no fraction, no exponent), else nullopt.
    std::optional<std::int64_t> int64(std::size_t i) const;
    /// Parameter i parsed with Boost.JSON (include <boost/json/value.hpp> to use it); null when
    /// absent.
    boost::json::value json(std::size_t i) const;

  private:
    std::span<const std::string_view> raw_;
};

/// A connection that carries notifications (a WebSocket): what eth_subscribe and
/// eth_unsubscribe act on. Its methods may be called from any thread.
class RpcNotifier {
  public:
    virtual ~RpcNotifier() = default;
    virtual RpcOutcome subscribe(const RpcParams& params) = 0;
    virtual RpcOutcome unsubscribe(const RpcParams& params) = 0;
};

/// Per-request context every method sees (`dispatchMethod` is built per HTTP request).
struct RpcCallContext {
    CancelToken cancel;                     // the HTTP request's cancellation
    std::int64_t logsMaxRange = kRpcDefaultLogsMaxRange;  // ORVEX_RPC_LOGS_MAX_RANGE
    std::int64_t finalityLogSampleN = 0;    // ORVEX_FINALITY_LOG_SAMPLE_N
    const HttpRequest* http = nullptr;      // the HTTP request (headers), when there is one
    RpcNotifier* notifier = nullptr;        // the WebSocket the request came on, if any
};

using RpcMethod = std::function<RpcOutcome(const RpcParams& params, RpcCallContext& ctx)>;

struct RpcMethodOptions {
    bool blocking = false;  // may wait: runs on the blocking pool, never on an I/O thread
    /// With `blocking`: the pool it waits on. A request naming methods of several pools runs
    /// on the heaviest (Heavy, then Upstream, then Blocking).
    WorkPool pool = WorkPool::Blocking;
};

/// The method table. Filled before serving, then read concurrently without locks.
class RpcDispatcher {
  public:
    /// Adds or replaces the method `name` (matched exactly, case-sensitive).
    void add(std::string name, RpcMethod method, RpcMethodOptions options = {});
    bool has(std::string_view name) const { return find(name) != nullptr; }
    std::size_t size() const { return methods_.size(); }

    struct Entry {
        RpcMethod method;
        RpcMethodOptions options;
    };
    const Entry* find(std::string_view name) const;

    /// Runs one request: -32601 for an unknown name, otherwise the method's outcome through
    /// `buildResponse`. `id` is the raw JSON of the request's id.
    RpcResponse dispatchMethod(std::string_view method, const RpcParams& params,
                               std::string_view id, RpcCallContext& ctx) const;
    /// The same, written straight into `w` (the hot path of /rpc).
    void dispatchInto(JsonWriter& w, std::string_view method, const RpcParams& params,
                      std::string_view id, RpcCallContext& ctx) const;

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> methods_;
};

/// `buildResponse`: an error outcome becomes {code -32000, its text}; a value becomes the
/// result (null when empty); an answer keeps its own code, message and data.
RpcResponse buildResponse(std::string_view id, RpcOutcome outcome);

/// Appends one answer, members in declared order; the id is written compact and HTML-safe.
void appendRpcResponse(JsonWriter& w, const RpcResponse& r);

/// `writeRPC`: Content-Type application/json, status 200, the compact JSON of the answer (or
/// the list of answers), no line end.
void writeRPC(HttpResponse& resp, const RpcResponse& r);
void writeRPC(HttpResponse& resp, std::span<const RpcResponse> list);

struct RpcHandlerOptions {
    /// Called by every request that reaches dispatching (after the body checks): the place
    /// where the gateway starts its once-only background tasks (the slash webhook).
    std::function<void()> beforeDispatch;
    /// Copied into every request's call context.
    RpcLimits limits;
};

/// JSON-RPC over a message transport (WebSocket): the answer to one message (a request or a
/// batch), exactly as /rpc would answer the same body; an invalid message answers the parse
/// error. Nullopt, with nothing run, when the message names a blocking method and `mayBlock` is
/// false. `call` is copied into the methods' context; `limits` caps batches and answers.
std::optional<std::string> serveRpcMessage(std::string_view message,
                                           const RpcDispatcher& dispatcher,
                                           const RpcCallContext& call,
                                           const RpcLimits& limits,
                                           bool mayBlock);

/// The answer to one /rpc body past the HTTP checks, on the calling thread (blocking methods
/// too): compact JSON, or empty when the body held notifications only. For tools and fuzzing;
/// the server goes through handleRPC.
std::string serveRpcBody(const RpcDispatcher& dispatcher, std::string_view body,
                         RpcCallContext& ctx);

/// `handleRPC` for one HTTP request.
void handleRPC(HttpContext& ctx, const RpcDispatcher& dispatcher,
               const RpcHandlerOptions& options = {});

/// The /rpc handler and its route options (a POST body above `maxBodyBytes` is refused before
/// it is read; non-POST requests read no body). The dispatcher must outlive the server.
HttpHandler makeRpcHandler(std::shared_ptr<const RpcDispatcher> dispatcher,
                           RpcHandlerOptions options = {});
RouteOptions rpcRouteOptions(std::uint64_t maxBodyBytes = kRpcDefaultMaxBody);

}  // namespace orvex::rpc
