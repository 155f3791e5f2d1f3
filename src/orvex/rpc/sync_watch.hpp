#pragma once

// Whether the application has caught up with the chain CometBFT holds. After a restart CometBFT
// replays its stored blocks into the application before it opens its own RPC; until the
// application has reached CometBFT's head, its state is old and clients must be able to tell
// (/healthz answers 503 "syncing", eth_syncing reports the progress).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/json/fwd.hpp>

namespace orvex::rpc {

/// What CometBFT's /status says of its chain.
struct CometSyncInfo {
    std::int64_t latestHeight = 0;  // last block in CometBFT's store
    bool catchingUp = false;        // block sync still fetching from peers
};

/// `result.sync_info` of a /status answer; nullopt when it is not there or malformed.
std::optional<CometSyncInfo> parseCometSyncInfo(const boost::json::object& status);

class SyncWatch {
  public:
    /// `fetch` asks CometBFT (nullopt when it does not answer); `appHeight` is the application's
    /// last committed height.
    using Fetch = std::function<std::optional<CometSyncInfo>()>;
    using AppHeight = std::function<std::int64_t()>;

    SyncWatch(Fetch fetch, AppHeight appHeight);
    ~SyncWatch();
    SyncWatch(const SyncWatch&) = delete;
    SyncWatch& operator=(const SyncWatch&) = delete;

    /// Polls every `every` on a thread of its own until destroyed.
    void start(std::chrono::milliseconds every = std::chrono::seconds(1));
    /// One poll (the thread's step; tests call it directly).
    void pollOnce();

    struct View {
        bool syncing = true;
        std::int64_t startingBlock = 0;  // the application's height when the watch began
        std::int64_t currentBlock = 0;
        std::int64_t highestBlock = 0;   // CometBFT's head as last seen, at least currentBlock
    };
    View view() const;

  private:
    const Fetch fetch_;
    const AppHeight appHeight_;
    // Syncing until CometBFT has answered once with the application at its head: during the
    // replay after a restart CometBFT's RPC is not up yet, which counts as not caught up.
    std::atomic<bool> synced_{false};
    std::atomic<std::int64_t> highest_{0};
    std::atomic<std::int64_t> starting_{-1};

    std::mutex mu_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace orvex::rpc
