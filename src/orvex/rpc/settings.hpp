#pragma once

// Every environment setting of the RPC gateway and its CometBFT client, read once at start by
// orvex-abci and handed down; nothing in the gateway reads the environment itself.

#include <cstdint>
#include <string>

#include "orvex/rpc/comet_client.hpp"
#include "orvex/rpc/filters.hpp"
#include "orvex/rpc/gateway.hpp"
#include "orvex/rpc/jsonrpc.hpp"
#include "orvex/rpc/ws_hub.hpp"

namespace orvex::rpc {

/// The dispute callback's, the nonce registry's and the slash webhook's settings.
struct DisputeSettings {
    std::string token;       // ORVEX_DISPUTE_TOKEN
    std::string signer;      // ORVEX_DISPUTE_SIGNER: the address whose signature authorises
    std::string adminToken;  // ORVEX_ADMIN_TOKEN: orvex_setRetention besides the dispute token
    std::string nonceFile = "/app/data/dispute-nonces.json";  // ORVEX_DISPUTE_NONCES
    std::int64_t nonceTtlSec = 86400;                          // ORVEX_DISPUTE_NONCE_TTL_SEC
    std::string webhook;       // ORVEX_SLASH_WEBHOOK; empty: no webhook
    std::string webhookToken;  // ORVEX_SLASH_WEBHOOK_TOKEN
    std::int64_t webhookIntervalSec = 10;    // ORVEX_SLASH_WEBHOOK_INTERVAL_SEC; ≤ 0 gives 5
    std::int64_t webhookTimeoutMs = 5000;    // ORVEX_SLASH_WEBHOOK_TIMEOUT_MS
};

/// Reads the above; a signer that is not an address is reported in one line (signed callbacks
/// are then refused).
DisputeSettings readDisputeSettings();

struct GatewaySettings {
    CometClientSettings comet;
    std::string cometBase;     // cometBFTBaseURL()
    std::string disputeToken;  // ORVEX_DISPUTE_TOKEN
    DisputeSettings dispute;
    GatewayOptions options;
    RpcLimits limits;
    WsOptions ws;
    FilterOptions filters;
};

/// ORVEX_WS_MAX_MSG_BYTES and ORVEX_WS_WRITE_TIMEOUT_MS (below 1: the default),
/// ORVEX_WS_MAX_CONNECTIONS, ORVEX_WS_MAX_SUBSCRIPTIONS and ORVEX_WS_MAX_QUEUE_BYTES.
WsOptions readWsOptions();

/// ORVEX_RPC_MAX_FILTERS; the log cap of a poll is ORVEX_RPC_LOGS_MAX.
FilterOptions readFilterOptions(std::int64_t logsMax);

/// All of the above.
GatewaySettings readGatewaySettings();

/// The services the node calls (COMETBFT_RPC, ORVEX_DA_SERVICE_URL, ORVEX_SLASH_WEBHOOK and the
/// comma-separated ORVEX_BUILDER_RELAY_URL) must be http:// or https:// URLs: a node that would
/// only find out at its first call refuses to start instead. Fails naming the setting.
Status checkOutgoingUrls();

/// COMETBFT_RPC, or "http://127.0.0.1:26657", with every trailing "/" removed.
std::string cometBFTBaseURL();

/// ORVEX_TX_BROADCAST_MODE, trimmed and lower-cased, equal to "commit".
bool broadcastCommitMode();

/// The per-request body limit: ORVEX_RPC_MAX_BODY_BYTES, a value below 1 giving 10000000.
std::uint64_t rpcMaxBodyBytes();

/// ORVEX_RPC_MAX_BODY_BYTES, ORVEX_RPC_LOGS_MAX_RANGE (below 1: the default),
/// ORVEX_FINALITY_LOG_SAMPLE_N, ORVEX_RPC_BATCH_MAX and ORVEX_RPC_MAX_ANSWER_BYTES.
RpcLimits readRpcLimits();

/// ORVEX_RPC_MAX_CONNECTIONS, ORVEX_RPC_HEADER_TIMEOUT_SEC, ORVEX_RPC_IDLE_TIMEOUT_SEC,
/// ORVEX_RPC_BODY_BUDGET_BYTES and the pool sizes ORVEX_RPC_READ_THREADS,
/// ORVEX_RPC_CALL_THREADS and ORVEX_RPC_BROADCAST_THREADS. The connection cap is further kept
/// to half of `openFileLimit` (the process's descriptors), leaving room for everything else.
HttpServerOptions readHttpServerOptions(std::uint64_t openFileLimit);

}  // namespace orvex::rpc
