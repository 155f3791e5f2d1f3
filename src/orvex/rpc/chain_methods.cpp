// Blocks, transactions, receipts, logs and uncles, answered from the application's index.

#include "orvex/app/app.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/rpc/gateway.hpp"

namespace orvex::rpc {

void registerChainMethods(RpcDispatcher& d, Gateway& g) {
    app::OrvexApp* a = &g.app;
    d.add("eth_blockNumber", [a](const RpcParams&, RpcCallContext&) {
        const std::int64_t h = a->Height();
        return RpcOutcome::string(hexQuantity(h < 0 ? 0 : static_cast<std::uint64_t>(h)));
    });
}

}  // namespace orvex::rpc
