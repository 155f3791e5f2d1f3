// /ws: one WebSocket connection per client on the HTTP server's I/O threads (a connection lives
// on one single-threaded context, so its own steps never race), a poller thread that turns new
// blocks into events, and a small pool for the methods that may wait.

#include "orvex/rpc/ws_hub.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "orvex/app/app.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"
#include "orvex/rpc/eth_json.hpp"
#include "orvex/rpc/http_connection.hpp"
#include "orvex/rpc/http_session.hpp"
#include "orvex/rpc/log_filter.hpp"
#include "orvex/rpc/ws_writer.hpp"

namespace orvex::rpc {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

// Awaited operations hand back their error code in a tuple instead of throwing, which is why
// `serve` checks `aec` and `rec`.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

/// One log of a block, written once for every subscriber.
struct EventLog {
    // The address and topics are kept beside the rendered JSON so each subscription's filter can
    // match without parsing it.
    Address address;
    std::vector<Hash> topics;
    std::string json;
};

/// One committed block as the subscribers receive it.
struct BlockEvent {
    std::uint64_t height = 0;
    bool missing = false;  // the block left the index before it could be read
    // The newHeads payload, rendered once per block and shared by all subscribers.
    std::string head;
    std::vector<EventLog> logs;
};

struct Subscription {
    enum class Kind : std::uint8_t { Heads, Logs, Other };
    Kind kind = Kind::Other;
    LogFilter filter;
    std::uint64_t after = 0;  // the committed height when it was made: later blocks only
};

// The id is inserted between quotes without escaping, and the payload is inserted as raw JSON. The
// 80 reserved bytes cover the fixed text around them.
std::string notification(std::string_view id, std::string_view payload) {
    std::string s;
    s.reserve(80 + id.size() + payload.size());
    s.append(R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"subscription":")")
        .append(id)
        .append(R"(","result":)")
        .append(payload)
        .append("}}\n");
    return s;
}

}  // namespace

class WsConn;

struct WsHub::Impl : std::enable_shared_from_this<WsHub::Impl> {
    Impl(app::OrvexApp& a, std::shared_ptr<const RpcDispatcher> dp, RpcLimits l, WsOptions o)
        : app(a), d(std::move(dp)), limits(l), opts(o), workers(std::max(1u, o.workers)) {}

    app::OrvexApp& app;
    std::shared_ptr<const RpcDispatcher> d;
    RpcLimits limits;
    WsOptions opts;
    net::thread_pool workers;

    std::atomic<std::size_t> open{0};     // connections counted against the cap
    // When this is zero, `buildEvent` skips reading and rendering the block's logs.
    std::atomic<std::int64_t> logSubs{0};  // "logs" subscriptions of all connections
    std::atomic<bool> stopping{false};

    LongLivedSet<WsConn> conns;

    // Guards `started`, `stopped` and the poller's wait.
    std::mutex pollMu;
    std::condition_variable pollCv;
    std::thread poller;
    bool started = false;
    bool stopped = false;

    void handle(HttpContext& ctx);
    void pollLoop();
    std::shared_ptr<const BlockEvent> buildEvent(std::uint64_t height);
    void stop();
};

using WsSlot = LongLivedSlot<WsHub::Impl>;

// One client connection. Its I/O, block delivery and closing run on its own executor, while
// methods run on the pool may call `subscribe` and `unsubscribe` from another thread, which is why
// `subs_` has its own lock.
class WsConn : public RpcNotifier, public std::enable_shared_from_this<WsConn> {
  public:
    WsConn(std::shared_ptr<WsSlot> slot, std::unique_ptr<RawConnection> raw)
        : slot_(std::move(slot)),
          hub_(*slot_->owner),
          ex_(raw->stream.get_executor()),
          ws_(std::move(raw->stream)),
          request_(std::move(raw->request)),
          writer_(ws_, hub_.opts.maxQueueBytes, hub_.opts.writeTimeout) {
        error_code ec;
        const auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
        // "?" is used when the socket's remote endpoint cannot be read.
        peer_ = ec ? std::string("?") : ep.address().to_string() + ":" + std::to_string(ep.port());
    }

