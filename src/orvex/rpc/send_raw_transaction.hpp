#pragma once

// eth_sendRawTransaction: forwards the raw bytes to CometBFT (broadcast_tx_sync, or
// broadcast_tx_commit with an optional wait for the receipt) and answers the hash.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvex/common/bytes.hpp"
#include "orvex/core/transaction.hpp"
#include "orvex/rpc/comet_client.hpp"
#include "orvex/rpc/jsonrpc.hpp"

namespace orvex::rpc {

/// Whether the transaction is indexed with its receipt (the application's `RPC_GetTx`).
using ReceiptLookup = std::function<bool(const Hash& txHash)>;

/// The gateway's own refusal of a decoded transaction (size, chain id, gas, fees), answered
/// without a trip to CometBFT; nullopt forwards it.
using AdmissionPrecheck =
    std::function<std::optional<std::string>(const core::Transaction& tx, std::size_t rawSize)>;

/// How transactions are submitted, read once at start (rpc/settings.hpp).
struct SendRawOptions {
    std::string cometBase = "http://127.0.0.1:26657";  // CometBFT RPC base URL
    bool commitMode = false;        // broadcast_tx_commit instead of broadcast_tx_sync
    std::int64_t waitReceiptMs = 0;  // in commit mode, how long to wait for the receipt
    /// Giving up on CometBFT (a stalled node must not hold workers); the receipt wait comes on
    /// top.
    std::int64_t timeoutMs = 10'000;
    /// Take legacy transactions signed without a chain id (replayable on any chain).
    bool allowUnprotected = false;
};

/// The refusal of a transaction signed without a chain id, as Ethereum nodes word it.
inline constexpr std::string_view kUnprotectedTxRefusal =
    "only replay-protected (EIP-155) transactions allowed over RPC";

/// The method itself; blocks while CometBFT answers (and while waiting for the receipt).
RpcOutcome sendRawTransaction(CometClient& client, const SendRawOptions& options,
                              const ReceiptLookup& lookup, const RpcParams& params,
                              const CancelToken& cancel, const AdmissionPrecheck& precheck = {});

/// Registers eth_sendRawTransaction as a blocking method.
void registerSendRawTransaction(RpcDispatcher& dispatcher, std::shared_ptr<CometClient> client,
                                SendRawOptions options, ReceiptLookup lookup,
                                AdmissionPrecheck precheck = {});

}  // namespace orvex::rpc
