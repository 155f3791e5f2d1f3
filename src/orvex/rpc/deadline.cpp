/*
 * Deadlines are enforced by one process-wide watcher thread. Each Deadline registers a shared
 * Entry holding its time, parent token and cancel source, and removes it when destroyed. The
 * watcher starts on the first add and sleeps while no entry is registered. While entries exist it
 * scans all of them under the same mutex every tick, cancelling each one that is past its time or
 * whose parent has fired.
 */
#include "orvex/rpc/deadline.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

namespace orvex::rpc {

struct Deadline::Entry {
    Clock::time_point at;
    CancelToken parent;
    CancelSource source;
};

namespace {

/// Granularity of the watch: a deadline fires at most this late.
constexpr auto kTick = std::chrono::milliseconds(10);

class Watcher {
  public:
    static Watcher& instance() {
        // Never destroyed: workers may arm deadlines while the process exits.
        static Watcher* w = new Watcher();
        return *w;
    }

    void add(std::shared_ptr<Deadline::Entry> e) {
        std::lock_guard lock(mu_);
        entries_.insert(std::move(e));
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
        cv_.notify_one();
    }
    void remove(const std::shared_ptr<Deadline::Entry>& e) {
        std::lock_guard lock(mu_);
        entries_.erase(e);
    }

  private:
    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            // The first wait blocks until an entry exists, and add's notify ends it. The wait at
            // the end sleeps one tick between scans, so a deadline fires up to about kTick late.
            cv_.wait(lock, [this] { return !entries_.empty(); });
            const auto now = Deadline::Clock::now();
            for (const auto& e : entries_)
                if (!e->source.cancelled() && (now >= e->at || e->parent.cancelled()))
                    e->source.cancel();
            cv_.wait_for(lock, kTick);
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::unordered_set<std::shared_ptr<Deadline::Entry>> entries_;
    std::thread thread_;
};

}  // namespace

Deadline::Deadline(Clock::time_point at, CancelToken parent)
    : at_(at), entry_(std::make_shared<Entry>(Entry{at, std::move(parent), source_})) {
    Watcher::instance().add(entry_);
}

Deadline::~Deadline() {
    Watcher::instance().remove(entry_);
}

// Example: 5000 ms gives "5s", 1500 ms gives "1500ms", and 0 gives "0s".
std::string durationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0)
        return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

}  // namespace orvex::rpc
