#pragma once

// /ws: JSON-RPC over WebSocket with eth_subscribe ("newHeads", "logs") and eth_unsubscribe.
// Every other method is answered exactly as /rpc answers it, since ethers' WebSocketProvider and
// viem's webSocket transport send all their calls over the socket.
//
// One poller watches the committed height and turns each new block into one event (its head
// and its logs, written once); the event goes to every connection in height order. A connection
// that cannot take it (its outgoing queue over its byte budget, or a write past its deadline) is
// closed with a log line: a subscriber sees every head in order, or is disconnected, never a
// gap. A block that left the index before it could be sent disconnects the subscribers too.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "orvex/rpc/http_server.hpp"
#include "orvex/rpc/jsonrpc.hpp"

namespace orvex::app {
class OrvexApp;
}

namespace orvex::rpc {

struct WsOptions {
    std::size_t maxConnections = 1000;            // ORVEX_WS_MAX_CONNECTIONS
    std::size_t maxSubscriptions = 1000;          // ORVEX_WS_MAX_SUBSCRIPTIONS, per connection
    std::uint64_t maxMessageBytes = 1'048'576;    // ORVEX_WS_MAX_MSG_BYTES, incoming
    std::chrono::milliseconds writeTimeout{2000};  // ORVEX_WS_WRITE_TIMEOUT_MS, every send
    std::uint64_t maxQueueBytes = 16u << 20;      // ORVEX_WS_MAX_QUEUE_BYTES, per connection
    std::chrono::milliseconds pollInterval{100};  // how often the committed height is read
    std::chrono::seconds idleTimeout{120};        // pinged at half; no answer closes
    unsigned workers = 4;                          // threads for methods that may wait
};

class WsHub {
  public:
    /// `dispatcher` answers every method that is not a subscription method; it must outlive
    /// the hub, as must `app`.
    WsHub(app::OrvexApp& app,
          std::shared_ptr<const RpcDispatcher> dispatcher,
          RpcLimits limits,
          WsOptions options = {});
    /// Stops (see stop()).
    ~WsHub();
    WsHub(const WsHub&) = delete;
    WsHub& operator=(const WsHub&) = delete;

    /// Registers /ws on `server`. The hub must be stopped before the server is shut down.
    void addRoutes(HttpServer& server);
    /// Starts the poller.
    void start();
    /// Stops the poller and the method workers and closes every connection. Idempotent.
    void stop();

    /// Open connections.
    std::size_t connections() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

/// eth_subscribe and eth_unsubscribe: served by the WebSocket a request came on; over /rpc
/// they answer -32601 "notifications not supported".
void registerSubscriptionMethods(RpcDispatcher& d);

}  // namespace orvex::rpc
