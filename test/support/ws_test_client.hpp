#pragma once

// For tests: a WebSocket client (Boost.Beast's own) on loopback, with a deadline on every read.
// Answers and notifications come in on one socket: call() keeps the notifications it reads past
// for next().

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

namespace orvex::rpc::testing {

class WsTestClient {
  public:
    /// Connects and upgrades; `recvBuffer` above 0 shrinks the socket's receive buffer (a slow
    /// reader fills up sooner).
    explicit WsTestClient(std::uint16_t port, const std::string& path = "/ws", int recvBuffer = 0)
        : ws_(ioc_) {
        namespace net = boost::asio;
        boost::system::error_code ec;
        auto& sock = ws_.next_layer();
        sock.open(net::ip::tcp::v4(), ec);
        if (recvBuffer > 0)
            sock.set_option(net::socket_base::receive_buffer_size(recvBuffer), ec);
        sock.connect({net::ip::make_address("127.0.0.1"), port}, ec);
        if (ec)
            return;
        ws_.handshake("127.0.0.1:" + std::to_string(port), path, ec);
        open_ = !ec;
    }

    bool open() const { return open_; }

    bool send(const std::string& text) {
        boost::system::error_code ec;
        ws_.text(true);
        ws_.write(boost::asio::buffer(text), ec);
        if (ec)
            open_ = false;
        return !ec;
    }

    /// The next message, or nullopt when none comes within `timeout` or the connection ends.
    std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        if (!open_)
            return std::nullopt;
        bool done = false;
        boost::system::error_code result;
        buf_.clear();
        ws_.async_read(buf_, [&](boost::system::error_code ec, std::size_t) {
            result = ec;
            done = true;
        });
        ioc_.restart();
        ioc_.run_for(timeout);
        if (!done) {
            // The stream cannot be read again after an abandoned read.
            boost::system::error_code ignored;
            ws_.next_layer().cancel(ignored);
            ioc_.restart();
            ioc_.run();
            open_ = false;
            timedOut_ = true;
            return std::nullopt;
        }
        if (result) {
            open_ = false;
            return std::nullopt;
        }
        return boost::beast::buffers_to_string(buf_.data());
    }

    /// Sends one request with id `id` and waits for its answer.
    boost::json::value call(const std::string& method,
                            const std::string& params = "[]",
                            int id = 1) {
        send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
             R"(","params":)" + params + "}");
        for (;;) {
            const auto msg = read();
            if (!msg)
                return nullptr;
            auto v = boost::json::parse(*msg);
            if (v.is_object() && v.as_object().contains("id"))
                return v;
            notes_.push_back(std::move(v));
        }
    }

    /// The next notification's "params" member, or null.
    boost::json::value next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        if (!notes_.empty()) {
            auto v = std::move(notes_.front());
            notes_.pop_front();
            return v.at("params");
        }
        const auto msg = read(timeout);
        if (!msg)
            return nullptr;
        auto v = boost::json::parse(*msg);
        return v.as_object().contains("params") ? v.at("params") : boost::json::value();
    }

    /// Whether the last failed read ran out of time (rather than seeing the connection end).
    bool timedOut() const { return timedOut_; }

  private:
    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    boost::beast::flat_buffer buf_;
    std::deque<boost::json::value> notes_;
    bool open_ = false;
    bool timedOut_ = false;
};

}  // namespace orvex::rpc::testing
