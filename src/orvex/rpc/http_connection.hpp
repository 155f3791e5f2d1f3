#pragma once

// For .cpp files of this folder only: what a handler receives when it takes a connection out of
// HTTP (HttpContext::takeOver). Pulls in Boost.Beast, so keep it out of public headers.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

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

}  // namespace orvex::rpc