    const net::any_io_executor& executor() const { return ex_; }

    static net::awaitable<void> run(std::shared_ptr<WsConn> self) {
        // A write failure inside the writer closes the connection through this callback.
        self->writer_.attach(self, [c = self.get()](const std::string& why) { c->closeNow(why); });
        try {
            co_await self->serve();
        } catch (const std::exception& e) {
            logf("[rpc] ws %s: panic: %s", self->peer_, e.what());
        }
        // Reached on normal return and on exception alike, so subscriptions, the hub's log count
        // and the `conns` entry are always released.
        self->closeNow({});
    }

    /// On the connection's thread.
    void onBlock(const std::shared_ptr<const BlockEvent>& ev) {
        if (closed_)
            return;
        // While a pool call that may subscribe is outstanding, blocks are held and then delivered
        // by `serve` after that call's answer.
        if (holding_) {
            held_.push_back(ev);
            return;
        }
        deliver(*ev);
    }

    /// On the connection's thread; `why` empty closes without a log line.
    void closeNow(const std::string& why) {
        // The `closed_` check makes repeated calls harmless, which matters because failures,
        // `stop()` and `run` may all call this.
        if (closed_)
            return;
        closed_ = true;
        if (!why.empty())
            logf("[rpc] ws %s: %s; closing the connection", peer_, why);
        // Cancels the token given to methods still running on the pool.
        cancel_.cancel();
        writer_.stop();
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both,
                                                       ignored);
        beast::get_lowest_layer(ws_).close();
        held_.clear();
        std::int64_t logs = 0;
        {
            std::lock_guard lock(subMu_);
            for (const auto& [id, s] : subs_)
                logs += s.kind == Subscription::Kind::Logs ? 1 : 0;
            subs_.clear();
        }
        hub_.logSubs.fetch_sub(logs);
        hub_.conns.erase(id_);
    }

    RpcOutcome subscribe(const RpcParams& p) override {
        if (p.empty())
            return RpcOutcome::answer({-32602, "missing params", {}});
        // A kind other than newHeads or logs keeps `Other`: it gets an id, but `deliver` sends
        // nothing for it.
        Subscription s;
        const std::string kind = p.text(0);
        if (kind == "newHeads") {
            s.kind = Subscription::Kind::Heads;
        } else if (kind == "logs") {
            s.kind = Subscription::Kind::Logs;
            // A logs subscription with no filter object keeps the default `LogFilter`.
            if (p.isObject(1)) {
                const boost::json::value v = p.json(1);
                if (!v.is_object())
                    return invalidArgument(1, kMalformedText);
                auto filter = readLogFilter(v.get_object());
                if (!filter)
                    return invalidArgument(1, filter.error());
                s.filter = std::move(*filter);
            }
        }
        std::lock_guard lock(subMu_);
        // Checked under the lock so no subscription is added after `closeNow` has cleared the
        // table and adjusted the count.
        if (closed_)
            return RpcOutcome::error("connection closed");
        if (subs_.size() >= hub_.opts.maxSubscriptions)
            return RpcOutcome::error("too many subscriptions on this connection (max " +
                                     std::to_string(hub_.opts.maxSubscriptions) + ")");
        // Read under the table lock: an event is delivered under the same lock, so the height
        // and the table agree.
        s.after = hub_.app.RPC_BlockNumber();
        // Ids are hex quantities counting up from 1 on each connection.
        std::string id = hexQuantity(nextSub_++);
        if (s.kind == Subscription::Kind::Logs)
            hub_.logSubs.fetch_add(1);
        subs_.emplace(id, std::move(s));
        return RpcOutcome::string(id);
    }

    RpcOutcome unsubscribe(const RpcParams& p) override {
        const std::string id = p.text(0);
        std::lock_guard lock(subMu_);
        const auto it = subs_.find(id);
        // An unknown id answers false, not an error.
        if (it == subs_.end())
            return RpcOutcome::json("false");
        if (it->second.kind == Subscription::Kind::Logs)
            hub_.logSubs.fetch_sub(1);
        subs_.erase(it);
        return RpcOutcome::json("true");
    }

    std::uint64_t id_ = 0;

  private:
    net::awaitable<void> serve() {
        // The 30-second handshake limit applies during accept, and the idle timeout with
        // keep-alive pings afterwards.
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(30);
        t.idle_timeout = hub_.opts.idleTimeout;
        t.keep_alive_pings = true;
        ws_.set_option(t);
        ws_.read_message_max(hub_.opts.maxMessageBytes);
        // Each outgoing message is sent as a single frame.
        ws_.auto_fragment(false);
        auto [aec] = co_await ws_.async_accept(request_, kTuple);
        // On an accept failure the coroutine simply returns, and `run` closes the connection.
        if (aec || closed_)
            co_return;
        ws_.text(true);
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            auto [rec, n] = co_await ws_.async_read(buffer, kTuple);
            (void)n;
            // Any read error ends the loop; only an oversized message is logged, other errors
            // close silently through `run`.
            if (rec) {
                if (rec == websocket::error::message_too_big)
                    closeNow("message over " + std::to_string(hub_.opts.maxMessageBytes) +
                             " bytes");
                co_return;
            }
            if (closed_)
                co_return;
            std::string msg = beast::buffers_to_string(buffer.data());
            RpcCallContext call;
            call.cancel = cancel_.token();
            call.logsMaxRange = hub_.limits.logsMaxRange;
            call.finalityLogSampleN = hub_.limits.finalityLogSampleN;
            call.notifier = this;
            // A nullopt answer means the call must run on the pool; the second call below passes
            // true for that.
            std::optional<std::string> answer =
                serveRpcMessage(msg, *hub_.d, call, hub_.limits, false);
            if (!answer) {
                // A method that may wait: on the pool. A subscription made there must have its
                // answer sent before its first notification, so blocks wait meanwhile.
                holding_ = msg.find("eth_subscribe") != std::string::npos;
                // run() holds the connection until this returns. (No shared_ptr copy here: GCC
                // 12 releases such a local of a coroutine twice.)
                answer = co_await net::co_spawn(
                    hub_.workers.get_executor(),
                    [this, &msg, &call]() -> net::awaitable<std::optional<std::string>> {
                        co_return serveRpcMessage(msg, *hub_.d, call, hub_.limits, true);
                    },
                    net::use_awaitable);
                // Blocks that arrived meanwhile stay in `held_` until after the answer is queued
                // below.
                holding_ = false;
            }
            if (closed_)
                co_return;
            // An empty answer sends nothing.
            if (answer && !answer->empty()) {
                answer->push_back('\n');
                enqueue(std::move(*answer));
            }
            // Held blocks go out only after the answer, so a new subscription's id reaches the
            // client before its first notification.
            for (const auto& ev : held_)
                deliver(*ev);
            held_.clear();
        }
    }

    void deliver(const BlockEvent& ev) {
        if (closed_)
            return;
        std::unique_lock lock(subMu_);
        // A missing block closes only connections that have subscriptions, since they would
        // otherwise silently skip it.
        if (ev.missing) {
            if (subs_.empty())
                return;
            // Unlocked first because `closeNow` takes `subMu_` itself.
            lock.unlock();
            closeNow("block " + std::to_string(ev.height) +
                     " left the index before it could be sent");
            return;
        }
        for (const auto& [id, s] : subs_) {
            // A subscription made at height 100 skips block 100 and starts at 101.
            if (ev.height <= s.after)
                continue;
            if (s.kind == Subscription::Kind::Heads) {
                enqueue(notification(id, ev.head));
            } else if (s.kind == Subscription::Kind::Logs) {
                for (const auto& l : ev.logs)
                    if (s.filter.selects(l.address, l.topics))
                        enqueue(notification(id, l.json));
            }
            if (closed_)
                return;
        }
    }

    /// On the connection's thread, maybe under the subscription lock.
    void enqueue(std::string msg) {
        // After one overflow, every later message is dropped until the posted close runs.
        if (closed_ || closed_pending_)
            return;
        // `push` fails when the queue would go over `maxQueueBytes`.
        if (!writer_.push(std::move(msg))) {
            // Closing takes the subscription lock, which the caller may hold: close next.
            closed_pending_ = true;
            // The close is posted rather than done here because `closeNow` locks `subMu_`, which
            // `deliver` may be holding.
            net::post(ex_, [self = shared_from_this()] {
                self->closed_pending_ = false;
                self->closeNow("outgoing queue over " +
                               std::to_string(self->writer_.maxQueueBytes()) +
                               " bytes (the client reads too slowly)");
            });
            return;
        }
        // Starts writing out what is queued.
        writer_.flush();
    }

    std::shared_ptr<WsSlot> slot_;
    WsHub::Impl& hub_;
    net::any_io_executor ex_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::http::request<beast::http::string_body> request_;
    std::string peer_;
    CancelSource cancel_;

    // The connection's thread only.
    WsWriter writer_;
    // Atomic because `subscribe` reads it from pool threads.
    std::atomic<bool> closed_{false};  // also read by methods on the pool
    // Set when a failed push has posted a close that has not run yet.
    bool closed_pending_ = false;
    bool holding_ = false;
    std::vector<std::shared_ptr<const BlockEvent>> held_;

    // Also touched by methods run on the pool.
    std::mutex subMu_;
    std::map<std::string, Subscription> subs_;
    std::uint64_t nextSub_ = 1;
};

