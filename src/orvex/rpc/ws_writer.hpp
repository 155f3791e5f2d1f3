#pragma once

// The sending half of a server WebSocket connection (/ws and /ws/finality): messages wait in a
// queue bounded in bytes and are written one at a time, each under a deadline, so that a client
// that reads slowly costs a bounded amount of memory and is let go instead of holding us up.
// Everything here runs on the connection's own single-threaded context.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace orvex::rpc {

class WsWriter {
  public:
    using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
    /// Called when the connection must end: the deadline passed (with the reason to log) or a
    /// write failed (empty reason: the reader sees the broken connection too).
    using OnFail = std::function<void(const std::string& why)>;

    WsWriter(Stream& ws, std::uint64_t maxQueueBytes, std::chrono::milliseconds writeTimeout)
        : ws_(ws), timer_(ws.get_executor()), maxQueueBytes_(maxQueueBytes),
          writeTimeout_(writeTimeout) {}

    /// Once, when the connection is shared: it is kept alive while writing and watched weakly by
    /// the deadline.
    void attach(std::weak_ptr<void> owner, OnFail onFail) {
        owner_ = std::move(owner);
        onFail_ = std::move(onFail);
    }

    /// Queues `msg`. False when it would take the queue past its bound: nothing more is queued
    /// and what waited is dropped, as the connection is to be closed.
    bool push(std::string msg) {
        if (stopped_)
            return true;
        if (queued_ + msg.size() > maxQueueBytes_) {
            stop();
            return false;
        }
        queued_ += msg.size();
        out_.push_back(std::move(msg));
        return true;
    }

    /// Starts writing what waits, unless a write is under way (it carries on with the queue).
    void flush() {
        if (writing_ || stopped_ || out_.empty())
            return;
        auto owner = owner_.lock();
        if (!owner)
            return;
        writing_ = true;
        boost::asio::co_spawn(ws_.get_executor(), writeLoop(*this, std::move(owner)),
                              boost::asio::detached);
    }

    /// The connection closes: nothing more is written.
    void stop() {
        stopped_ = true;
        timer_.cancel();
        out_.clear();
        queued_ = 0;
    }

    std::chrono::milliseconds writeTimeout() const { return writeTimeout_; }
    std::uint64_t maxQueueBytes() const { return maxQueueBytes_; }

  private:
    static boost::asio::awaitable<void> writeLoop(WsWriter& w, std::shared_ptr<void> keep) {
        (void)keep;
        while (!w.out_.empty() && !w.stopped_) {
            const std::uint64_t seq = ++w.seq_;
            w.timer_.expires_after(w.writeTimeout_);
            w.timer_.async_wait([&w, weak = w.owner_, seq](boost::system::error_code ec) {
                if (ec)
                    return;
                if (auto s = weak.lock(); s && w.seq_ == seq && !w.stopped_)
                    w.onFail_("write deadline of " + std::to_string(w.writeTimeout_.count()) +
                              " ms passed (the client reads too slowly)");
            });
            std::string msg = std::move(w.out_.front());
            w.out_.pop_front();
            auto [ec, n] = co_await w.ws_.async_write(
                boost::asio::buffer(msg), boost::asio::as_tuple(boost::asio::use_awaitable));
            (void)n;
            ++w.seq_;
            w.timer_.cancel();
            w.queued_ -= std::min<std::uint64_t>(w.queued_, msg.size());
            if (ec) {
                if (!w.stopped_)
                    w.onFail_({});
                break;
            }
        }
        w.writing_ = false;
    }

    Stream& ws_;
    boost::asio::steady_timer timer_;
    std::uint64_t maxQueueBytes_;
    std::chrono::milliseconds writeTimeout_;
    std::weak_ptr<void> owner_;
    OnFail onFail_;
    std::deque<std::string> out_;
    std::uint64_t queued_ = 0;
    std::uint64_t seq_ = 0;
    bool writing_ = false;
    bool stopped_ = false;
};

}  // namespace orvex::rpc
