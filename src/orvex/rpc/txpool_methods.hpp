#pragma once

// txpool_status, txpool_content, txpool_contentFrom and txpool_inspect: the mempool as the
// application's index holds it, in the shapes wallets and explorers parse.

#include "orvex/rpc/gateway.hpp"

namespace orvex::rpc {

void registerTxPoolMethods(RpcDispatcher& d, Gateway& g);

}  // namespace orvex::rpc
