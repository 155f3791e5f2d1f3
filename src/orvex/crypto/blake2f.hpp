#pragma once

// The BLAKE2b compression function F with a caller-chosen number of rounds (EIP-152).

#include <array>
#include <cstdint>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"

namespace orvex::crypto {

/// Size of the 0x09 precompile's input: rounds(4, big-endian) ‖ h(64) ‖ m(128) ‖ t(16) ‖ f(1).
inline constexpr std::size_t kBlake2fInputSize = 213;

/// Compresses message block `m` into state `h` with `rounds` rounds. `t` is the offset counter
/// and `lastBlock` the final-block flag. Words are native integers (the wire form is
/// little-endian).
void blake2bCompress(std::array<std::uint64_t, 8>& h,
                     const std::array<std::uint64_t, 16>& m,
                     std::uint64_t t0,
                     std::uint64_t t1,
                     bool lastBlock,
                     std::uint32_t rounds);

/// Rounds field of a precompile input; the input must hold at least 4 bytes.
std::uint32_t blake2fRounds(BytesView input);

/// Runs F on the precompile's wire format and answers the new state h (64 bytes). Errors on a
/// length other than 213 bytes or a final flag other than 0 or 1.
Result<std::array<std::uint8_t, 64>> blake2f(BytesView input);

}  // namespace orvex::crypto
