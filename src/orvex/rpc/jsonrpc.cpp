#include "orvex/rpc/jsonrpc.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "orvex/rpc/json_scan.hpp"

namespace orvex::rpc {

namespace {

constexpr std::string_view kParseError =
    R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"},"id":null})";
constexpr std::string_view kInvalidRequest =
    R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"invalid request"},"id":null})";
constexpr std::string_view kBatchTooLarge =
    R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"batch too large"},"id":null})";
RpcOutcome tooLarge() {
    return RpcOutcome::answer({kRpcResponseTooLarge, "response too large", {}});
}
/// Scratch buffers that grew past this for one large answer are given back afterwards, so that
/// each I/O and worker thread does not keep its largest answer ever for the life of the process.
constexpr std::size_t kScratchKeepBytes = 1 << 20;

bool keyIs(std::string_view key, std::string_view want) {
    if (key.size() != want.size())
        return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != want[i])
            return false;
    }
    return true;
}

/// One request as found in the body: views into it, decoded only where escapes force a copy.
struct RawRequest {
    enum class Status : std::uint8_t {
        Ok,
        Invalid,       // not a request object: answered -32600
        NamedParams,   // "params" is an object: the methods take positional parameters only
    };
    Status status = Status::Ok;
    std::string_view method;
    std::string methodStore;   // the decoded name when it held escapes
    std::size_t paramsBegin = 0;  // range in the shared parameter list
    std::size_t paramsEnd = 0;
    std::string_view id = "null";
    bool hasId = false;  // without an "id" member the request is a notification: no answer
};

bool isJsonIdValue(std::string_view val) {
    const char t = val.front();
    return t == '"' || t == 'n' || t == '-' || (t >= '0' && t <= '9');
}

/// Decodes the value at `pos` as one JSON-RPC 2.0 request: an object whose "jsonrpc" (when
/// given) is "2.0", whose "method" is a string, whose "params" (when given) is an array, an
/// object or null, and whose "id" (when given) is a string, a number or null. Member names
/// match without regard to ASCII case, the last of repeated members wins, other members are
/// ignored. The body is valid JSON.
void decodeRequest(std::string_view body, std::size_t pos, RawRequest& out,
                   std::vector<std::string_view>& params) {
    using Status = RawRequest::Status;
    out = RawRequest{};
    out.paramsBegin = out.paramsEnd = params.size();
    if (body[pos] != '{') {
        out.status = Status::Invalid;
        return;
    }
    std::size_t i = skipJsonSpace(body, pos + 1);
    std::string keyStore;
    bool versionOk = true;
    bool haveMethod = false;
    bool paramsOk = true;
    bool namedParams = false;
    bool idOk = true;
    std::string_view id;
    while (body[i] != '}') {
        const std::size_t keyEnd = skipJsonValue(body, i);
        std::string_view key = body.substr(i + 1, keyEnd - i - 2);
        if (key.find('\\') != std::string_view::npos) {
            keyStore = decodeJsonString(body.substr(i, keyEnd - i));
            key = keyStore;
        }
        i = skipJsonSpace(body, keyEnd);
        i = skipJsonSpace(body, i + 1);  // past ':'
        const std::size_t valEnd = skipJsonValue(body, i);
        const std::string_view val = body.substr(i, valEnd - i);
        const char t = val.front();
        if (keyIs(key, "jsonrpc")) {
            versionOk = val == "\"2.0\"" || (t == '"' && decodeJsonString(val) == "2.0");
        } else if (keyIs(key, "method")) {
            haveMethod = t == '"';
            if (haveMethod) {
                const auto inner = val.substr(1, val.size() - 2);
                if (inner.find('\\') == std::string_view::npos) {
                    out.method = inner;
                } else {
                    out.methodStore = decodeJsonString(val);
                    out.method = out.methodStore;
                }
            }
        } else if (keyIs(key, "params")) {
            // The last "params" wins: drop what an earlier one added.
            params.resize(out.paramsBegin);
            paramsOk = t == '[' || t == '{' || t == 'n';
            namedParams = t == '{';
            if (t == '[') {
                std::size_t k = skipJsonSpace(val, 1);
                if (val[k] != ']') {
                    for (;;) {
                        const std::size_t e = skipJsonValue(val, k);
                        params.push_back(val.substr(k, e - k));
                        k = skipJsonSpace(val, e);
                        if (val[k] == ']')
                            break;
                        k = skipJsonSpace(val, k + 1);
                    }
                }
            }
            out.paramsEnd = params.size();
        } else if (keyIs(key, "id")) {
            id = val;
            idOk = isJsonIdValue(val);
        }
        i = skipJsonSpace(body, valEnd);
        if (body[i] == '}')
            break;
        i = skipJsonSpace(body, i + 1);  // past ','
    }
    // An id that is not one is never echoed; an invalid request is always answered.
    out.hasId = !id.empty();
    if (out.hasId && idOk)
        out.id = id;
    if (!versionOk || !haveMethod || !paramsOk || !idOk)
        out.status = Status::Invalid;
    else if (namedParams)
        out.status = Status::NamedParams;
}

