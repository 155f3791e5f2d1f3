// The debug_trace* methods: recorded transactions, whole blocks and calls re-executed under the
// struct logger, the call tracer or the prestate tracer, answered in the JSON forms Ethereum
// tools parse. Served only when the gateway's settings enable the debug namespace.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "orvex/app/app.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/json_writer.hpp"
#include "orvex/common/uint256.hpp"
#include "orvex/crypto/eip55.hpp"
#include "orvex/exec/tracers.hpp"
#include "orvex/rpc/call_object.hpp"
#include "orvex/rpc/debug_methods.hpp"
#include "orvex/rpc/eth_json.hpp"
#include "orvex/rpc/eth_params.hpp"
#include "orvex/rpc/state_override.hpp"

namespace orvex::rpc {

namespace {

/// Time a trace gets when the request names none, and the most it may ask for.
constexpr std::chrono::milliseconds kDefaultTraceTimeout{5'000};
constexpr std::chrono::milliseconds kMaxTraceTimeout{60'000};

enum class TracerKind : std::uint8_t { Struct, Call, Prestate };

// Parsed once per request by parseTraceOptions. All three tracer configs are filled whatever kind
// is chosen; TraceSession reads only the one matching kind.
struct TraceOptions {
    TracerKind kind = TracerKind::Struct;
    exec::StructLoggerConfig structConfig;
    exec::CallTracerConfig callConfig;
    exec::PrestateTracerConfig prestateConfig;
    std::chrono::milliseconds timeout = kDefaultTraceTimeout;
    /// debug_traceCall only: accounts changed before the call runs, as eth_call takes them.
    exec::StateOverrides stateOverrides;
};

// True only for a member that is present and the JSON boolean true; a string "true", a number or
// null all read as false.
bool memberBool(const boost::json::object& o, std::string_view key) {
    const auto* m = o.if_contains(key);
    return m != nullptr && m->is_bool() && m->get_bool();
}

}  // namespace

// Each pass reads one number (whole digits, then an optional fraction) and takes the run of
// non-digit, non-dot characters after it as its unit. It adds number times the unit's nanoseconds
// to total, then drops what it read. Example: "1m30s" reads 1 with "m" (60e9) then 30 with "s"
// (30e9), for 9e10 ns; "1.5s" gives 1.5e9. A missing or unknown unit gives nullopt.
std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view s) {
    // Go's duration text ("5s", "1m30s", "250ms", "1.5s"): numbers with units, summed.
    if (s.empty())
        return std::nullopt;
    double total = 0;
    while (!s.empty()) {
        std::size_t i = 0;
        double whole = 0;
        bool digits = false;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            whole = whole * 10 + (s[i] - '0');
            digits = true;
            ++i;
        }
        if (i < s.size() && s[i] == '.') {
            ++i;
            double scale = 0.1;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                whole += (s[i] - '0') * scale;
                scale /= 10;
                digits = true;
                ++i;
            }
        }
        // A unit with no number before it is refused here, as in "s", or "-5s", since a sign is
        // not a digit.
        if (!digits)
            return std::nullopt;
        std::size_t j = i;
        while (j < s.size() && !(s[j] >= '0' && s[j] <= '9') && s[j] != '.')
            ++j;
        const std::string_view unit = s.substr(i, j - i);
        double ns = 0;
        if (unit == "ns")
            ns = 1;
        else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs")
            ns = 1e3;
        else if (unit == "ms")
            ns = 1e6;
        else if (unit == "s")
            ns = 1e9;
        else if (unit == "m")
            ns = 60e9;
        else if (unit == "h")
            ns = 3600e9;
        else
            return std::nullopt;
        total += whole * ns;
        // A running total above 1e18 ns is refused, which keeps the final llround result within
        // int64.
        if (total > 1e18)
            return std::nullopt;
        s.remove_prefix(j);
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(total)));
}

