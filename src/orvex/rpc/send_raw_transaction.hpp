#pragma once

// eth_sendRawTransaction: forwards the raw bytes to CometBFT (broadcast_tx_sync, or
// broadcast_tx_commit with an optional wait for the receipt) and answers the hash.

#include <functional>
#include <memory>
#include <optional>
#include <string>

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

/// ORVEX_TX_BROADCAST_MODE, trimmed and lower-cased, equal to "commit".
bool broadcastCommitMode();

/// The method itself; blocks while CometBFT answers (and while waiting for the receipt).
RpcOutcome sendRawTransaction(CometClient& client, const ReceiptLookup& lookup,
                              const RpcParams& params, const CancelToken& cancel,
                              const AdmissionPrecheck& precheck = {});

/// Registers eth_sendRawTransaction as a blocking method.
void registerSendRawTransaction(RpcDispatcher& dispatcher, std::shared_ptr<CometClient> client,
                                ReceiptLookup lookup, AdmissionPrecheck precheck = {});

}  // namespace orvex::rpc