/// Scratch space of one I/O thread, kept warm between requests.
struct Scratch {
    JsonWriter writer;
    std::vector<RawRequest> requests;
    std::vector<std::string_view> params;
    std::string id;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

void appendId(JsonWriter& w, std::string_view rawId, std::string& store) {
    // Already compact and free of characters that need escaping: copy as it is.
    bool plain = true;
    for (const char c : rawId) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '<' || c == '>' || c == '&' ||
            c == '\xE2') {
            plain = false;
            break;
        }
    }
    if (plain) {
        w.raw("id", rawId);
        return;
    }
    store.clear();
    appendCompactJson(store, rawId);
    w.raw("id", store);
}

void writeAnswer(JsonWriter& w, std::string_view id, const RpcOutcome& o) {
    w.beginObject().string("jsonrpc", "2.0");
    if (o.kind() == RpcOutcome::Kind::Value) {
        w.raw("result", o.text().empty() ? std::string_view("null") : std::string_view(o.text()));
    } else {
        w.key("error").beginObject().int64("code", o.code()).string("message", o.text());
        if (!o.data().empty())
            w.string("data", o.data());
        w.endObject();
    }
    std::string idStore;
    appendId(w, id, idStore);
    w.endObject();
}

/// The pool a request must run on, or nullopt when none of its methods may wait.
std::optional<WorkPool> offloadPool(const RpcDispatcher& d, std::span<const RawRequest> reqs) {
    const auto rank = [](WorkPool p) {
        return p == WorkPool::Heavy ? 2 : p == WorkPool::Upstream ? 1 : 0;
    };
    std::optional<WorkPool> pool;
    for (const auto& r : reqs) {
        const auto* e = d.find(r.method);
        if (e != nullptr && e->options.blocking && (!pool || rank(e->options.pool) > rank(*pool)))
            pool = e->options.pool;
    }
    return pool;
}

void setJsonBody(HttpResponse& resp, std::string_view json) {
    resp.status = 200;
    resp.setHeader("Content-Type", "application/json");
    resp.body.assign(json);
}

