#pragma once

// Big-number modular exponentiation with the 0x05 precompile's input layout (EIP-198):
// base length ‖ exponent length ‖ modulus length (32-byte big-endian words), then base,
// exponent and modulus, every missing input byte read as zero.

#include <cstdint>

#include "orvex/common/bytes.hpp"

namespace orvex::crypto {

/// The three declared lengths. A length that does not fit 64 bits reads as UINT64_MAX: such an
/// input can never be paid for, unless its gas formula multiplies it by zero.
struct ModexpLengths {
    std::uint64_t base = 0;
    std::uint64_t exp = 0;
    std::uint64_t mod = 0;
};

ModexpLengths modexpLengths(BytesView input);

/// Gas of a call, saturated at UINT64_MAX. `eip2565` selects the Berlin pricing (words squared,
/// divisor 3, minimum 200) over the original EIP-198 pricing.
std::uint64_t modexpGas(BytesView input, bool eip2565);

/// base^exp mod mod, big-endian, exactly `mod` length bytes long (all zero for modulus 0).
/// Precondition: the caller has charged modexpGas(), which bounds the base and modulus lengths
/// (and so the memory this allocates) by the gas paid.
Bytes modexp(BytesView input);

}  // namespace orvex::crypto
