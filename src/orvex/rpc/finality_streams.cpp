// Finality streams: each connection lives on one of the HTTP server's single-threaded I/O
// contexts; a publish posts the batch's texts to each connection and returns at once.

#include "orvex/rpc/finality_streams.hpp"

#include <atomic>
#include <ctime>
#include <deque>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include "orvex/common/json_writer.hpp"
#include "orvex/common/log.hpp"
#include "orvex/rpc/eth_json.hpp"
#include "orvex/rpc/http_connection.hpp"
#include "orvex/rpc/ws_writer.hpp"
#include "orvex/rpc/http_session.hpp"

namespace orvex::rpc {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

// Each await yields a tuple that starts with the error_code instead of throwing, so every loop
// below checks the code and ends itself.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Shared by the event and the log objects so both carry the same ten members; the callers open a
// sorted object, so the order of these writes does not decide the output order.
void writeEventMembers(JsonWriter& w, const FinalityEvent& e) {
    w.int64("height", e.height);
    w.boolean("valid", e.valid);
    w.hexBytes("blockHash", e.blockHash);
    w.hexBytes("traceRoot", e.traceRoot);
    w.hexBytes("stateRoot", e.stateRoot);
    w.hexBytes("receiptRoot", e.receiptRoot);
    writeChecksumAddress(w.key("proposer"), e.proposer);
    writeChecksumAddress(w.key("challenger"), e.challenger);
    w.boolean("slashProposer", e.slashProposer);
    w.boolean("rewardChallenger", e.rewardChallenger);
}

/// RFC 3339 in local time: "2026-12-16T01:02:03.5+01:00", the fraction without trailing zeros
/// (none when zero), "Z" for UTC.
std::string rfc3339(std::chrono::system_clock::time_point at) {
    // Whole nanoseconds since the epoch are split into the seconds that localtime_r takes and a
    // remainder from 0 to 999,999,999.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
    const std::time_t secs = static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(ns).count());
    // For example, 1,500,000,000 ns gives secs 1 and frac 500,000,000.
    auto frac = static_cast<long>((ns - std::chrono::floor<std::chrono::seconds>(ns)).count());
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf, n);
    // A zero remainder writes no fraction at all, not ".0".
    if (frac > 0) {
        char digits[24];
        // The nine-digit zero padding keeps place value: 500,000,000 prints "500000000" and is
        // trimmed to "5" (".5"), while 1 prints "000000001" and keeps all nine digits.
        std::snprintf(digits, sizeof digits, "%09ld", frac);
        std::string f(digits);
        while (!f.empty() && f.back() == '0')
            f.pop_back();
        out += "." + f;
    }
    // tm_gmtoff is the local offset east of UTC in seconds, as set by localtime_r. For example,
    // 3600 writes "+01:00", and -19800 writes "-05:30" (19800 / 3600 = 5, 1800 / 60 = 30).
    const long off = tm.tm_gmtoff;
    if (off == 0) {
        out += "Z";
    } else {
        const long a = off < 0 ? -off : off;
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600,
                      (a % 3600) / 60);
        out += buf;
    }
    return out;
}

}  // namespace

// Aggregate initialization, so the values must follow FinalityEvent's member order.
FinalityEvent finalityEventOf(const app::DisputeEvent& e) {
    return FinalityEvent{e.Height,     e.Valid,    e.BlockHash,  e.TraceRoot,
                         e.StateRoot,  e.ReceiptRoot, e.Proposer, e.Challenger,
                         e.SlashProposer, e.RewardChallenger};
}

std::string finalityEventJson(const FinalityEvent& e) {
    JsonWriter w;
    w.beginSortedObject();
    writeEventMembers(w, e);
    w.endObject();
    return w.take();
}

std::string finalityLogJson(const FinalityEvent& e, std::chrono::system_clock::time_point at) {
    JsonWriter w;
    w.beginSortedObject();
    writeEventMembers(w, e);
    // "ts" and "event" fall into key order among the event's members, because the object is
    // sorted.
    w.string("ts", rfc3339(at));
    w.string("event", "finality_event");
    w.endObject();
    return w.take();
}

class FinalityWs;
class FinalitySse;

