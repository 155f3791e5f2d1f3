#pragma once

// RIPEMD-160 through OpenSSL 3's EVP interface (the hash of the 0x03 precompile). OpenSSL has
// served it from the default provider since 3.0.7, so no legacy provider needs loading.

#include <array>
#include <cstdint>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"

namespace orvex::crypto {

using Ripemd160Digest = std::array<std::uint8_t, 20>;

/// RIPEMD-160 of `data`. Fails only when the OpenSSL build offers no RIPEMD-160. Thread-safe.
Result<Ripemd160Digest> ripemd160(BytesView data);

}  // namespace orvex::crypto
