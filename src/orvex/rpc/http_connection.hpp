#pragma once

// For .cpp files of this folder only: what a handler receives when it takes a connection out of
// HTTP (HttpContext::takeOver). Pulls in Boost.Beast, so keep it out of public headers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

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

/// One place under the cap of long-lived connections counted by `count`, held for as long as a
/// connection (or its hand-over) lives; it keeps `owner`, which holds the count, alive as long.
template <class Owner>
struct LongLivedSlot {
    LongLivedSlot(std::shared_ptr<Owner> o, std::atomic<std::size_t>& c)
        : owner(std::move(o)), count(c) {}
    ~LongLivedSlot() { count.fetch_sub(1); }
    LongLivedSlot(const LongLivedSlot&) = delete;
    LongLivedSlot& operator=(const LongLivedSlot&) = delete;
    std::shared_ptr<Owner> owner;
    std::atomic<std::size_t>& count;
};

/// Admits one more long-lived connection (a WebSocket or an event stream) against the cap
/// `max` of `open`: null, with the refusal written, while the server stops or at the cap
/// (`busy` says which cap); else the place it holds.
template <class Owner>
std::shared_ptr<LongLivedSlot<Owner>> admitLongLived(HttpContext& ctx,
                                                     std::shared_ptr<Owner> owner,
                                                     const std::atomic<bool>& stopping,
                                                     std::atomic<std::size_t>& open,
                                                     std::size_t max,
                                                     std::string_view busy) {
    if (stopping.load()) {
        writePlainError(ctx.response(), 503, "shutting down");
        return nullptr;
    }
    if (open.fetch_add(1) >= max) {
        open.fetch_sub(1);
        writePlainError(ctx.response(), 503, busy);
        return nullptr;
    }
    return std::make_shared<LongLivedSlot<Owner>>(std::move(owner), open);
}

/// The open connections of one kind, for fanning out to and for closing them. Weak, so that a
/// connection's life stays its own; it leaves with erase() when it closes.
template <class Conn>
class LongLivedSet {
  public:
    /// `id`, the connection's own, gets its key under the lock, so that whoever finds the
    /// connection here also sees the key it must erase.
    void add(const std::shared_ptr<Conn>& c, std::uint64_t& id) {
        std::lock_guard lock(mu_);
        id = next_++;
        conns_.emplace(id, c);
    }
    void erase(std::uint64_t id) {
        std::lock_guard lock(mu_);
        conns_.erase(id);
    }
    /// The connections still alive.
    std::vector<std::shared_ptr<Conn>> live() const {
        std::vector<std::shared_ptr<Conn>> out;
        std::lock_guard lock(mu_);
        out.reserve(conns_.size());
        for (const auto& [id, w] : conns_)
            if (auto c = w.lock())
                out.push_back(std::move(c));
        return out;
    }

  private:
    mutable std::mutex mu_;
    std::unordered_map<std::uint64_t, std::weak_ptr<Conn>> conns_;
    std::uint64_t next_ = 1;
};

}  // namespace orvex::rpc