// The route handlers hold this by shared_ptr, and admitLongLived is handed shared_from_this().
// `stopping` is set once by stop(). wsOpen and sseOpen are the counts that admitLongLived checks
// against maxConnections and that subscribers() sums.
struct FinalityStreams::Impl : std::enable_shared_from_this<FinalityStreams::Impl> {
    explicit Impl(FinalityOptions o) : opts(o) {}
    FinalityOptions opts;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> wsOpen{0};
    std::atomic<std::size_t> sseOpen{0};
    LongLivedSet<FinalityWs> ws;
    LongLivedSet<FinalitySse> sse;

    void handleWs(HttpContext& ctx);
    void handleSse(HttpContext& ctx);
};

using CapSlot = LongLivedSlot<FinalityStreams::Impl>;

/// A /ws/finality subscriber: reads and discards what the client sends; events are queued and
/// written one at a time under a deadline.
class FinalityWs : public std::enable_shared_from_this<FinalityWs> {
  public:
    // Member initializers run in declaration order. ex_ is read from raw->stream before ws_ moves
    // the stream out, and writer_ is built from ws_ and hub_, both already set.
    FinalityWs(std::shared_ptr<CapSlot> slot, std::unique_ptr<RawConnection> raw)
        : slot_(std::move(slot)),
          hub_(*slot_->owner),
          ex_(raw->stream.get_executor()),
          ws_(std::move(raw->stream)),
          request_(std::move(raw->request)),
          writer_(ws_, hub_.opts.maxQueueBytes, hub_.opts.writeTimeout) {}

    // Filled in when the connection is added to the hub's set, and used by close() to erase it.
    std::uint64_t id = 0;
    const net::any_io_executor& executor() const { return ex_; }

    // `self` keeps the connection alive for the whole coroutine, so the writer's close callback
    // can hold a plain pointer. Queued sends are flushed only once the handshake sets accepted_.
    // After that, the loop just waits for the read to fail or for close() to mark the connection
    // closed.
    static net::awaitable<void> run(std::shared_ptr<FinalityWs> self) {
        auto& c = *self;
        c.writer_.attach(self, [p = self.get()](const std::string& why) { p->close(why); });
        c.ws_.set_option(
            websocket::stream_base::timeout::suggested(beast::role_type::server));
        c.ws_.read_message_max(c.hub_.opts.maxMessageBytes);
        auto [aec] = co_await c.ws_.async_accept(c.request_, kTuple);
        if (!aec) {
            c.accepted_ = true;
            c.ws_.text(true);
            // An empty batch pushes nothing, but now that accepted_ is set, it flushes the texts
            // that sends queued during the handshake.
            c.send(std::make_shared<const std::vector<std::string>>());  // what waited
            beast::flat_buffer buf;
            for (;;) {
                buf.clear();
                auto [rec, n] = co_await c.ws_.async_read(buf, kTuple);
                (void)n;
                // The client's messages are discarded. A read error comes from the client leaving,
                // or from close() shutting the socket, which ends this loop.
                if (rec || c.closed_)
                    break;
            }
        }
        c.close({});
    }

    /// On the connection's thread. Events queue until the handshake is done.
    void send(const std::shared_ptr<const std::vector<std::string>>& texts) {
        // A push that would pass maxQueueBytes fails, and the connection is closed with the reason
        // logged; the rest of the batch is not queued.
        for (const auto& t : *texts) {
            if (closed_)
                return;
            if (!writer_.push(t)) {
                close("finality queue over " + std::to_string(hub_.opts.maxQueueBytes) +
                      " bytes (the client reads too slowly)");
                return;
            }
        }
        if (accepted_)
            writer_.flush();
    }

    // closed_ makes repeat calls do nothing. Shutting down and closing the socket makes run's
    // pending read fail, and erasing the id drops the hub's entry.
    void close(const std::string& why) {
        if (closed_)
            return;
        closed_ = true;
        if (!why.empty())
            logf("[rpc] finality ws: %s; closing the connection", why);
        writer_.stop();
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both,
                                                       ignored);
        beast::get_lowest_layer(ws_).close();
        hub_.ws.erase(id);
    }

  private:
    std::shared_ptr<CapSlot> slot_;
    FinalityStreams::Impl& hub_;
    net::any_io_executor ex_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::http::request<beast::http::string_body> request_;
    WsWriter writer_;
    bool accepted_ = false;
    bool closed_ = false;
};

