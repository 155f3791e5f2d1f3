/*
 * Turns environment variables into the gateway's settings structs. Each reader starts from a
 * struct default or a literal default and replaces a value only when the variable parses and
 * passes its bound. Two helpers set the bound rules: positive treats anything below 1 as unset,
 * and ranged sends any out-of-range value to the default through withinRange. readGatewaySettings
 * composes the other readers and reads the gateway log cap before readFilterOptions, so the filter
 * poll cap matches it. checkOutgoingUrls stands apart and parses every outgoing service URL so a
 * bad scheme stops the node at start.
 */
#include "orvex/rpc/settings.hpp"

#include <algorithm>

#include "orvex/app/settings.hpp"
#include "orvex/common/log.hpp"
#include "orvex/common/http_url.hpp"
#include "orvex/common/settings.hpp"

namespace orvex::rpc {

namespace {

/// A count or size setting: below 1 gives the default, above `hi` is refused with the range line.
std::int64_t positive(std::string_view name, std::int64_t def, std::int64_t hi) {
    // With ORVEX_WS_MAX_SUBSCRIPTIONS = "0", n is 0, below 1, so the default 1000 comes back
    // without a range check; "3" passes withinRange unchanged.
    const std::int64_t n = parseEnvInt(name, def);
    return n < 1 ? def : withinRange(name, n, def, 1, hi);
}

/// A setting kept inside [lo, hi]: outside it, the range line and the default.
std::int64_t ranged(std::string_view name, std::int64_t def, std::int64_t lo, std::int64_t hi) {
    return withinRange(name, parseEnvInt(name, def), def, lo, hi);
}

}  // namespace

CometClientSettings CometClientSettings::fromEnv() {
    // The prefixed name wins only when it parses as a decimal and reaches minValid; otherwise the
    // unprefixed name is read with parseEnvInt and the default, so an invalid prefixed value falls
    // back instead of failing.
    const auto pick = [](std::string_view prefixed, std::string_view fallback, std::int64_t def,
                         std::int64_t minValid) {
        const auto v = parseDecimalInt64(getEnv(prefixed));
        if (v && *v >= minValid)
            return *v;
        return parseEnvInt(fallback, def);
    };
    CometClientSettings s;
    s.timeoutMs = pick("ORVEX_COMETBFT_RPC_TIMEOUT_MS", "COMETBFT_RPC_TIMEOUT_MS", 3000, 1);
    // The fallback path has no lower bound, so the max keeps a negative unprefixed value from
    // giving negative retries.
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

std::string cometBFTBaseURL() {
    std::string url = getEnv("COMETBFT_RPC");
    if (url.empty())
        url = "http://127.0.0.1:26657";
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

bool broadcastCommitMode() {
    std::string mode = getEnv("ORVEX_TX_BROADCAST_MODE");
    // A value of only whitespace leaves b at npos and becomes empty. " Commit\t" trims to
    // "Commit", lowercases to "commit" and selects commit mode; anything else, such as "async" or
    // unset, gives sync mode.
    const auto b = mode.find_first_not_of(" \t\n\r\v\f");
    const auto e = mode.find_last_not_of(" \t\n\r\v\f");
    mode = b == std::string::npos ? std::string() : mode.substr(b, e - b + 1);
    // Lowercases ASCII letters only, independent of the locale.
    for (auto& c : mode)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return mode == "commit";
}

std::uint64_t rpcMaxBodyBytes() {
    // The upper bound is 256 MiB; zero or below gives kRpcDefaultMaxBody.
    return static_cast<std::uint64_t>(
        positive("ORVEX_RPC_MAX_BODY_BYTES", kRpcDefaultMaxBody, 256 << 20));
}

RpcLimits readRpcLimits() {
    RpcLimits l;
    l.maxBodyBytes = rpcMaxBodyBytes();
    l.logsMaxRange = positive("ORVEX_RPC_LOGS_MAX_RANGE", kRpcDefaultLogsMaxRange, 1'000'000);
    // No bound is applied: any integer, including 0 or a negative one, passes through.
    l.finalityLogSampleN = parseEnvInt("ORVEX_FINALITY_LOG_SAMPLE_N", 0);
    l.batchMax = static_cast<std::size_t>(ranged(
        "ORVEX_RPC_BATCH_MAX", static_cast<std::int64_t>(kRpcDefaultBatchMax), 1, 100'000));
    // The floor is 1024, so a value such as "10" is out of range and gets the default.
    l.maxAnswerBytes = static_cast<std::uint64_t>(
        ranged("ORVEX_RPC_MAX_ANSWER_BYTES", static_cast<std::int64_t>(kRpcDefaultMaxAnswerBytes),
               1024, std::int64_t{1} << 32));
    return l;
}

WsOptions readWsOptions() {
    WsOptions o;
    o.maxMessageBytes = static_cast<std::uint64_t>(
        positive("ORVEX_WS_MAX_MSG_BYTES", static_cast<std::int64_t>(o.maxMessageBytes),
                 256 << 20));
    // Defaults come from the freshly built WsOptions, so unset or below-1 values keep the struct's
    // own defaults.
    o.writeTimeout = std::chrono::milliseconds(
        positive("ORVEX_WS_WRITE_TIMEOUT_MS", o.writeTimeout.count(), 600'000));
    o.maxConnections = static_cast<std::size_t>(positive(
        "ORVEX_WS_MAX_CONNECTIONS", static_cast<std::int64_t>(o.maxConnections), 1'000'000));
    o.maxSubscriptions = static_cast<std::size_t>(positive(
        "ORVEX_WS_MAX_SUBSCRIPTIONS", static_cast<std::int64_t>(o.maxSubscriptions), 1'000'000));
    o.maxQueueBytes = static_cast<std::uint64_t>(positive(
        "ORVEX_WS_MAX_QUEUE_BYTES", static_cast<std::int64_t>(o.maxQueueBytes), 1LL << 32));
    return o;
}

FilterOptions readFilterOptions(std::int64_t logsMax) {
    FilterOptions o;
    o.maxFilters = static_cast<std::size_t>(
        positive("ORVEX_RPC_MAX_FILTERS", static_cast<std::int64_t>(o.maxFilters), 10'000'000));
    // The cap is taken from the caller rather than read again, so filters and the gateway share
    // one value.
    o.logsMax = logsMax;
    return o;
}

DisputeSettings readDisputeSettings() {
    DisputeSettings d;
    d.token = getEnv("ORVEX_DISPUTE_TOKEN");
    d.signer = getEnv("ORVEX_DISPUTE_SIGNER");
    if (!d.signer.empty() && !app::parseHexAddressStrict(d.signer))
        logf("[dispute] ORVEX_DISPUTE_SIGNER %q is not an address: signed callbacks are refused",
             d.signer);
    d.adminToken = getEnv("ORVEX_ADMIN_TOKEN");
    if (std::string f = getEnv("ORVEX_DISPUTE_NONCES"); !f.empty())
        d.nonceFile = std::move(f);
    d.nonceTtlSec = parseEnvInt("ORVEX_DISPUTE_NONCE_TTL_SEC", 86400);
    d.webhook = getEnv("ORVEX_SLASH_WEBHOOK");
    d.webhookToken = getEnv("ORVEX_SLASH_WEBHOOK_TOKEN");
    d.webhookIntervalSec = parseEnvInt("ORVEX_SLASH_WEBHOOK_INTERVAL_SEC", 10);
    // A zero or negative interval becomes 5 before the range check; 5 lies in [1, 86400], so it
    // stays 5 rather than the 10 passed to withinRange.
    if (d.webhookIntervalSec <= 0)
        d.webhookIntervalSec = 5;
    d.webhookIntervalSec =
        withinRange("ORVEX_SLASH_WEBHOOK_INTERVAL_SEC", d.webhookIntervalSec, 10, 1, 86400);
    d.webhookTimeoutMs = positive("ORVEX_SLASH_WEBHOOK_TIMEOUT_MS", 5000, 600'000);
    return d;
}

HttpServerOptions readHttpServerOptions(std::uint64_t openFileLimit) {
    HttpServerOptions o;
    o.maxConnections = static_cast<std::size_t>(ranged(
        "ORVEX_RPC_MAX_CONNECTIONS", static_cast<std::int64_t>(o.maxConnections), 1, 1'000'000));
    // Half the descriptor limit, but never below 64. With openFileLimit 1024, room is 512 and the
    // default 10000 connections drop to 512; with a limit of 100, room is 64.
    const std::uint64_t room = std::max<std::uint64_t>(openFileLimit / 2, 64);
    o.maxConnections = static_cast<std::size_t>(std::min<std::uint64_t>(o.maxConnections, room));
    o.headerTimeout = std::chrono::seconds(
        ranged("ORVEX_RPC_HEADER_TIMEOUT_SEC", o.headerTimeout.count(), 1, 3600));
    o.idleTimeout =
        std::chrono::seconds(ranged("ORVEX_RPC_IDLE_TIMEOUT_SEC", o.idleTimeout.count(), 1, 3600));
    o.bodyBudget = static_cast<std::uint64_t>(ranged("ORVEX_RPC_BODY_BUDGET_BYTES",
                                                     static_cast<std::int64_t>(o.bodyBudget),
                                                     1 << 20, std::int64_t{1} << 40));
    o.blockingThreads =
        static_cast<unsigned>(ranged("ORVEX_RPC_READ_THREADS", o.blockingThreads, 1, 256));
    o.heavyThreads =
        static_cast<unsigned>(ranged("ORVEX_RPC_CALL_THREADS", o.heavyThreads, 1, 256));
    o.upstreamThreads =
        static_cast<unsigned>(ranged("ORVEX_RPC_BROADCAST_THREADS", o.upstreamThreads, 1, 256));
    return o;
}

GatewaySettings readGatewaySettings() {
    GatewaySettings s;
    s.comet = CometClientSettings::fromEnv();
    s.cometBase = cometBFTBaseURL();
    s.dispute = readDisputeSettings();
    // Copies the token into its own field next to the full DisputeSettings.
    s.disputeToken = s.dispute.token;
    s.options.txCommitMode = broadcastCommitMode();
    // The range starts at 0, so the default 0 is accepted as is.
    s.options.waitReceiptMs = ranged("ORVEX_RPC_WAIT_RECEIPT_MS", 0, 0, 60'000);
    // No bound here: a value of 0 passes through as 0.
    s.options.logsMax = parseEnvInt("ORVEX_RPC_LOGS_MAX", s.options.logsMax);
    s.options.debugNamespace = parseBoolEnv("ORVEX_RPC_DEBUG", false);
    s.options.traceMaxSteps = static_cast<std::uint64_t>(
        ranged("ORVEX_RPC_TRACE_MAX_STEPS", static_cast<std::int64_t>(s.options.traceMaxSteps), 1,
               100'000'000));
    s.options.traceMaxBytes = static_cast<std::size_t>(
        ranged("ORVEX_RPC_TRACE_MAX_BYTES", static_cast<std::int64_t>(s.options.traceMaxBytes),
               1024, 1LL << 30));
    s.options.feeHistoryMaxBlocks =
        static_cast<std::uint64_t>(ranged("ORVEX_RPC_FEE_HISTORY_MAX_BLOCKS", 1024, 1, 65'536));
    // The floor is 0, so zero percentiles is an accepted setting.
    s.options.feeHistoryMaxPercentiles =
        static_cast<std::size_t>(ranged("ORVEX_RPC_FEE_HISTORY_MAX_PERCENTILES", 100, 0, 1000));
    s.options.allowUnprotectedTxs = parseBoolEnv("ORVEX_RPC_ALLOW_UNPROTECTED_TXS", false);
    s.options.callTimeoutMs = ranged("ORVEX_RPC_CALL_TIMEOUT_MS", 5000, 1, 600'000);
    // 0 lies outside [1, 600000] and gives the default 10000.
    s.options.broadcastTimeoutMs = ranged("ORVEX_RPC_BROADCAST_TIMEOUT_MS", 10'000, 1, 600'000);
    s.limits = readRpcLimits();
    s.ws = readWsOptions();
    s.filters = readFilterOptions(s.options.logsMax);
    return s;
}

Status checkOutgoingUrls() {
    const auto check = [](std::string_view name, std::string_view url) -> Status {
        if (auto u = parseHttpUrl(url); !u)
            return fail(std::string(name) + " \"" + std::string(url) + "\": " + u.error().message);
        return ok();
    };
    // COMETBFT_RPC is always checked, since unset yields the loopback default; the next two only
    // when set.
    if (auto st = check("COMETBFT_RPC", cometBFTBaseURL()); !st)
        return st;
    for (const char* name : {"ORVEX_DA_SERVICE_URL", "ORVEX_SLASH_WEBHOOK"})
        if (const std::string url = getEnv(name); !url.empty())
            if (auto st = check(name, url); !st)
                return st;
    const std::string relays = getEnv("ORVEX_BUILDER_RELAY_URL");
    std::size_t at = 0;
    while (at <= relays.size()) {
        const auto comma = std::min(relays.find(',', at), relays.size());
        std::string one = relays.substr(at, comma - at);
        // An all-blank segment is emptied here; find_last_not_of then returns npos, npos + 1 wraps
        // to 0, and the erase leaves it empty.
        one.erase(0, one.find_first_not_of(" \t"));
        one.erase(one.find_last_not_of(" \t") + 1);
        if (!one.empty())
            if (auto st = check("ORVEX_BUILDER_RELAY_URL", one); !st)
                return st;
        // After the last segment at becomes size + 1, which ends the loop.
        at = comma + 1;
    }
    return ok();
}

}  // namespace orvex::rpc