// ---- hub ---------------------------------------------------------------------------------------

void WsHub::Impl::handle(HttpContext& ctx) {
    if (!isWebSocketUpgrade(ctx.request())) {
        writePlainError(ctx.response(), 400, "websocket upgrade expected");
        return;
    }
    // Enforces the stopping flag and the `maxConnections` cap, counting admitted connections in
    // `open`; a null slot means the request is not admitted.
    auto slot = admitLongLived(ctx, shared_from_this(), stopping, open, opts.maxConnections,
                               "too many websocket connections");
    if (!slot)
        return;
    ctx.takeOver([slot](std::unique_ptr<RawConnection> raw) {
        auto conn = std::make_shared<WsConn>(slot, std::move(raw));
        // Registered before the coroutine starts, so the poller can see the connection and
        // `closeNow` can erase it by `id_`.
        slot->owner->conns.add(conn, conn->id_);
        net::co_spawn(conn->executor(), WsConn::run(conn), net::detached);
    });
}

std::shared_ptr<const BlockEvent> WsHub::Impl::buildEvent(std::uint64_t height) {
    auto ev = std::make_shared<BlockEvent>();
    ev->height = height;
    const auto b = app.RPC_GetBlockByNumber(static_cast<std::int64_t>(height));
    // The block is not in the index: the event carries only its height, and subscribers are closed
    // on delivery.
    if (!b) {
        ev->missing = true;
        return ev;
    }
    const Bytes& hash = blockDisplayHash(*b);
    JsonWriter w;
    writeHead(w, *b, BytesView(hash.data(), hash.size()));
    ev->head = w.take();
    // Logs are built only while some connection has a logs subscription.
    if (logSubs.load() > 0) {
        forEachBlockLog(app, *b, LogSource::WithStore,
                        [&](const app::liteLog& log, const Hash& txHash, const LogPlacement& at) {
                            writeLog(w, log, txHash, at);
                            ev->logs.push_back(EventLog{log.address, log.Topics, w.take()});
                            return true;
                        });
    }
    return ev;
}

