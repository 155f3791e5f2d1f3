#pragma once

// Internal to the abci folder: the engine behind Server, one per transport.

#include <memory>
#include <string>

#include "orvex/abci/server.hpp"

namespace orvex::abci {

class Server::Impl {
  public:
    virtual ~Impl() = default;
    /// Stops accepting, closes connections, joins threads; called once.
    virtual void stop() = 0;
    virtual std::string address() const = 0;
};

/// "tcp://host:port" or "unix://path".
std::string formatAddress(const ListenAddress& a);

Result<std::unique_ptr<Server::Impl>> startSocketServer(const ListenAddress& addr,
                                                        Application& app,
                                                        const ServerOptions& options);
Result<std::unique_ptr<Server::Impl>> startGrpcServer(const ListenAddress& addr,
                                                      Application& app,
                                                      const ServerOptions& options);

}  // namespace orvex::abci
