#pragma once

// The ABCI server CometBFT connects to, over either of CometBFT's transports:
//   socket: length-prefixed protobuf messages on TCP or a Unix socket, one thread per connection;
//   grpc:   the tendermint.abci.ABCI service, synchronous, on gRPC's own thread pool.
// Addresses are "tcp://host:port", "unix:///path" or a bare "host:port" (TCP). Port 0 picks a
// free port; `address()` then tells which.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "orvex/abci_types/application.hpp"
#include "orvex/common/result.hpp"

namespace orvex::abci {

enum class Transport : std::uint8_t { Socket, Grpc };

/// "socket" or "grpc".
Result<Transport> parseTransport(std::string_view name);
std::string_view transportName(Transport t);

/// A listen address split into its parts.
struct ListenAddress {
    bool isUnix = false;
    std::string host;  ///< TCP host or Unix socket path
    std::uint16_t port = 0;
};
/// Parses "tcp://host:port", "unix:///path" or "host:port"; "[::1]:port" for IPv6 literals.
Result<ListenAddress> parseListenAddress(std::string_view address);

struct ServerOptions {
    /// Largest request accepted. CometBFT's blocks are at most 100 MiB; a larger length prefix
    /// closes the connection before anything is allocated for it.
    std::size_t maxMessageBytes = 128u << 20;
    /// Socket transport: connections served at once (CometBFT opens four); further ones are
    /// closed at once.
    std::size_t maxConnections = 64;
};

/// One running server. Not copyable; destroying it stops it.
class Server {
  public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Binds, listens and starts serving `app`, which must outlive the server (until `stop`).
    /// Fails when already started, on a bad address or when the address cannot be bound.
    Status start(std::string_view address,
                 Transport transport,
                 Application& app,
                 const ServerOptions& options = {});

    /// Stops accepting, closes every connection and joins the server's threads. Calls in
    /// progress finish first. Safe to call more than once and on a server never started.
    void stop();

    bool running() const;

    /// The bound address in the form given to `start`, with the chosen port filled in
    /// ("tcp://127.0.0.1:40123", "unix:///tmp/app.sock"); empty when not running.
    std::string address() const;

    /// Engine of one transport; the definitions stay inside the transport's source file.
    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::abci
