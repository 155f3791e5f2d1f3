#pragma once

// eth_sendRawTransaction: forwards the raw bytes to CometBFT (broadcast_tx_sync, or
// broadcast_tx_commit with an optional wait for the receipt) and answers the hash.

#include <functional>
#include <memory>

#include "orvex/common/bytes.hpp"
#include "orvex/rpc/comet_client.hpp"
#include "orvex/rpc/jsonrpc.hpp"

namespace orvex::rpc {

/// Whether the transaction is indexed with its receipt (the application's `RPC_GetTx`).
using ReceiptLookup = std::function<bool(const Hash& txHash)>;

/// ORVEX_TX_BROADCAST_MODE, trimmed and lower-cased, equal to "commit".
bool broadcastCommitMode();

/// The method itself; blocks while CometBFT answers (and while waiting for the receipt).
RpcOutcome sendRawTransaction(CometClient& client, const ReceiptLookup& lookup,
                              const RpcParams& params, const CancelToken& cancel);

/// Registers eth_sendRawTransaction as a blocking method.
void registerSendRawTransaction(RpcDispatcher& dispatcher, std::shared_ptr<CometClient> client,
                                ReceiptLookup lookup);

}  // namespace orvex::rpc