namespace {

/// The tracer options object (parameter i): absent or null gives the struct logger's defaults.
std::expected<TraceOptions, std::string> parseTraceOptions(const RpcParams& p, std::size_t i) {
    TraceOptions opt;
    // A missing parameter and an explicit null both give the defaults: struct logger,
    // kDefaultTraceTimeout, no overrides.
    if (p.raw(i).empty() || p.isNull(i))
        return opt;
    if (!p.isObject(i))
        return std::unexpected("tracer options must be an object");
    const boost::json::value v = p.json(i);
    const auto* o = v.if_object();
    if (o == nullptr)
        return std::unexpected("tracer options must be an object");
    // An absent, null or empty tracer name keeps the struct logger; any name other than the two
    // known ones is refused.
    if (const auto* t = o->if_contains("tracer"); t != nullptr && !t->is_null()) {
        if (!t->is_string())
            return std::unexpected("tracer must be a string");
        const std::string_view name = t->get_string();
        if (name == "callTracer")
            opt.kind = TracerKind::Call;
        else if (name == "prestateTracer")
            opt.kind = TracerKind::Prestate;
        else if (!name.empty())
            return std::unexpected("tracer not found: " + std::string(name));
    }
    if (const auto* t = o->if_contains("timeout"); t != nullptr && !t->is_null()) {
        const auto d = t->is_string() ? parseGoDuration(t->get_string()) : std::nullopt;
        if (!d)
            return std::unexpected("invalid timeout");
        // The duration is truncated to whole milliseconds and capped at kMaxTraceTimeout: "90s"
        // gives 60000 ms and "1500us" gives 1 ms.
        opt.timeout = std::min<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(*d), kMaxTraceTimeout);
    }
    // The struct logger's switches are read from the top level. The call and prestate switches are
    // read only from a tracerConfig object; a non-object tracerConfig leaves them false.
    opt.structConfig.disableStack = memberBool(*o, "disableStack");
    opt.structConfig.disableStorage = memberBool(*o, "disableStorage");
    opt.structConfig.enableMemory = memberBool(*o, "enableMemory");
    if (const auto* c = o->if_contains("tracerConfig"); c != nullptr && c->is_object()) {
        const auto& cfg = c->get_object();
        opt.callConfig.onlyTopCall = memberBool(cfg, "onlyTopCall");
        opt.callConfig.withLog = memberBool(cfg, "withLog");
        opt.prestateConfig.diffMode = memberBool(cfg, "diffMode");
    }
    // Overrides are read for every method that takes this object, by re-serialising the member and
    // handing the text to parseStateOverrides. Its error text is kept after a prefix.
    if (const auto* o2 = o->if_contains("stateOverrides"); o2 != nullptr) {
        auto overrides = parseStateOverrides(boost::json::serialize(*o2));
        if (!overrides)
            return std::unexpected("stateOverrides: " + overrides.error());
        opt.stateOverrides = std::move(*overrides);
    }
    return opt;
}

/// The tracers of one request, which share its deadline and its output budget.
class TraceSession {
public:
    // The deadline is fixed when the session is built, so every tracer of a block shares one
    // time-out instead of each getting its own.
    TraceSession(const TraceOptions& opt, const TraceBounds& bounds)
        : opt_(opt),
          bounds_(bounds),
          deadline_(std::chrono::steady_clock::now() + opt.timeout) {}

    /// A tracer for the next transaction, given the output spent so far.
    exec::TxTracer& next(std::size_t spentBytes) {
        exec::TraceLimits limits;
        limits.deadline = deadline_;
        limits.maxSteps = bounds_.maxSteps;
        // The byte budget left is the bound minus what earlier tracers wrote, and never below 1.
        // With maxBytes 1000 and 400 spent it gets 600; with 1000 or more spent it gets 1.
        limits.maxBytes = bounds_.maxBytes > spentBytes ? bounds_.maxBytes - spentBytes : 1;
        switch (opt_.kind) {
            case TracerKind::Call:
                tracers_.push_back(std::make_unique<exec::CallTracer>(limits, opt_.callConfig));
                break;
            case TracerKind::Prestate:
                tracers_.push_back(
                    std::make_unique<exec::PrestateTracer>(limits, opt_.prestateConfig));
                break;
            case TracerKind::Struct:
                tracers_.push_back(
                    std::make_unique<exec::StructLogger>(limits, opt_.structConfig));
                break;
        }
        // Tracers are held by unique_ptr, so the reference returned here stays valid when later
        // pushes grow the vector.
        return *tracers_.back();
    }
    // Callers here only ask for the last tracer, after checking that one exists.
    exec::TxTracer& at(std::size_t i) { return *tracers_[i]; }
    std::size_t size() const { return tracers_.size(); }

private:
    TraceOptions opt_;
    TraceBounds bounds_;
    std::chrono::steady_clock::time_point deadline_;
    std::vector<std::unique_ptr<exec::TxTracer>> tracers_;
};

