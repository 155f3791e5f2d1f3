/*
 * Tracks whether the application has caught up with CometBFT. `start` runs a thread that calls
 * `pollOnce` on a fixed period. `pollOnce` asks the two injected callbacks for CometBFT's status
 * and the application's height, then stores the results in atomics, so `view` can read them from
 * any thread without the mutex. The mutex and condition variable only serve shutdown: the
 * destructor sets `stop_`, wakes the thread and joins it.
 */
#include "orvex/rpc/sync_watch.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "orvex/common/settings.hpp"

namespace orvex::rpc {

std::optional<CometSyncInfo> parseCometSyncInfo(const boost::json::object& status) {
    const auto* result = status.if_contains("result");
    if (result == nullptr || !result->is_object())
        return std::nullopt;
    const auto* sync = result->get_object().if_contains("sync_info");
    if (sync == nullptr || !sync->is_object())
        return std::nullopt;
    const auto* latest = sync->get_object().if_contains("latest_block_height");
    const auto* catching = sync->get_object().if_contains("catching_up");
    // CometBFT writes 64-bit integers as decimal strings.
    if (latest == nullptr || !latest->is_string() || catching == nullptr || !catching->is_bool())
        return std::nullopt;
    const auto height = parseDecimalInt64(std::string_view(latest->get_string()));
    // Negative heights are treated as malformed.
    if (!height || *height < 0)
        return std::nullopt;
    return CometSyncInfo{*height, catching->get_bool()};
}

SyncWatch::SyncWatch(Fetch fetch, AppHeight appHeight)
    : fetch_(std::move(fetch)), appHeight_(std::move(appHeight)) {}

SyncWatch::~SyncWatch() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    // Not joinable when `start` was never called.
    if (thread_.joinable())
        thread_.join();
}

void SyncWatch::start(std::chrono::milliseconds every) {
    thread_ = std::thread([this, every] {
        std::unique_lock lock(mu_);
        while (!stop_) {
            // Unlocked during the poll so the destructor can set `stop_` without waiting out a
            // slow fetch.
            lock.unlock();
            pollOnce();
            lock.lock();
            // The predicate ends the wait early once `stop_` is set.
            wake_.wait_for(lock, every, [this] { return stop_; });
        }
    });
}

void SyncWatch::pollOnce() {
    const std::int64_t app = appHeight_();
    std::int64_t unset = -1;
    // -1 marks "unset", so only the first poll records the starting height.
    starting_.compare_exchange_strong(unset, app);
    const std::optional<CometSyncInfo> info = fetch_();
    if (!info)
        return;  // CometBFT silent: keep what was last known
    // Kept even when the application is ahead, for example app 11 with CometBFT at 10 gives 11.
    highest_.store(std::max(info->latestHeight, app));
    // CometBFT stores a block before the application finalizes it: one behind is caught up.
    synced_.store(!info->catchingUp && app >= info->latestHeight - 1);
}

SyncWatch::View SyncWatch::view() const {
    View v;
    v.currentBlock = appHeight_();
    v.syncing = !synced_.load();
    // Before the first poll `starting_` is still -1, which is reported as 0.
    v.startingBlock = std::max<std::int64_t>(starting_.load(), 0);
    v.highestBlock = std::max(highest_.load(), v.currentBlock);
    return v;
}

}  // namespace orvex::rpc
