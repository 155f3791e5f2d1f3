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

struct GatewaySettings {
    CometClientSettings comet;
    std::string cometBase;     // cometBFTBaseURL()
    std::string disputeToken;  // ORVEX_DISPUTE_TOKEN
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

/// COMETBFT_RPC, or "http://127.0.0.1:26657", with every trailing "/" removed.
std::string cometBFTBaseURL();

/// ORVEX_TX_BROADCAST_MODE, trimmed and lower-cased, equal to "commit".
bool broadcastCommitMode();

/// The per-request body limit: ORVEX_RPC_MAX_BODY_BYTES, a value below 1 giving 10000000.
std::uint64_t rpcMaxBodyBytes();

/// ORVEX_RPC_MAX_BODY_BYTES, ORVEX_RPC_LOGS_MAX_RANGE (below 1: the default) and
/// ORVEX_FINALITY_LOG_SAMPLE_N.
RpcLimits readRpcLimits();

}  // namespace orvex::rpc
