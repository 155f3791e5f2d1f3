#pragma once

// The dispute dedupe record: dispute key → Unix second it was handled, kept in a file so that a
// verdict is applied once even across restarts. Not locked: its owner holds the application
// lock.

#include <cstdint>
#include <string>

#include "orvex/app/int_map_file.hpp"

namespace orvex::app {

class DisputeDedupe {
  public:
    /// `ttlSec` ≤ 0: a key once handled is a repeat forever.
    DisputeDedupe(std::string path, std::int64_t ttlSec) : path_(std::move(path)), ttl_(ttlSec) {}

    /// Reads the file (a damaged one is reported and set aside) and prunes it at `now`.
    void load(std::int64_t now);
    /// True when `key` is new or its entry outlived the lifetime: it is then recorded at `now`
    /// and the file is rewritten before returning. False for a repeat.
    bool markHandled(const std::string& key, std::int64_t now);
    /// With a positive lifetime, drops entries whose time is ≤ 0 or older than now − lifetime.
    void prune(std::int64_t now);
    /// Writes the file; a failure is logged once per run of failures and otherwise ignored:
    /// the map in memory still stops repeats until a restart.
    void persist();

    std::size_t size() const { return entries_.size(); }
    const IntMap& entries() const { return entries_; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::int64_t ttl_;
    IntMap entries_;
    bool writeFailing_ = false;
};

}  // namespace orvex::app