/// Steps 5 and 6 of the handler on a body already known to be valid JSON, answered into
/// `resp`. Returns false when the request names a blocking method and `mayBlock` is false
/// (nothing written then; `pool` says where to run it).
bool answerBody(std::string_view rawBody, const RpcDispatcher& d, RpcCallContext& call,
                const RpcLimits& limits, bool mayBlock, HttpResponse& resp,
                WorkPool* pool = nullptr) {
    auto& sc = scratch();
    const std::string_view body = trimJsonSpace(rawBody);
    sc.requests.clear();
    sc.params.clear();
    const bool batch = body.front() == '[';
    if (batch) {
        std::size_t i = skipJsonSpace(body, 1);
        if (body[i] == ']') {
            setJsonBody(resp, kInvalidRequest);
            return true;
        }
        for (;;) {
            if (sc.requests.size() == limits.batchMax) {
                setJsonBody(resp, kBatchTooLarge);
                return true;
            }
            sc.requests.emplace_back();
            decodeRequest(body, i, sc.requests.back(), sc.params);
            i = skipJsonSpace(body, skipJsonValue(body, i));
            if (body[i] == ']')
                break;
            i = skipJsonSpace(body, i + 1);
        }
    } else {
        sc.requests.emplace_back();
        decodeRequest(body, 0, sc.requests.back(), sc.params);
    }
    // A decoded name lives in its request, which moved each time the list grew: point the
    // views at the stores now that the list is complete.
    for (auto& r : sc.requests)
        if (!r.methodStore.empty())
            r.method = r.methodStore;
    if (!mayBlock) {
        if (const auto p = offloadPool(d, sc.requests)) {
            if (pool != nullptr)
                *pool = *p;
            return false;
        }
    }

    // The parameter views stay valid: `params` is not touched again while dispatching (a
    // method that itself serves a nested request on this thread would use its own scratch).
    std::vector<RawRequest> requests;
    std::vector<std::string_view> params;
    requests.swap(sc.requests);
    params.swap(sc.params);
    JsonWriter w;
    std::swap(w, sc.writer);
    w.clear();
    if (batch)
        w.beginArray();
    std::size_t answers = 0;
    for (const auto& r : requests) {
        // A client that has gone gets no answer: the rest of its batch (each element may run
        // the EVM) is not worth running.
        if (call.cancel.cancelled())
            break;
        using Status = RawRequest::Status;
        if (r.status == Status::Invalid) {
            writeAnswer(w, r.id, RpcOutcome::answer({kRpcInvalidRequest, "invalid request", {}}));
            ++answers;
            continue;
        }
        if (r.status == Status::NamedParams && d.has(r.method)) {
            if (r.hasId) {
                writeAnswer(w, r.id,
                            RpcOutcome::answer({kRpcInvalidParams,
                                                "invalid params: parameters must be a list", {}}));
                ++answers;
            }
            continue;
        }
        const RpcParams p(std::span<const std::string_view>(params).subspan(
            r.paramsBegin, r.paramsEnd - r.paramsBegin));
        if (w.str().size() > limits.maxAnswerBytes) {
            // Past the cap the answer only grows: the element that crossed it stays, the rest
            // are answered without running.
            if (r.hasId) {
                writeAnswer(w, r.id, tooLarge());
                ++answers;
            }
            continue;
        }
        if (!r.hasId) {
            // A notification runs (a transaction sent so still goes out) but is not answered.
            (void)d.dispatchMethod(r.method, p, r.id, call);
            continue;
        }
        d.dispatchInto(w, r.method, p, r.id, call);
        ++answers;
    }
    if (batch) {
        w.endArray();
    } else if (answers != 0 && w.str().size() > limits.maxAnswerBytes) {
        w.clear();
        writeAnswer(w, requests.front().id, tooLarge());
    }
    // Hand the warmed buffers back, unless this answer made them large: that one goes out
    // without a copy and is freed with the response.
    if (answers == 0) {
        // Only notifications: nothing to answer, not even an empty list.
        resp.status = 200;
        resp.body.clear();
        if (w.str().capacity() <= kScratchKeepBytes)
            std::swap(w, sc.writer);
    } else if (w.str().capacity() <= kScratchKeepBytes) {
        setJsonBody(resp, w.str());
        std::swap(w, sc.writer);
    } else {
        setJsonBody(resp, {});
        resp.body = w.take();
    }
    if (requests.capacity() * sizeof(RawRequest) <= kScratchKeepBytes)
        requests.swap(sc.requests);
    if (params.capacity() * sizeof(std::string_view) <= kScratchKeepBytes)
        params.swap(sc.params);
    return true;
}

bool serveBody(HttpContext& ctx, const RpcDispatcher& d, const RpcLimits& limits, bool mayBlock,
               WorkPool* pool = nullptr) {
    RpcCallContext call;
    call.cancel = ctx.cancelToken();
    call.http = &ctx.request();
    call.logsMaxRange = limits.logsMaxRange;
    call.finalityLogSampleN = limits.finalityLogSampleN;
    return answerBody(ctx.request().body, d, call, limits, mayBlock, ctx.response(), pool);
}

}  // namespace

