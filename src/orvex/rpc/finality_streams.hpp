#pragma once

// The finality streams (only with -ws.finality): /ws/finality (WebSocket) and /sse/finality
// (server-sent events) push one JSON object per finality event (a block confirmed or found
// invalid at the end of its challenge window), and each event is written to the log, sampled.
//
// The events come from whoever drains the application's dispute events and calls
// publishFinalityEvents; this object only fans them out. A slow WebSocket client is closed
// (queue over its budget or a write past its deadline) and never holds up the publisher or the
// others; an event-stream client that does not keep up loses events once 16 wait for it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "orvex/app/dispute.hpp"
#include "orvex/common/bytes.hpp"
#include "orvex/rpc/http_server.hpp"

namespace orvex::rpc {

/// One finality event as the streams publish it: the dispute event's fields.
struct FinalityEvent {
    std::int64_t height = 0;
    bool valid = false;
    Bytes blockHash;
    Bytes traceRoot;
    Bytes stateRoot;
    Bytes receiptRoot;
    Address proposer;
    Address challenger;
    bool slashProposer = false;
    bool rewardChallenger = false;
};

/// The event a finality stream carries for one applied verdict or closed window.
FinalityEvent finalityEventOf(const app::DisputeEvent& e);

/// The finality event object: ten members, sorted by key.
std::string finalityEventJson(const FinalityEvent& e);
/// The finality log object: the event's members, "ts" (local time, RFC 3339 with up to nine
/// fraction digits) and "event":"finality_event", sorted by key.
std::string finalityLogJson(const FinalityEvent& e, std::chrono::system_clock::time_point at);

struct FinalityOptions {
    std::size_t maxConnections = 1000;            // of each kind (ORVEX_WS_MAX_CONNECTIONS)
    std::uint64_t maxMessageBytes = 1'048'576;    // ORVEX_WS_MAX_MSG_BYTES
    std::chrono::milliseconds writeTimeout{2000};  // ORVEX_WS_WRITE_TIMEOUT_MS
    std::uint64_t maxQueueBytes = 1u << 20;       // per WebSocket connection
    std::size_t streamQueue = 16;                 // texts pending per event stream
};

class FinalityStreams {
  public:
    explicit FinalityStreams(FinalityOptions options = {});
    /// Stops (see stop()).
    ~FinalityStreams();
    FinalityStreams(const FinalityStreams&) = delete;
    FinalityStreams& operator=(const FinalityStreams&) = delete;

    /// Registers /ws/finality and /sse/finality. Stop before the server is shut down.
    void addRoutes(HttpServer& server);

    /// `publishFinalityEvents`: every event, in order, to every open stream, then to the log
    /// (`logFinalityEvent`): with `sampleN` above 1 only every sampleN-th event of this batch
    /// is logged (ORVEX_FINALITY_LOG_SAMPLE_N of the request that drained them). Never waits
    /// for a client. Safe from any thread.
    void publishFinalityEvents(std::span<const FinalityEvent> events, std::int64_t sampleN);

    /// Closes every stream; later publishes reach no one. Idempotent.
    void stop();

    /// Open streams (both kinds).
    std::size_t subscribers() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace orvex::rpc
