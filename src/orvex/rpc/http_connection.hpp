#pragma once

// For .cpp files of this folder only: what a handler receives when it takes a connection out of
// HTTP (HttpContext::takeOver). Pulls in Boost.Beast, so keep it out of public headers.

#include <atomic>
#include <cstddef>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "orvex/rpc/http_server.hpp"
#include "orvex/rpc/http_session.hpp"

namespace orvex::rpc {

class RawConnection {
  public:
    RawConnection(boost::beast::tcp_stream s, boost::beast::flat_buffer b,
                  boost::beast::http::request<boost::beast::http::string_body> r)
        : stream(std::move(s)), buffer(std::move(b)), request(std::move(r)) {}

    /// The socket, on an I/O context run by one thread (no strand needed). No time-out is armed.
    boost::beast::tcp_stream stream;
    /// Bytes the client sent after the request head (e.g. a first WebSocket frame).
    boost::beast::flat_buffer buffer;
    /// The request that asked for the hand-over (e.g. for websocket::stream::async_accept).
    boost::beast::http::request<boost::beast::http::string_body> request;
};

inline bool isWebSocketUpgrade(const HttpRequest& r) {
    return r.method == "GET" && iequals(r.header("Upgrade"), "websocket");
}

/// Admits one more long-lived connection (a WebSocket or an event stream) against the cap
/// `max` of `open`: false, with the refusal written, while the server stops or at the cap
/// (`busy` says which cap); on true the caller holds one count of `open`.
inline bool admitLongLived(HttpContext& ctx, const std::atomic<bool>& stopping,
                           std::atomic<std::size_t>& open, std::size_t max,
                           std::string_view busy) {
    if (stopping.load()) {
        writePlainError(ctx.response(), 503, "shutting down");
        return false;
    }
    if (open.fetch_add(1) >= max) {
        open.fetch_sub(1);
        writePlainError(ctx.response(), 503, busy);
        return false;
    }
    return true;
}

}  // namespace orvex::rpc
