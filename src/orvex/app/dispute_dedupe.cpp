/*
 * Records each handled dispute key with the second it was handled, and rewrites the file on every
 * new key so that repeats are still refused after a restart; with a positive lifetime, expired
 * entries are dropped on load and during markHandled.
 */
#include "orvex/app/dispute_dedupe.hpp"

#include "orvex/common/log.hpp"

namespace orvex::app {

void DisputeDedupe::load(std::int64_t now) {
    entries_ = loadIntMapFile(path_, "[dispute] dedupe file");
    prune(now);
}

bool DisputeDedupe::markHandled(const std::string& key, std::int64_t now) {
    // Prunes whenever the count is a multiple of 100, including an empty map.
    if (entries_.size() % 100 == 0)
        prune(now);
    if (auto it = entries_.find(key); it != entries_.end()) {
        if (ttl_ <= 0)
            return false;
        // With ttl_ at 100, a key handled at 50 is a repeat through 150 and is handled again at
        // 151; an entry time of 0 or less never blocks.
        if (it->second > 0 && now - it->second <= ttl_)
            return false;
    }
    entries_[key] = now;
    persist();
    return true;
}

void DisputeDedupe::prune(std::int64_t now) {
    if (ttl_ <= 0)
        return;
    std::erase_if(entries_, [&](const auto& e) { return e.second <= 0 || e.second < now - ttl_; });
}

void DisputeDedupe::persist() {
    if (path_.empty())
        return;
    if (auto st = saveIntMapFile(path_, entries_); !st) {
        if (!writeFailing_)
            logf("[dispute] dedupe file write failed: %v", st.error());
        writeFailing_ = true;
        return;
    }
    writeFailing_ = false;
}

}  // namespace orvex::app