std::optional<std::string> serveRpcMessage(std::string_view message,
                                           const RpcDispatcher& dispatcher,
                                           const RpcCallContext& call,
                                           const RpcLimits& limits,
                                           bool mayBlock) {
    if (!isValidJson(message))
        return std::string(kParseError);
    RpcCallContext ctx = call;
    HttpResponse resp;
    if (!answerBody(message, dispatcher, ctx, limits, mayBlock, resp))
        return std::nullopt;
    return std::move(resp.body);
}

// ---- parameters --------------------------------------------------------------------------------

std::optional<std::string> RpcParams::string(std::size_t i) const {
    if (!isString(i))
        return std::nullopt;
    return decodeJsonString(raw(i));
}

std::optional<std::int64_t> RpcParams::int64(std::size_t i) const {
    const auto r = raw(i);
    if (r.empty())
        return std::nullopt;
    std::size_t k = r.front() == '-' ? 1 : 0;
    if (k >= r.size())
        return std::nullopt;
    std::uint64_t v = 0;
    for (; k < r.size(); ++k) {
        const char c = r[k];
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (static_cast<std::uint64_t>(INT64_MAX) + 1 - d) / 10)
            return std::nullopt;
        v = v * 10 + d;
    }
    if (r.front() == '-')
        return v == static_cast<std::uint64_t>(INT64_MAX) + 1
                   ? INT64_MIN
                   : -static_cast<std::int64_t>(v);
    if (v > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return static_cast<std::int64_t>(v);
}

boost::json::value RpcParams::json(std::size_t i) const {
    const auto r = raw(i);
    if (r.empty())
        return nullptr;
    boost::system::error_code ec;
    auto v = boost::json::parse(boost::json::string_view(r.data(), r.size()), ec);
    if (ec)
        return nullptr;
    return v;
}

// ---- dispatcher --------------------------------------------------------------------------------

void RpcDispatcher::add(std::string name, RpcMethod method, RpcMethodOptions options) {
    methods_[std::move(name)] = Entry{std::move(method), options};
}

const RpcDispatcher::Entry* RpcDispatcher::find(std::string_view name) const {
    const auto it = methods_.find(name);
    return it == methods_.end() ? nullptr : &it->second;
}

namespace {

RpcOutcome runMethod(const RpcDispatcher::Entry& e, const RpcParams& params, RpcCallContext& ctx) {
    try {
        return e.method(params, ctx);
    } catch (const std::exception& ex) {
        return RpcOutcome::error(std::string("internal error: ") + ex.what());
    } catch (...) {
        return RpcOutcome::error("internal error");
    }
}

}  // namespace

RpcResponse RpcDispatcher::dispatchMethod(std::string_view method, const RpcParams& params,
                                          std::string_view id, RpcCallContext& ctx) const {
    const auto* e = find(method);
    if (e == nullptr)
        return buildResponse(id, RpcOutcome::answer({kRpcMethodNotFound, "method not found", {}}));
    return buildResponse(id, runMethod(*e, params, ctx));
}

void RpcDispatcher::dispatchInto(JsonWriter& w, std::string_view method, const RpcParams& params,
                                 std::string_view id, RpcCallContext& ctx) const {
    const auto* e = find(method);
    if (e == nullptr) {
        writeAnswer(w, id, RpcOutcome::answer({kRpcMethodNotFound, "method not found", {}}));
        return;
    }
    writeAnswer(w, id, runMethod(*e, params, ctx));
}

// ---- answers -----------------------------------------------------------------------------------

RpcResponse buildResponse(std::string_view id, RpcOutcome outcome) {
    RpcResponse r;
    r.id.assign(id.empty() ? std::string_view("null") : id);
    switch (outcome.kind()) {
        case RpcOutcome::Kind::Value:
            r.result = outcome.text().empty() ? std::string("null") : outcome.text();
            break;
        case RpcOutcome::Kind::Error:
        case RpcOutcome::Kind::Answer:
            r.error = RpcError{outcome.code(), outcome.text(), outcome.data()};
            break;
    }
    return r;
}

