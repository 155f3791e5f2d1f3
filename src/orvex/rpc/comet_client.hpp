#pragma once

// The HTTP client for CometBFT's own RPC (plain http) over the shared outgoing client: a small
// keep-alive pool, and `callCometBFT` with its retry and back-off rules.
//
// Calls block the calling thread (the client runs its sockets on a thread of its own), so they
// belong on the server's blocking pool: register methods that use it with `blocking`, and
// offload HTTP handlers that use it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "orvex/common/result.hpp"
#include "orvex/rpc/cancel.hpp"
#include "orvex/rpc/http_server.hpp"

namespace orvex::rpc {

struct CometClientSettings {
    std::int64_t timeoutMs = 3000;      // whole exchange; 0 or less: no limit
    std::int64_t retries = 2;           // extra attempts after the first
    std::int64_t backoffMs = 150;       // base of the linear back-off
    std::int64_t idleTimeoutSec = 30;   // idle pooled connection lifetime and TCP keep-alive
    std::int64_t dialTimeoutMs = 1000;  // TCP connect; 0 or less: no limit of its own

    /// ORVEX_COMETBFT_RPC_* when valid (at least 1; retries at least 0), else COMETBFT_RPC_*
    /// taken as read (a negative retry count counting as 0), else the default. Read once at
    /// start (defined with the other readers in rpc/settings.cpp).
    static CometClientSettings fromEnv();
};

/// Why an exchange failed, for the retry decision.
enum class UpstreamFailure : std::uint8_t {
    Other,      // judged by its text
    Eof,        // the peer ended the stream early
    Timeout,    // a deadline passed
    Cancelled,  // the caller's request was cancelled
};

struct UpstreamError {
    std::string message;
    UpstreamFailure kind = UpstreamFailure::Other;
    Error toError() const { return Error(message); }
};

/// One HTTP answer.
struct UpstreamReply {
    int status = 0;
    std::string body;
};

class CometClient {
  public:
    explicit CometClient(CometClientSettings settings = {});
    ~CometClient();
    CometClient(const CometClient&) = delete;
    CometClient& operator=(const CometClient&) = delete;

    const CometClientSettings& settings() const { return settings_; }

    /// One HTTP exchange (no retries): `method` to `url` ("http://host[:port][/path]"), with
    /// `body` sent as application/json when given. Safe to call from many threads.
    std::expected<UpstreamReply, UpstreamError> exchange(const CancelToken& cancel,
                                                         std::string_view method,
                                                         std::string_view url,
                                                         const std::string* body);

    /// Idle pooled connections (for tests).
    std::size_t idleConnections() const;

    struct Impl;

  private:
    CometClientSettings settings_;
    std::unique_ptr<Impl> impl_;
};

/// `isRetryableError`: end of input, deadlines and time-outs, and texts holding "eof",
/// "connection reset", "broken pipe" or "connection refused" (compared lower-cased).
bool isRetryableError(const UpstreamError& e);
bool isRetryableError(const Error& e);

/// `retryBackoff`: backoffMs × (attempt + 1), attempt counting from 0.
std::chrono::milliseconds retryBackoff(const CometClientSettings& s, std::int64_t attempt);

/// `callCometBFT`: up to retries + 1 exchanges; an answer below 500 is decoded as one JSON
/// object, 500 and above fail as "upstream http %d" and are always retried.
Result<boost::json::object> callCometBFT(CometClient& client, const CancelToken& cancel,
                                         std::string_view method, std::string_view url,
                                         std::optional<std::string_view> body);

/// `checkUpstreamResult`: "%s code=%d log=%s" (or without the log) when `object` has a
/// non-zero numeric "code"; no error otherwise (absent object, no code, not a number, 0).
Status checkUpstreamResult(std::string_view label, const boost::json::object* object);

/// `fetchConsensusKey`: the node's key from `cometBase`/status, as compact JSON with sorted
/// members {"address","base64","hex","type"}, or {"error":"upstream_unreachable"}.
std::string fetchConsensusKey(CometClient& client, std::string_view cometBase,
                              const CancelToken& cancel);

/// What CometBFT's /net_info says of the node's peer-to-peer side.
struct NetInfo {
    bool listening = false;
    std::uint64_t peers = 0;
};

/// `cometBase`/net_info: "listening" and "n_peers" (a decimal text, or a number). An answer
/// without a readable "n_peers" is an error, never 0 peers.
Result<NetInfo> fetchNetInfo(CometClient& client, std::string_view cometBase,
                             const CancelToken& cancel);

/// The /consensus-key handler (runs the upstream call on the blocking pool).
HttpHandler makeConsensusKeyHandler(std::shared_ptr<CometClient> client, std::string cometBase);

}  // namespace orvex::rpc
