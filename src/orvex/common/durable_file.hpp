#pragma once

// Small state files that must survive a crash whole: written beside the target and renamed over
// it, so a reader finds either the old content or the new one, never a torn mix or an empty
// file.

#include <optional>
#include <string>
#include <string_view>

#include "orvex/common/result.hpp"

namespace orvex {

/// Writes `data` to "<path>.tmp" (permissions 0644), flushes it to the disk, renames it over
/// `path` and flushes the directory, so the rename itself survives a crash. The directory is
/// created (0755) when missing. On failure the old file is left as it was.
Status writeFileDurably(const std::string& path, std::string_view data);

/// The whole file; nullopt when it does not exist; an error when it exists but cannot be read.
Result<std::optional<std::string>> readWholeFile(const std::string& path);

/// Moves a file that cannot be used out of the way, to "<path>.broken" (replacing an older one),
/// so that the next write does not destroy what an operator may want to look at. Returns the
/// new name.
Result<std::string> setFileAside(const std::string& path);

/// Removes the file; a missing file is no error.
Status removeFile(const std::string& path);

}  // namespace orvex
