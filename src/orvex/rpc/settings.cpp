#include "orvex/rpc/settings.hpp"

#include <algorithm>

#include "orvex/common/settings.hpp"

namespace orvex::rpc {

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
    const auto b = mode.find_first_not_of(" \t\n\r\v\f");
    const auto e = mode.find_last_not_of(" \t\n\r\v\f");
    mode = b == std::string::npos ? std::string() : mode.substr(b, e - b + 1);
    for (auto& c : mode)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return mode == "commit";
}

std::uint64_t rpcMaxBodyBytes() {
    const auto n = parseEnvInt("ORVEX_RPC_MAX_BODY_BYTES", kRpcDefaultMaxBody);
    return static_cast<std::uint64_t>(
        n < 1 ? kRpcDefaultMaxBody
              : withinRange("ORVEX_RPC_MAX_BODY_BYTES", n, kRpcDefaultMaxBody, 1, 256 << 20));
}

RpcLimits readRpcLimits() {
    RpcLimits l;
    l.maxBodyBytes = rpcMaxBodyBytes();
    const auto n = parseEnvInt("ORVEX_RPC_LOGS_MAX_RANGE", kRpcDefaultLogsMaxRange);
    l.logsMaxRange = n < 1 ? kRpcDefaultLogsMaxRange
                           : withinRange("ORVEX_RPC_LOGS_MAX_RANGE", n, kRpcDefaultLogsMaxRange,
                                         1, 1'000'000);
    l.finalityLogSampleN = parseEnvInt("ORVEX_FINALITY_LOG_SAMPLE_N", 0);
    return l;
}

namespace {

/// A count or size setting: below 1 gives the default, above `hi` is refused with the range line.
std::int64_t positive(std::string_view name, std::int64_t def, std::int64_t hi) {
    const std::int64_t n = parseEnvInt(name, def);
    return n < 1 ? def : withinRange(name, n, def, 1, hi);
}

}  // namespace

WsOptions readWsOptions() {
    WsOptions o;
    o.maxMessageBytes = static_cast<std::uint64_t>(
        positive("ORVEX_WS_MAX_MSG_BYTES", static_cast<std::int64_t>(o.maxMessageBytes),
                 256 << 20));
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
    o.logsMax = logsMax;
    return o;
}

GatewaySettings readGatewaySettings() {
    GatewaySettings s;
    s.comet = CometClientSettings::fromEnv();
    s.cometBase = cometBFTBaseURL();
    s.disputeToken = getEnv("ORVEX_DISPUTE_TOKEN");
    s.options.txCommitMode = broadcastCommitMode();
    s.options.waitReceiptMs = withinRange(
        "ORVEX_RPC_WAIT_RECEIPT_MS", parseEnvInt("ORVEX_RPC_WAIT_RECEIPT_MS", 0), 0, 0, 60'000);
    s.options.logsMax = parseEnvInt("ORVEX_RPC_LOGS_MAX", s.options.logsMax);
    s.limits = readRpcLimits();
    s.ws = readWsOptions();
    s.filters = readFilterOptions(s.options.logsMax);
    return s;
}

}  // namespace orvex::rpc
