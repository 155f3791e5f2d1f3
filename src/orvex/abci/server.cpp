/*
 * Parses and prints the transport names and listen addresses the server accepts, and runs the
 * transport-neutral Server front end. start parses the address, hands it to the socket or gRPC
 * engine, and keeps the engine in impl_ only once it has started. stop, running and address all
 * depend on whether impl_ is set, so a failed start leaves the server stopped and able to start
 * again.
 */
#include "orvex/abci/server.hpp"

#include <charconv>

#include "orvex/abci/transport.hpp"

namespace orvex::abci {

Result<Transport> parseTransport(std::string_view name) {
    if (name == "socket")
        return Transport::Socket;
    if (name == "grpc")
        return Transport::Grpc;
    return fail("unknown ABCI transport \"" + std::string(name) + "\" (want socket or grpc)");
}

std::string_view transportName(Transport t) {
    // Any value other than Grpc prints as socket, which covers the enum's only other member.
    return t == Transport::Grpc ? "grpc" : "socket";
}

Result<ListenAddress> parseListenAddress(std::string_view address) {
    const std::string quoted = "\"" + std::string(address) + "\"";
    ListenAddress out;
    std::string_view rest = address;
    if (rest.starts_with("unix://")) {
        rest.remove_prefix(7);
        if (rest.empty())
            return fail("address " + quoted + ": empty socket path");
        out.isUnix = true;
        out.host = std::string(rest);
        return out;
    }
    if (rest.starts_with("tcp://"))
        rest.remove_prefix(6);
    else if (rest.find("://") != std::string_view::npos)
        return fail("address " + quoted + ": unsupported scheme (want tcp:// or unix://)");

    std::string_view host, port;
    // A bracketed host takes the text up to ']' and needs ':' right after it; for "[::1]:9" close
    // is 4, host is "::1" and port is "9".
    if (rest.starts_with("[")) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return fail("address " + quoted + ": want [host]:port");
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        // Splits at the last colon; a colon left in the host means an unbracketed IPv6 literal
        // such as "::1:9", which is refused rather than split.
        const auto colon = rest.rfind(':');
        if (colon == std::string_view::npos)
            return fail("address " + quoted + ": missing port");
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (host.find(':') != std::string_view::npos)
            return fail("address " + quoted + ": put an IPv6 host in brackets");
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535)
        return fail("address " + quoted + ": bad port");
    out.host = std::string(host);
    out.port = static_cast<std::uint16_t>(value);
    return out;
}

std::string formatAddress(const ListenAddress& a) {
    if (a.isUnix)
        return "unix://" + a.host;
    // A host with a colon is an IPv6 literal and goes back in brackets, so the text parses again
    // to the same address.
    if (a.host.find(':') != std::string::npos)
        return "tcp://[" + a.host + "]:" + std::to_string(a.port);
    return "tcp://" + a.host + ":" + std::to_string(a.port);
}

Server::Server() = default;

Server::~Server() {
    stop();
}

Status Server::start(std::string_view address,
                     Transport transport,
                     Application& app,
                     const ServerOptions& options) {
    // The check runs before the address is parsed, so a second start neither binds nor disturbs
    // the running engine.
    if (impl_)
        return fail("ABCI server already running");
    auto addr = parseListenAddress(address);
    if (!addr)
        return fail(addr.error());
    auto impl = transport == Transport::Grpc ? startGrpcServer(*addr, app, options)
                                             : startSocketServer(*addr, app, options);
    if (!impl)
        return fail(impl.error());
    // impl_ is set only after the engine has started, so running() never reports an engine that
    // failed to start.
    impl_ = std::move(*impl);
    return ok();
}

void Server::stop() {
    if (!impl_)
        return;
    // The engine is stopped and its threads joined before it is destroyed, while app is still
    // referenced by calls in progress.
    impl_->stop();
    impl_.reset();
}

bool Server::running() const {
    return impl_ != nullptr;
}

std::string Server::address() const {
    return impl_ ? impl_->address() : std::string{};
}

}  // namespace orvex::abci
