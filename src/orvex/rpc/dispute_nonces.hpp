#pragma once

// The dispute nonce registry: nonces the dispute callback has accepted, each with the Unix
// second of its first use, kept in a file so that a replay is refused across restarts too.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "orvex/app/int_map_file.hpp"

namespace orvex::rpc {

class DisputeNonces {
  public:
    /// The most nonces kept. Recording one more first drops the expired ones, then the oldest,
    /// so the newest stay refused as replays.
    static constexpr std::size_t kCapacity = 512;
    /// The longest nonce accepted (longer ones are refused before they are recorded).
    static constexpr std::size_t kMaxNonceBytes = 128;

    /// `ttlSec` ≤ 0: a used nonce never expires. An empty path keeps the table in memory only.
    DisputeNonces(std::string path, std::int64_t ttlSec);

    /// Reads the file (once, before any request): keeps the entries not expired. A damaged file
    /// is reported and set aside. Returns the number kept.
    std::size_t load();
    /// True when `nonce` is accepted: empty (no replay check asked), new, or expired. An accepted
    /// non-empty nonce is recorded and the file rewritten before this returns, so a crash after
    /// the answer cannot forget it.
    bool check(std::string_view nonce);

    std::size_t size() const;

    /// Tests only: the clock in Unix seconds.
    void setClockForTesting(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }

  private:
    std::int64_t now() const;
    bool expiredLocked(std::int64_t stored, std::int64_t now) const;
    void makeRoomLocked(std::int64_t now);
    void saveLocked();

    const std::string path_;
    const std::int64_t ttl_;
    mutable std::mutex mu_;
    app::IntMap table_;
    bool writeFailing_ = false;
    std::function<std::int64_t()> clock_;
};

}  // namespace orvex::rpc