/// One tracer's answer, or the reason it stopped.
RpcOutcome tracerAnswer(exec::TxTracer& t) {
    // A tracer that stopped on a limit answers with its stop reason as an error, whatever partial
    // result it holds.
    if (t.stopReason())
        return RpcOutcome::error(*t.stopReason());
    return RpcOutcome::json(t.result());
}

// Parameter 0 is the transaction hash, read with the block-hash parser, and parameter 1 is the
// options. One tracer with the full byte budget records the re-execution run by
// RPC_TraceTransaction.
RpcOutcome traceTransaction(app::OrvexApp& a, const TraceBounds& bounds, const RpcParams& p) {
    if (p.empty())
        return RpcOutcome::error("missing param");
    const auto hash = parseBlockHash(p.string(0));
    if (!hash)
        return invalidArgument(0, "transaction hash");
    auto opt = parseTraceOptions(p, 1);
    if (!opt)
        return invalidArgument(1, opt.error());
    TraceSession session(*opt, bounds);
    exec::TxTracer& tracer = session.next(0);
    if (auto st = a.RPC_TraceTransaction(*hash, tracer); !st)
        return RpcOutcome::error(st.error());
    return tracerAnswer(tracer);
}

// Parameter 0 is a block hash when byHash, otherwise a block reference read by blockParam. Each
// transaction gets its own tracer from one session, and the answer pairs results with hashes by
// position.
RpcOutcome traceBlock(app::OrvexApp& a, const TraceBounds& bounds, const RpcParams& p,
                      bool byHash) {
    if (p.empty())
        return RpcOutcome::error("missing param");
    app::BlockRef at;
    if (byHash) {
        const auto hash = parseBlockHash(p.string(0));
        if (!hash)
            return invalidArgument(0, "block hash");
        at.kind = app::BlockRef::Kind::Hash;
        at.hash = *hash;
    } else {
        auto ref = blockParam(p, 0);
        if (!ref)
            return ref.error();
        at = *ref;
    }
    auto opt = parseTraceOptions(p, 1);
    if (!opt)
        return invalidArgument(1, opt.error());
    TraceSession session(*opt, bounds);
    std::vector<std::string> results;
    std::size_t spent = 0;
    std::optional<std::string> stopped;
    // The callback ignores its index and hash. results[i] lines up with hash i only because each
    // call pushes exactly one answer for the transaction before it.
    auto hashes = a.RPC_TraceBlock(at, [&](std::size_t, const Hash&) -> exec::TxTracer* {
        // Each transaction's answer is taken as soon as the next one starts, so the budget
        // counts what is already written.
        if (session.size() != 0) {
            exec::TxTracer& prev = session.at(session.size() - 1);
            if (prev.stopReason())
                stopped = prev.stopReason();
            // After a stop, every later answer is pushed as an empty string, only to keep results
            // aligned with the hashes. A later stopped tracer replaces the recorded reason.
            results.push_back(stopped ? std::string() : prev.result());
            spent += results.back().size();
        }
        return &session.next(spent);
    });
    if (!hashes)
        return RpcOutcome::error(hashes.error());
    // No callback follows the last transaction, so its answer is collected here.
    if (session.size() != 0) {
        exec::TxTracer& last = session.at(session.size() - 1);
        if (last.stopReason())
            stopped = last.stopReason();
        results.push_back(stopped ? std::string() : last.result());
    }
    // Any stop in any transaction fails the whole block with the latest recorded reason; no
    // partial array is returned.
    if (stopped)
        return RpcOutcome::error(*stopped);
    // Example: two transactions give [{"txHash":"0x..","result":{..}},{..}], and an empty block
    // gives [].
    std::string out = "[";
    for (std::size_t i = 0; i < hashes->size(); ++i) {
        if (i != 0)
            out += ',';
        out += "{\"txHash\":\"";
        out += hexData((*hashes)[i].view());
        out += "\",\"result\":";
        out += results[i];
        out += '}';
    }
    out += ']';
    return RpcOutcome::json(std::move(out));
}

