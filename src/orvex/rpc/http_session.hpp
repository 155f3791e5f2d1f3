#pragma once

// For http_server.cpp and http_session.cpp only: what the listener and a connection's request
// loop share. Asio types only; Boost.Beast stays inside http_session.cpp.

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "orvex/rpc/cancel.hpp"
#include "orvex/rpc/http_server.hpp"

namespace orvex::rpc {

/// ASCII case-insensitive comparison, for header names and tokens.
inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Route {
    HttpHandler handler;
    RouteOptions options;
};
using RouteTable = std::unordered_map<std::string, Route, StringHash, std::equal_to<>>;

/// What shut-down needs to reach a connection; touched on the connection's I/O thread only, apart
/// from the list membership (under the server's mutex).
struct ConnState {
    explicit ConnState(boost::asio::any_io_executor e) : ex(std::move(e)) {}
    boost::asio::any_io_executor ex;
    boost::asio::ip::tcp::socket* socket = nullptr;  // while the session owns the connection
    /// Waiting for a request head (read by the accept loop to pick a connection to close).
    std::atomic<bool> idle{true};
    /// A request has been answered (clients that have sent none are closed first at the cap).
    std::atomic<bool> served{false};
    /// Picked to make room at the connection cap; closed once.
    std::atomic<bool> evicted{false};
    bool closeAfter = false;
    CancelSource cancel;
    std::list<std::shared_ptr<ConnState>>::iterator self;
};

/// The server's side of every session; it outlives them all.
struct SessionHost {
    const HttpServerOptions& opts;
    const RouteTable& routes;
    boost::asio::thread_pool& blocking;
    boost::asio::thread_pool& heavy;
    boost::asio::thread_pool& upstream;
    /// Bytes of bodies being read or served now (HttpServerOptions::bodyBudget).
    std::atomic<std::uint64_t>& bodyBytes;
    const std::atomic<bool>& stopping;
    /// Takes the connection off the server's list (once, when the session lets go of it).
    std::function<void(ConnState&)> unregister;
};

/// Serves requests on `sock` until the client or the server ends the connection, or a handler
/// takes it over.
boost::asio::awaitable<void> runSession(boost::asio::ip::tcp::socket sock,
                                        std::shared_ptr<ConnState> st,
                                        SessionHost& host);

}  // namespace orvex::rpc