/// A /sse/finality stream: at most `streamQueue` texts wait; more are dropped for this stream.
class FinalitySse : public std::enable_shared_from_this<FinalitySse> {
  public:
    FinalitySse(std::shared_ptr<CapSlot> slot, std::unique_ptr<RawConnection> raw)
        : slot_(std::move(slot)),
          hub_(*slot_->owner),
          ex_(raw->stream.get_executor()),
          stream_(std::move(raw->stream)),
          chunked_(raw->request.version() >= 11) {}

    std::uint64_t id = 0;
    const net::any_io_executor& executor() const { return ex_; }

    /// Watches the client: anything but more bytes (it left, or the server closed us) ends the
    /// stream.
    static net::awaitable<void> run(std::shared_ptr<FinalitySse> self) {
        auto& c = *self;
        char sink[512];
        // Client bytes are discarded; only an error or close() ends the stream.
        for (;;) {
            auto [ec, n] = co_await c.stream_.async_read_some(net::buffer(sink), kTuple);
            (void)n;
            if (ec || c.closed_)
                break;
        }
        c.close();
    }

    // This runs on the connection's executor (publish posts it there), as does writeLoop, so
    // pending_ and writing_ are touched from one thread. writing_ keeps at most one writeLoop
    // running.
    void offer(const std::shared_ptr<const std::vector<std::string>>& texts) {
        for (const auto& t : *texts) {
            if (closed_)
                return;
            // With the default streamQueue of 16, a 20-event batch on an idle stream queues 16 and
            // drops the last 4 for this stream only.
            if (pending_.size() >= hub_.opts.streamQueue)
                continue;  // dropped for this stream only
            pending_.push_back(t);
        }
        if (!writing_ && !pending_.empty() && !closed_) {
            writing_ = true;
            net::co_spawn(ex_, writeLoop(shared_from_this()), net::detached);
        }
    }

    void close() {
        if (closed_)
            return;
        closed_ = true;
        error_code ignored;
        stream_.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
        stream_.close();
        // Clearing the queue makes a running writeLoop stop at its next check.
        pending_.clear();
        hub_.sse.erase(id);
    }

  private:
    // Each event is written and awaited on its own. Texts that offer() adds meanwhile are picked
    // up by the same loop. Resetting writing_ at the end lets the next offer() start a new loop.
    static net::awaitable<void> writeLoop(std::shared_ptr<FinalitySse> self) {
        auto& c = *self;
        while (!c.pending_.empty() && !c.closed_) {
            std::string out;
            if (!c.headSent_) {
                // The status line and headers go with the first event.
                out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                      "Cache-Control: no-cache\r\nConnection: keep-alive\r\n";
                out += c.chunked_ ? "Transfer-Encoding: chunked\r\n\r\n" : "\r\n";
                c.headSent_ = true;
            }
            const std::string event = "data: " + c.pending_.front() + "\n\n";
            c.pending_.pop_front();
            if (c.chunked_) {
                char size[24];
                // The chunk size is hex: a 300-byte event is framed as "12c\r\n", the event, then
                // "\r\n".
                std::snprintf(size, sizeof size, "%zx\r\n", event.size());
                out += size;
                out += event;
                out += "\r\n";
            } else {
                out += event;
            }
            auto [ec, n] = co_await net::async_write(c.stream_, net::buffer(out), kTuple);
            (void)n;
            if (ec) {
                c.close();
                break;
            }
        }
        c.writing_ = false;
    }

    std::shared_ptr<CapSlot> slot_;
    FinalityStreams::Impl& hub_;
    net::any_io_executor ex_;
    beast::tcp_stream stream_;
    bool chunked_;
    std::deque<std::string> pending_;
    bool writing_ = false;
    bool headSent_ = false;
    bool closed_ = false;
};

