#pragma once

// The Ethereum precompiled contracts at addresses 0x01-0x09, up to London rules:
//   0x01 ecrecover, 0x02 sha256, 0x03 ripemd160, 0x04 identity (Frontier);
//   0x05 modexp, 0x06 bn254 add, 0x07 bn254 mul, 0x08 bn254 pairing (Byzantium);
//   0x09 blake2f (Istanbul).
// The host calls these in place of code when a call's target is a precompile. Failure (out of
// gas or invalid input) consumes all the gas given; ecrecover answers invalid signatures with
// success and no output instead.

#include <cstdint>
#include <optional>
#include <span>

#include "orvex/common/bytes.hpp"
#include "orvex/evm/revision.hpp"

namespace orvex::evm {

struct PrecompileResult {
    bool success = false;
    std::int64_t gasLeft = 0;
    Bytes output;
};

/// The precompile addresses active at `rev`, in order (warm from the start of a transaction
/// from Berlin on).
std::span<const Address> precompileAddresses(Revision rev);

/// Whether `addr` is a precompile at revision `rev`.
bool isPrecompile(const Address& addr, Revision rev);

/// Gas the precompile at `addr` charges for `input`, saturated at INT64_MAX; nullopt when `addr`
/// is no precompile at `rev`.
std::optional<std::int64_t> precompileGasCost(const Address& addr, BytesView input, Revision rev);

/// Runs the precompile at `addr` with `gas` available. Precondition: isPrecompile(addr, rev).
PrecompileResult runPrecompile(const Address& addr,
                               BytesView input,
                               std::int64_t gas,
                               Revision rev);

}  // namespace orvex::evm
