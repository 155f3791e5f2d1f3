#pragma once

// SHA-256 through OpenSSL's EVP interface (the hash of the 0x02 precompile).

#include <array>
#include <cstdint>

#include "orvex/common/bytes.hpp"

namespace orvex::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

/// SHA-256 of `data`. Thread-safe.
Sha256Digest sha256(BytesView data);

}  // namespace orvex::crypto
