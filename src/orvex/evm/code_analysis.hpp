#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvex/common/bytes.hpp"

namespace orvex::evm {

/// Code prepared for execution: a copy padded with zero bytes (STOP) so that a PUSH at the end
/// and running off the end need no bounds checks, and a bitmap of valid jump destinations.
struct CodeAnalysis {
    /// Zero bytes after the code: room for a PUSH32's data plus a final STOP.
    static constexpr std::size_t kPadding = 33;

    std::vector<std::uint8_t> padded;
    std::vector<std::uint64_t> jumpdests;
    std::size_t codeSize = 0;

    /// Check if given position is a valid jump destination (a JUMPDEST outside push data).
    bool isJumpdest(std::uint64_t pos) const noexcept {
        return pos < codeSize && ((jumpdests[pos >> 6] >> (pos & 63)) & 1) != 0;
    }
    const std::uint8_t* code() const noexcept { return padded.data(); }
    BytesView view() const noexcept { return {padded.data(), codeSize}; }
};

/// Fills `out` for `code`, reusing its buffers.
void analyzeCode(BytesView code, CodeAnalysis& out);

}  // namespace orvex::evm