void WsHub::Impl::pollLoop() {
    // Starts at the current head, so blocks committed before the poller started produce no events.
    std::uint64_t last = app.RPC_BlockNumber();
    std::unique_lock lock(pollMu);
    for (;;) {
        pollCv.wait_for(lock, opts.pollInterval, [&] { return stopping.load(); });
        if (stopping.load())
            return;
        // Unlocked while blocks are built and posted so `stop()` can take `pollMu`.
        lock.unlock();
        const std::uint64_t head = app.RPC_BlockNumber();
        if (head > last) {
            // A snapshot of the live connections: connections that open later do not get these
            // blocks.
            const auto targets = conns.live();
            // With no listeners the poller jumps straight to the head without building events, for
            // example from last 5 to head 9.
            if (targets.empty())
                last = head;
            // Each block from last+1 to head is built once and shared: last 5 and head 7 give
            // events for 6 and 7.
            for (; last < head && !stopping.load(); ++last) {
                auto ev = buildEvent(last + 1);
                if (ev->missing)
                    logf("[rpc] ws: block %d left the index before it could be sent; closing "
                         "its subscribers",
                         ev->height);
                for (const auto& c : targets)
                    net::post(c->executor(), [c, ev] { c->onBlock(ev); });
            }
        }
        lock.lock();
    }
}