/// The call object of debug_traceCall and eth_createAccessList (parameter 0).
std::expected<exec::TracedCall, RpcOutcome> parseCallObject(const RpcParams& p) {
    if (p.empty())
        return std::unexpected(RpcOutcome::error("missing param"));
    auto c = decodeCallArg(p, 0);
    if (!c)
        return std::unexpected(c.error());
    exec::TracedCall call;
    call.from = c->from;
    call.to = c->to;
    call.data = std::move(c->data);
    call.gas = std::min(c->gas.value_or(app::kDefaultCallGas), kMaxCallGas);
    if (c->value) {
        if (*c->value < 0 || !fitsUint256(*c->value))
            return std::unexpected(invalidArgument(0, "value: number > 256 bits"));
        call.value = toUint256(*c->value);
    }
    call.accessList = std::move(c->accessList);
    return call;
}

// Parameters are the call object, the block (via blockParam) and the tracer options. Only this
// method passes the parsed stateOverrides on to execution.
RpcOutcome traceCall(app::OrvexApp& a, const TraceBounds& bounds, const RpcParams& p) {
    auto parsed = parseCallObject(p);
    if (!parsed)
        return parsed.error();
    const exec::TracedCall& call = *parsed;
    const auto at = blockParam(p, 1);
    if (!at)
        return at.error();
    auto opt = parseTraceOptions(p, 2);
    if (!opt)
        return invalidArgument(2, opt.error());
    TraceSession session(*opt, bounds);
    exec::TxTracer& tracer = session.next(0);
    if (auto st = a.RPC_TraceCall(call, *at, tracer, &opt->stateOverrides); !st)
        return RpcOutcome::error(st.error());
    return tracerAnswer(tracer);
}

// Answers {accessList:[{address, storageKeys}], error, gasUsed}, with addresses in checksum case
// and keys as hex. The error member is written only when the run reported one.
RpcOutcome createAccessList(app::OrvexApp& a, const RpcParams& p) {
    auto call = parseCallObject(p);
    if (!call)
        return call.error();
    const auto at = blockParam(p, 1);
    if (!at)
        return at.error();
    auto r = a.RPC_CreateAccessList(*call, *at);
    if (!r)
        return RpcOutcome::error(r.error());
    JsonWriter w;
    w.beginObject();
    w.key("accessList").beginArray();
    for (const auto& t : r->accessList) {
        w.beginObject();
        w.string("address", crypto::toChecksumHex(t.address));
        w.key("storageKeys").beginArray();
        for (const auto& k : t.storageKeys)
            w.hexBytes(k.view());
        w.endArray();
        w.endObject();
    }
    w.endArray();
    if (!r->error.empty())
        w.string("error", r->error);
    w.quantity("gasUsed", r->gasUsed);
    w.endObject();
    return RpcOutcome::json(w.take());
}

}  // namespace

// Handlers capture a raw pointer to g.app, so the gateway must outlive the dispatcher's handlers.
// eth_createAccessList is added before the debugNamespace check; the debug_trace* methods are
// added only when it is set.
void registerDebugMethods(RpcDispatcher& d, Gateway& g) {
    app::OrvexApp* a = &g.app;
    // Access-list generation runs the call like eth_call does: served whatever the settings.
    d.add(
        "eth_createAccessList",
        [a](const RpcParams& p, RpcCallContext&) { return createAccessList(*a, p); },
        RpcMethodOptions{.blocking = true});
    if (!g.options.debugNamespace)
        return;
    // The bounds are copied into each handler at registration, so later changes to g.options do
    // not reach registered methods.
    const TraceBounds bounds{g.options.traceMaxSteps, g.options.traceMaxBytes};
    // Re-execution holds no lock but takes up to the time-out: the blocking pool.
    const RpcMethodOptions blocking{.blocking = true};
    d.add(
        "debug_traceTransaction",
        [a, bounds](const RpcParams& p, RpcCallContext&) {
            return traceTransaction(*a, bounds, p);
        },
        blocking);
    d.add(
        "debug_traceBlockByNumber",
        [a, bounds](const RpcParams& p, RpcCallContext&) {
            return traceBlock(*a, bounds, p, false);
        },
        blocking);
    d.add(
        "debug_traceBlockByHash",
        [a, bounds](const RpcParams& p, RpcCallContext&) {
            return traceBlock(*a, bounds, p, true);
        },
        blocking);
    d.add(
        "debug_traceCall",
        [a, bounds](const RpcParams& p, RpcCallContext&) { return traceCall(*a, bounds, p); },
        blocking);
}

}  // namespace orvex::rpc
