#pragma once

// Keccak-256 (the Ethereum hash: Keccak-f[1600], rate 136, padding 0x01 ... 0x80).
//
// API CONTRACT:
//   Hash keccak256(BytesView data);
//   void keccak256(const std::uint8_t* data, std::size_t len, std::uint8_t out[32]);
//   class Keccak256 { void update(BytesView); Hash finalize(); }   // incremental form
//   extern const Hash kEmptyKeccak;   // keccak256 of no bytes (c5d246...)

#include <cstddef>
#include <cstdint>

#include "orvex/common/bytes.hpp"

namespace orvex::crypto {
}  // namespace orvex::crypto