void WsHub::Impl::stop() {
    {
        std::lock_guard lock(pollMu);
        // Repeated calls (for example the destructor after an explicit stop) return at once.
        if (stopped)
            return;
        stopped = true;
        stopping.store(true);
    }
    pollCv.notify_all();
    // The poller is joined before the connections are closed, so it posts no new events after that
    // point.
    if (poller.joinable())
        poller.join();
    for (const auto& c : conns.live())
        net::post(c->executor(), [c] { c->closeNow({}); });
    // Let the connections run out (their I/O contexts still run) before the pool goes.
    for (int i = 0; i < 200 && open.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Joins the pool threads, which waits for methods still running there.
    workers.join();
}

WsHub::WsHub(app::OrvexApp& app,
             std::shared_ptr<const RpcDispatcher> dispatcher,
             RpcLimits limits,
             WsOptions options)
    : impl_(std::make_shared<Impl>(app, std::move(dispatcher), limits, options)) {}

WsHub::~WsHub() {
    stop();
}

void WsHub::addRoutes(HttpServer& server) {
    RouteOptions o;
    // A body limit of 0: the upgrade request carries no body.
    o.bodyLimit = [](const HttpRequest&) -> std::uint64_t { return 0; };
    server.handle(
        "/ws", [impl = impl_](HttpContext& ctx) { impl->handle(ctx); }, o);
}

void WsHub::start() {
    std::lock_guard lock(impl_->pollMu);
    // Starting again, or after `stop`, does nothing.
    if (impl_->started || impl_->stopped)
        return;
    impl_->started = true;
    // The raw pointer stays valid because `stop` joins this thread before `impl_` can be released.
    impl_->poller = std::thread([impl = impl_.get()] { impl->pollLoop(); });
}

void WsHub::stop() {
    impl_->stop();
}

std::size_t WsHub::connections() const {
    return impl_->open.load();
}

void registerSubscriptionMethods(RpcDispatcher& d) {
    d.add("eth_subscribe", [](const RpcParams& p, RpcCallContext& ctx) {
        // A null notifier means the transport cannot push notifications, so the call is refused
        // with -32601.
        if (ctx.notifier == nullptr)
            return RpcOutcome::answer({-32601, "notifications not supported", {}});
        return ctx.notifier->subscribe(p);
    });
    d.add("eth_unsubscribe", [](const RpcParams& p, RpcCallContext& ctx) {
        if (ctx.notifier == nullptr)
            return RpcOutcome::answer({-32601, "notifications not supported", {}});
        return ctx.notifier->unsubscribe(p);
    });
}

}  // namespace orvex::rpc
