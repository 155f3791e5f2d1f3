/*
 * Wires up the gateway: it fills the dispatcher with the four method sets and mounts the /rpc
 * handler, plus /consensus-key when a CometBFT client is present.
 */
#include "orvex/rpc/gateway.hpp"

namespace orvex::rpc {

void registerGatewayMethods(RpcDispatcher& d, Gateway& g) {
    registerChainMethods(d, g);
    registerStateMethods(d, g);
    registerDebugMethods(d, g);
    registerOrvexMethods(d, g);
}

void addGatewayRoutes(HttpServer& server,
                      std::shared_ptr<const RpcDispatcher> d,
                      Gateway& g,
                      RpcHandlerOptions options) {
    // Read before `options` is moved into the handler below.
    const std::uint64_t maxBody = options.limits.maxBodyBytes;
    server.handle("/rpc", makeRpcHandler(std::move(d), std::move(options)),
                  rpcRouteOptions(maxBody));
    if (g.comet)
        server.handle("/consensus-key", makeConsensusKeyHandler(g.comet, g.cometBase));
}

}  // namespace orvex::rpc
