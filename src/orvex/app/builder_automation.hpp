#pragma once

// Builder relay automation: a proposer buys its height from outside builders through relays,
// remembers the assignment until the builder's payment shows up in the finalized block, and
// reports builders that never paid to the relays for slashing.
//
// Locks: `assignMu_` before `pendingMu_`; `relayPickMu_` alone and briefly; the committed-height
// hook (the application lock) is called and released before `pendingMu_` is taken. No request
// goes out while `pendingMu_` is held; `maybeAssignBuilder` holds `assignMu_` across its requests
// so that one height is never bought twice.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvex/common/bigint.hpp"
#include "orvex/common/result.hpp"
#include "orvex/app/settings.hpp"
#include "orvex/net/http_client.hpp"

namespace orvex::app {

/// A duration in the compact form operators know from Go tools: "1.5s", "5s", "250ms", "1m30s".
std::string compactDuration(std::chrono::milliseconds d);

/// One bid of a builder, as a relay lists it.
struct builderBid {
    std::string builder;
    std::string payAmount;  // base-10 digits
    std::string bundleCommitment;
    std::int64_t expiresAt = 0;  // Unix second; <= 0: no expiry
    bool assigned = false;
};

/// A relay's receipt for an assignment, kept as received.
struct builderReceiptPayload {
    std::int64_t height = 0;
    std::string builder;
    std::string bundleCommitment;
    std::string payAmount;
    std::int64_t expiresAt = 0;
    std::string bidId;
    std::string intentRoot;
    std::vector<std::string> intentsIncluded;
};

struct builderAssignResponse {
    builderReceiptPayload receipt;
    std::string signature;
};

/// A height sold to a builder and not yet paid for.
struct builderAssignment {
    std::int64_t height = 0;
    std::string builder;
    std::string bundleCommitment;
    BigInt payAmount;
    /// Unix second after which an unpaid assignment is slashed; 0: never.
    std::int64_t expiresAt = 0;
    builderReceiptPayload receipt;
    std::string signature;  // the relay's, kept and not interpreted
    std::chrono::system_clock::time_point assignedAt;
    bool slashSubmitted = false;
    std::chrono::system_clock::time_point lastSlashAttempt;  // epoch before the first
};

/// Strict readers of relay answers: wrong JSON types are errors, unknown keys are ignored,
/// missing or null members keep their zero value.
Result<std::vector<builderBid>> parseBidsResponse(std::string_view body);
Result<builderAssignResponse> parseAssignResponse(std::string_view body);

/// A payAmount as an integer: optional sign, then base-10 digits only. Longer texts than any
/// transaction value can carry are refused, so that a relay cannot make parsing expensive.
std::optional<BigInt> parsePayAmount(std::string_view text);

class builderAutomation {
  public:
    using SystemClock = std::chrono::system_clock;

    builderAutomation();
    /// Stops the slash task; a slash request in flight is cancelled.
    ~builderAutomation();
    builderAutomation(const builderAutomation&) = delete;
    builderAutomation& operator=(const builderAutomation&) = delete;

    /// Once, at start. Turns automation on when it is switched on with at least one relay and a
    /// token, logs the outcome and starts the slash task. `committedHeight` reads the
    /// application's committed height under its lock.
    void init(BuilderRelaySettings settings, std::function<std::int64_t()> committedHeight);

    bool enabled() const { return enabled_; }
    const BuilderRelaySettings& settings() const { return settings_; }

    /// The relay the next request starts at; consecutive requests start at consecutive relays.
    std::size_t nextRelayStart();

    /// One request, relay after relay from the rotation start, until one answers below 500.
    /// Transport failures and answers of 500 or more move on to the next relay.
    Result<net::HttpAnswer> doRequest(std::string_view method, std::string_view path,
                                      std::chrono::milliseconds deadline, std::string_view body,
                                      std::uint64_t maxAnswerBytes);

    Result<std::vector<builderBid>> fetchBids(std::int64_t height);
    /// The highest-paying bid still open; the earlier of equal bids.
    std::optional<builderBid> selectBestBid(const std::vector<builderBid>& bids) const;
    Result<builderAssignResponse> postAssign(std::int64_t height, std::string_view builder,
                                             std::string_view bundleCommitment);
    /// Bids, the best of them, and its assignment by a relay. "no_bids_available" when no bid
    /// qualifies.
    Result<builderAssignment> fetchAssignment(std::int64_t height);

    /// Buys `height` unless an assignment for it is open already. The caller has checked that
    /// automation is on and the builder market is active at the height.
    void maybeAssignBuilder(std::int64_t height);
    /// The payment of `height` was collected: its assignment is closed.
    void markAssignmentFulfilled(std::int64_t height);

    /// One pass of the slash task: reports every expired, unpaid assignment of a committed
    /// height whose last attempt is at least one interval old.
    void scanAssignmentsForSlash();
    orvex::Status submitSlash(const builderAssignment& a);

    /// At most this many assignments are kept; a new one beyond it pushes out the lowest height.
    static constexpr std::size_t kMaxPendingAssignments = 256;

    std::optional<builderAssignment> pendingAt(std::int64_t height);
    std::size_t pendingCount();
    /// Tests only: the clock assignments, bids and slash spacing are judged by.
    void setClockForTesting(std::function<SystemClock::time_point()> clock) {
        clock_ = std::move(clock);
    }

  private:
    void runSlashLoop();
    void stopSlashTask();
    SystemClock::time_point now() const { return clock_ ? clock_() : SystemClock::now(); }
    /// Relay-supplied text with the token blanked out, so no log line can carry it.
    std::string redact(std::string text) const;

    BuilderRelaySettings settings_;
    bool enabled_ = false;
    std::function<std::int64_t()> committedHeight_;
    std::function<SystemClock::time_point()> clock_;
    net::HttpClient http_;

    std::mutex relayPickMu_;
    std::size_t relayIdx_ = 0;

    std::mutex assignMu_;
    std::int64_t lastNoBid_ = 0;  // guarded by assignMu_

    std::mutex pendingMu_;
    std::map<std::int64_t, builderAssignment> pending_;

    std::mutex taskMu_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread slashTask_;
};

}  // namespace orvex::app
