#pragma once

// secp256k1 through libsecp256k1.
//
// API CONTRACT:
//   namespace orvex::crypto
//   struct Signature { uint256 r; uint256 s; std::uint8_t recid; };   // recid 0 or 1
//   /// Checks r and s are in [1, n-1]; with `homestead`, s must be at most n/2.
//   bool validSignatureValues(std::uint8_t recid, const uint256& r, const uint256& s, bool homestead);
//   /// Recovers the signer's address of `digest`; errors on an invalid signature.
//   Result<Address> recoverAddress(const Hash& digest, const uint256& r, const uint256& s,
//                                  std::uint8_t recid);
//   /// Uncompressed public key (64 bytes, without the 0x04 prefix).
//   Result<std::array<std::uint8_t,64>> recoverPublicKey(const Hash& digest, const uint256& r,
//                                                        const uint256& s, std::uint8_t recid);
//   Address publicKeyToAddress(const std::array<std::uint8_t,64>& pub);   // last 20 bytes of keccak
//   Result<Signature> sign(const Hash& digest, const Hash& secretKey);    // low-s, recoverable
//   Result<Address> secretKeyToAddress(const Hash& secretKey);
// Thread-safe: one process-wide context.

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"
#include "orvex/common/uint256.hpp"

namespace orvex::crypto {
}  // namespace orvex::crypto
