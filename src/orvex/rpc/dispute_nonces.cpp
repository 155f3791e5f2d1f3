/*
 * Keeps a table of accepted dispute nonces, each mapped to the Unix second of its first use,
 * behind one mutex, and rewrites the file after each recording. load replaces the table with the
 * file's contents and drops entries that have expired. check refuses a live repeat; otherwise it
 * frees room, records the nonce at the current second and saves. Expiry needs a positive lifetime
 * and a positive stored second, so with a lifetime of 0 or less an entry stays until capacity
 * evicts it.
 */
#include "orvex/rpc/dispute_nonces.hpp"

#include <algorithm>
#include <chrono>

#include "orvex/common/durable_file.hpp"
#include "orvex/common/log.hpp"

namespace orvex::rpc {

DisputeNonces::DisputeNonces(std::string path, std::int64_t ttlSec)
    : path_(std::move(path)), ttl_(ttlSec) {}

std::int64_t DisputeNonces::now() const {
    if (clock_)
        return clock_();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The age must be strictly greater than the lifetime: with a stored second of 1000 and a lifetime
// of 100, the entry is live at 1100 and expired at 1101.
bool DisputeNonces::expiredLocked(std::int64_t stored, std::int64_t t) const {
    return ttl_ > 0 && stored > 0 && t - stored > ttl_;
}

std::size_t DisputeNonces::load() {
    std::lock_guard lock(mu_);
    table_ = app::loadIntMapFile(path_, "[dispute] nonce file");
    const std::int64_t t = now();
    std::erase_if(table_, [&](const auto& e) { return expiredLocked(e.second, t); });
    return table_.size();
}

std::size_t DisputeNonces::size() const {
    std::lock_guard lock(mu_);
    return table_.size();
}

// This does nothing below capacity. At capacity it drops every expired entry first, then removes
// the smallest first-use second, one entry at a time, until a slot is free.
void DisputeNonces::makeRoomLocked(std::int64_t t) {
    if (table_.size() < kCapacity)
        return;
    std::erase_if(table_, [&](const auto& e) { return expiredLocked(e.second, t); });
    while (table_.size() >= kCapacity) {
        const auto oldest = std::min_element(
            table_.begin(), table_.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
        table_.erase(oldest);
    }
}

bool DisputeNonces::check(std::string_view nonce) {
    // An empty nonce skips the lock, the table and the file, so it is never recorded.
    if (nonce.empty())
        return true;
    std::lock_guard lock(mu_);
    const std::int64_t t = now();
    if (auto it = table_.find(nonce); it != table_.end()) {
        if (!expiredLocked(it->second, t))
            return false;
        // An expired entry is erased so that the nonce can be recorded again with the current
        // second.
        table_.erase(it);
    }
    makeRoomLocked(t);
    table_.emplace(std::string(nonce), t);
    saveLocked();
    return true;
}

void DisputeNonces::saveLocked() {
    if (path_.empty())
        return;
    const Status st = table_.empty() ? removeFile(path_) : app::saveIntMapFile(path_, table_);
    // writeFailing_ limits a run of failed saves to one log line; the next successful save resets
    // it.
    if (!st) {
        if (!writeFailing_)
            logf("[dispute] nonce file write failed: %v", st.error());
        writeFailing_ = true;
        return;
    }
    writeFailing_ = false;
}

}  // namespace orvex::rpc
