#pragma once

// The whole-index snapshot file: {"blocks": {…}, "txs": {…}} indented with two spaces, members
// of both maps in ascending byte order of their keys, ending with a newline.

#include <string>
#include <vector>

#include "orvex/app/persist_forms.hpp"
#include "orvex/common/result.hpp"

namespace orvex::app {

/// Size of the write buffer: the file goes out in pieces of this size.
inline constexpr std::size_t kSnapshotBufferBytes = 262144;

/// Writes the snapshot to "<path>.tmp", flushes it to the disk, renames it over `path` and
/// flushes the directory: a crash at any point leaves either the old snapshot or the new one.
/// An empty path writes nothing. On failure the old file is untouched (a partial ".tmp" may
/// remain, and is truncated by the next attempt).
Status writePersistIndexSnapshot(const std::string& path, std::vector<persistBlock> blocks,
                                 std::vector<persistTx> txs);

}  // namespace orvex::app
