#pragma once

// API CONTRACT — the Ethereum JSON-RPC gateway of orvex-abci: the method sets registered on the
// dispatcher and the /rpc and /consensus-key routes. Several developers code against this
// header: add to it, never rename or remove.
//
// orvex-abci builds one Gateway, fills one RpcDispatcher with registerGatewayMethods, and adds
// the routes; the Gateway and the dispatcher live as long as the HTTP server.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvex/app/dispute.hpp"
#include "orvex/rpc/comet_client.hpp"
#include "orvex/rpc/http_server.hpp"
#include "orvex/rpc/jsonrpc.hpp"
#include "orvex/rpc/sync_watch.hpp"

namespace orvex::app {
class OrvexApp;
}

namespace orvex::rpc {

/// The gateway methods' own settings, read once at start (rpc/settings.hpp).
struct GatewayOptions {
    bool txCommitMode = false;         // ORVEX_TX_BROADCAST_MODE is "commit"
    std::int64_t waitReceiptMs = 0;    // ORVEX_RPC_WAIT_RECEIPT_MS
    std::int64_t logsMax = 5000;       // ORVEX_RPC_LOGS_MAX: the most logs one range query answers
    bool debugNamespace = false;               // ORVEX_RPC_DEBUG: serve the debug_trace* methods
    std::uint64_t traceMaxSteps = 2'000'000;   // ORVEX_RPC_TRACE_MAX_STEPS: per traced transaction
    std::size_t traceMaxBytes = 64 << 20;      // ORVEX_RPC_TRACE_MAX_BYTES: per trace answer
    /// eth_feeHistory: a longer range is cut to this many blocks
    /// (ORVEX_RPC_FEE_HISTORY_MAX_BLOCKS).
    std::uint64_t feeHistoryMaxBlocks = 1024;
    /// eth_feeHistory: more reward percentiles are refused (ORVEX_RPC_FEE_HISTORY_MAX_PERCENTILES).
    std::size_t feeHistoryMaxPercentiles = 100;
    /// eth_sendRawTransaction takes transactions without a chain id in their signature
    /// (pre-EIP-155), which can be replayed on any chain (ORVEX_RPC_ALLOW_UNPROTECTED_TXS).
    bool allowUnprotectedTxs = false;
    /// eth_call and eth_estimateGas stop executing after this (ORVEX_RPC_CALL_TIMEOUT_MS).
    std::int64_t callTimeoutMs = 5000;
    /// eth_sendRawTransaction gives up on CometBFT after this (ORVEX_RPC_BROADCAST_TIMEOUT_MS);
    /// the receipt wait of commit mode comes on top.
    std::int64_t broadcastTimeoutMs = 10'000;
};

/// Hands dispute events drained by orvex_getDisputeEvents to the finality streams, with the
/// request's ORVEX_FINALITY_LOG_SAMPLE_N. Runs on the request's thread: it must not block
/// (it starts its own task).
using PublishFinality =
    std::function<void(std::vector<app::DisputeEvent> events, std::int64_t logSampleN)>;

/// What every gateway method sees, shared by all requests (built once by orvex-abci).
struct Gateway {
    app::OrvexApp& app;
    std::shared_ptr<CometClient> comet;  // CometBFT HTTP client (null in tests)
    std::string cometBase;               // CometBFT RPC base URL (COMETBFT_RPC)
    std::string disputeToken;            // ORVEX_DISPUTE_TOKEN
    GatewayOptions options;
    std::shared_ptr<const SyncWatch> sync;  // catching up with CometBFT (null: never syncing)
    std::string adminToken{};               // ORVEX_ADMIN_TOKEN: orvex_setRetention too
    PublishFinality publishFinality{};      // null: drained events go nowhere else
};

/// Blocks, transactions, receipts, logs and uncles (chain_methods.cpp).
void registerChainMethods(RpcDispatcher& d, Gateway& g);
/// State, call and fee methods, fixed answers, eth_sendRawTransaction (state_methods.cpp).
void registerStateMethods(RpcDispatcher& d, Gateway& g);
/// eth_createAccessList, and debug_trace* when the options enable them (debug_methods.cpp).
void registerDebugMethods(RpcDispatcher& d, Gateway& g);
/// The chain's own orvex_* methods (orvex_methods.cpp).
void registerOrvexMethods(RpcDispatcher& d, Gateway& g);
/// All gateway methods: calls the ones above.
void registerGatewayMethods(RpcDispatcher& d, Gateway& g);

/// Adds /rpc (served by `d`) and, when the gateway has a CometBFT client, /consensus-key.
void addGatewayRoutes(HttpServer& server,
                      std::shared_ptr<const RpcDispatcher> d,
                      Gateway& g,
                      RpcHandlerOptions options = {});

}  // namespace orvex::rpc