void appendRpcResponse(JsonWriter& w, const RpcResponse& r) {
    w.beginObject().string("jsonrpc", "2.0");
    if (!r.result.empty())
        w.raw("result", r.result);
    if (r.error) {
        w.key("error").beginObject().int64("code", r.error->code).string("message",
                                                                          r.error->message);
        if (!r.error->data.empty())
            w.string("data", r.error->data);
        w.endObject();
    }
    std::string store;
    appendId(w, r.id.empty() ? std::string_view("null") : std::string_view(r.id), store);
    w.endObject();
}

void writeRPC(HttpResponse& resp, const RpcResponse& r) {
    JsonWriter w;
    appendRpcResponse(w, r);
    setJsonBody(resp, w.str());
}

void writeRPC(HttpResponse& resp, std::span<const RpcResponse> list) {
    JsonWriter w;
    w.beginArray();
    for (const auto& r : list)
        appendRpcResponse(w, r);
    w.endArray();
    setJsonBody(resp, w.str());
}

// ---- the handler -------------------------------------------------------------------------------

std::string serveRpcBody(const RpcDispatcher& dispatcher, std::string_view body,
                         RpcCallContext& ctx) {
    if (!isValidJson(body))
        return std::string(kParseError);
    HttpResponse resp;
    answerBody(body, dispatcher, ctx, RpcLimits{}, true, resp);
    return std::move(resp.body);
}

namespace {

/// Bodies above this are checked and served on the blocking pool rather than an I/O thread.
constexpr std::size_t kInlineBodyBytes = 256 * 1024;

void serveLargeBody(HttpContext& ctx, const RpcDispatcher& d, const RpcHandlerOptions& options) {
    if (!isValidJson(ctx.request().body)) {
        setJsonBody(ctx.response(), kParseError);
        return;
    }
    if (options.beforeDispatch)
        options.beforeDispatch();
    WorkPool pool = WorkPool::Blocking;
    if (serveBody(ctx, d, options.limits, false, &pool))
        return;
    if (pool != WorkPool::Blocking) {
        ctx.offload(
            [&d, limits = options.limits](HttpContext& c) { serveBody(c, d, limits, true); },
            pool);
        return;
    }
    serveBody(ctx, d, options.limits, true);
}

}  // namespace

void handleRPC(HttpContext& ctx, const RpcDispatcher& dispatcher,
               const RpcHandlerOptions& options) {
    auto& resp = ctx.response();
    if (ctx.request().method != "POST") {
        resp.setHeader("Allow", "POST");
        writePlainError(resp, 405, "method_not_allowed");
        return;
    }
    switch (ctx.bodyStatus()) {
        case BodyStatus::Ok:
            break;
        case BodyStatus::TooLarge:
            writePlainError(resp, 413, "request_too_large");
            return;
        case BodyStatus::Failed:
        case BodyStatus::Skipped:
            writePlainError(resp, 400, "bad_request");
            return;
    }
    if (ctx.request().body.size() > kInlineBodyBytes) {
        // Scanning megabytes would hold up every other connection of this I/O thread.
        ctx.offload([&dispatcher, options](HttpContext& c) {
            serveLargeBody(c, dispatcher, options);
        });
        return;
    }
    if (!isValidJson(ctx.request().body)) {
        setJsonBody(resp, kParseError);
        return;
    }
    if (options.beforeDispatch)
        options.beforeDispatch();
    WorkPool pool = WorkPool::Blocking;
    if (!serveBody(ctx, dispatcher, options.limits, false, &pool)) {
        // A method that may wait: leave the I/O thread.
        ctx.offload(
            [&dispatcher, limits = options.limits](HttpContext& c) {
                serveBody(c, dispatcher, limits, true);
            },
            pool);
    }
}

HttpHandler makeRpcHandler(std::shared_ptr<const RpcDispatcher> dispatcher,
                           RpcHandlerOptions options) {
    return [d = std::move(dispatcher), o = std::move(options)](HttpContext& ctx) {
        handleRPC(ctx, *d, o);
    };
}

RouteOptions rpcRouteOptions(std::uint64_t maxBodyBytes) {
    RouteOptions o;
    o.bodyLimit = [maxBodyBytes](const HttpRequest& head) -> std::uint64_t {
        return head.method == "POST" ? maxBodyBytes : 0;
    };
    return o;
}

}  // namespace orvex::rpc