// Only a WebSocket upgrade is accepted here. A null slot means the connection was not admitted
// (stopping, or at the cap), and nothing more is done.
void FinalityStreams::Impl::handleWs(HttpContext& ctx) {
    if (!isWebSocketUpgrade(ctx.request())) {
        writePlainError(ctx.response(), 400, "websocket upgrade expected");
        return;
    }
    auto slot = admitLongLived(ctx, shared_from_this(), stopping, wsOpen, opts.maxConnections,
                               "too many finality subscribers");
    if (!slot)
        return;
    // The callback gets the raw connection. It registers the subscriber before spawning run(), so
    // a publish after that reaches it, and run() starts on the connection's own executor.
    ctx.takeOver([slot](std::unique_ptr<RawConnection> raw) {
        auto c = std::make_shared<FinalityWs>(slot, std::move(raw));
        slot->owner->ws.add(c, c->id);
        net::co_spawn(c->executor(), FinalityWs::run(c), net::detached);
    });
}

// No upgrade check here: any request to the path becomes an event stream once it is admitted.
void FinalityStreams::Impl::handleSse(HttpContext& ctx) {
    auto slot = admitLongLived(ctx, shared_from_this(), stopping, sseOpen, opts.maxConnections,
                               "too many finality subscribers");
    if (!slot)
        return;
    ctx.takeOver([slot](std::unique_ptr<RawConnection> raw) {
        auto c = std::make_shared<FinalitySse>(slot, std::move(raw));
        slot->owner->sse.add(c, c->id);
        net::co_spawn(c->executor(), FinalitySse::run(c), net::detached);
    });
}

FinalityStreams::FinalityStreams(FinalityOptions options)
    : impl_(std::make_shared<Impl>(options)) {}

FinalityStreams::~FinalityStreams() {
    stop();
}

void FinalityStreams::addRoutes(HttpServer& server) {
    RouteOptions noBody;
    // Neither stream takes a request body, so the route's body limit is zero bytes.
    noBody.bodyLimit = [](const HttpRequest&) -> std::uint64_t { return 0; };
    server.handle(
        "/ws/finality", [impl = impl_](HttpContext& ctx) { impl->handleWs(ctx); }, noBody);
    server.handle(
        "/sse/finality", [impl = impl_](HttpContext& ctx) { impl->handleSse(ctx); }, noBody);
}

// Each batch's texts are built once and shared by pointer across every post. WebSocket texts end
// with a newline, while event-stream texts get their "data:" framing in writeLoop. The log is
// written even after stop().
void FinalityStreams::publishFinalityEvents(std::span<const FinalityEvent> events,
                                            std::int64_t sampleN) {
    auto& im = *impl_;
    if (events.empty())
        return;
    // An empty batch returns before the log as well, so it logs nothing.
    auto wsTexts = std::make_shared<std::vector<std::string>>();
    auto sseTexts = std::make_shared<std::vector<std::string>>();
    for (const auto& e : events) {
        sseTexts->push_back(finalityEventJson(e));
        wsTexts->push_back(sseTexts->back() + "\n");
    }
    if (!im.stopping.load()) {
        for (const auto& c : im.ws.live())
            net::post(c->executor(), [c, wsTexts] { c->send(wsTexts); });
        for (const auto& c : im.sse.live())
            net::post(c->executor(), [c, sseTexts] { c->offer(sseTexts); });
    }
    // `logFinalityEvent`, the counter shared by this batch.
    std::int64_t count = 0;
    // One timestamp for every event of the batch.
    const auto now = std::chrono::system_clock::now();
    for (const auto& e : events) {
        // The count runs per batch: with sampleN 3 and seven events, only the 3rd and 6th are
        // logged. A sampleN of 1 or less logs every event.
        if (sampleN > 1 && ++count % sampleN != 0)
            continue;
        logf("%s", finalityLogJson(e, now));
    }
}

// exchange makes only the first call act. Each close is posted to its connection's own executor.
// The loop then polls the open counts every 10 ms for up to about two seconds, and returns even if
// some are still open.
void FinalityStreams::stop() {
    auto& im = *impl_;
    if (im.stopping.exchange(true))
        return;
    for (const auto& c : im.ws.live())
        net::post(c->executor(), [c] { c->close({}); });
    for (const auto& c : im.sse.live())
        net::post(c->executor(), [c] { c->close(); });
    for (int i = 0; i < 200 && im.wsOpen.load() + im.sseOpen.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::size_t FinalityStreams::subscribers() const {
    return impl_->wsOpen.load() + impl_->sseOpen.load();
}

}  // namespace orvex::rpc
