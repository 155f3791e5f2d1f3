#pragma once

// The alt_bn128 (BN254) curve operations of the 0x06, 0x07 and 0x08 precompiles (EIP-196,
// EIP-197): G1 addition, G1 scalar multiplication and the optimal ate pairing check.
//
// Wire format: field elements are 32-byte big-endian integers that must be below the field
// modulus; a G1 point is x ‖ y and a G2 point is x ‖ y with each Fp2 coordinate written as
// imaginary part ‖ real part. The point at infinity is encoded as all zeros. Every point must lie
// on its curve and a G2 point also in the order-r subgroup; anything else is an error.

#include <array>
#include <cstdint>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"

namespace orvex::crypto::bn254 {

using G1Bytes = std::array<std::uint8_t, 64>;

/// Size of one (G1, G2) pair in a pairing input.
inline constexpr std::size_t kPairSize = 192;

/// Sum of two G1 points. Reads the first 128 bytes of `input`, zero-padded when shorter.
Result<G1Bytes> add(BytesView input);

/// Product of a G1 point and a 256-bit scalar. Reads the first 96 bytes (point ‖ scalar),
/// zero-padded when shorter.
Result<G1Bytes> mul(BytesView input);

/// Whether the product of the pairings of all the (G1, G2) pairs in `input` is one. The input
/// length must be a multiple of 192; no pairs answers true.
Result<bool> pairingCheck(BytesView input);

}  // namespace orvex::crypto::bn254
