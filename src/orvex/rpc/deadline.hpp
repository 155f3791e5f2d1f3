#pragma once

// Time-outs for gateway work that runs on a worker thread (EVM executions, broadcasts): a
// cancellation that fires at a deadline or when the request it serves is cancelled, whichever
// comes first. One watcher thread serves the whole process; it wakes only while a deadline is
// armed.

#include <chrono>
#include <memory>
#include <string>

#include "orvex/rpc/cancel.hpp"

namespace orvex::rpc {

class Deadline {
  public:
    using Clock = std::chrono::steady_clock;

    /// Armed until destroyed: fires at `at` or when `parent` fires.
    Deadline(Clock::time_point at, CancelToken parent);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    /// Cancelled at the deadline or with the parent.
    CancelToken token() const { return source_.token(); }
    /// The same signal as a plain flag (evm::InterruptScope).
    const std::atomic<bool>& flag() const { return source_.flag(); }
    /// The deadline passed (rather than the parent firing).
    bool expired() const { return Clock::now() >= at_; }

    struct Entry;  // what the watcher thread sees

  private:
    Clock::time_point at_;
    CancelSource source_;
    std::shared_ptr<Entry> entry_;
};

/// "5s" for whole seconds, else "1500ms": how time-outs are named in error texts.
std::string durationText(std::chrono::milliseconds d);

}  // namespace orvex::rpc
