#pragma once

// The dispute files: one JSON object whose members map a text (a dispute key, a nonce) to an
// integer (Unix seconds), members in ascending key order.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "orvex/common/result.hpp"

namespace orvex::app {

using IntMap = std::map<std::string, std::int64_t, std::less<>>;

/// The compact JSON object of `m`, members in ascending key order.
std::string encodeIntMap(const IntMap& m);

struct IntMapLoad {
    IntMap entries;
    /// The file existed but was not a whole JSON object of integers: `entries` holds what could
    /// be read before the damage, and `problem` says what was wrong.
    bool damaged = false;
    std::string problem;
};

/// Decodes a file's content. A truncated or otherwise damaged object yields the members read
/// before the damage; members whose value is not an integer are skipped.
IntMapLoad decodeIntMap(std::string_view text);

/// Loads the file at `path`. A missing file gives an empty map. A file that cannot be read or
/// is damaged is reported in one line ("<tag> <path> unreadable (<problem>): set aside as
/// <name>, starting with N entries") and renamed out of the way, and what could be read is kept.
IntMap loadIntMapFile(const std::string& path, std::string_view tag);

/// Writes the map durably (see writeFileDurably).
Status saveIntMapFile(const std::string& path, const IntMap& m);

}  // namespace orvex::app
