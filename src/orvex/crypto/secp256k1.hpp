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

#include <array>
#include <cstdint>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"
#include "orvex/common/uint256.hpp"

namespace orvex::crypto {

/// A recoverable ECDSA signature: r, s and the recovery id (0 or 1, the parity of R's y).
struct Signature {
    uint256 r;
    uint256 s;
    std::uint8_t recid = 0;
};

/// Uncompressed public key: x then y, 32 bytes each, without the 0x04 prefix.
using PublicKey = std::array<std::uint8_t, 64>;

/// Order n of the secp256k1 group, big-endian.
extern const std::array<std::uint8_t, 32> kSecp256k1Order;

/// Checks recid is 0 or 1 and r and s are in [1, n-1]; with `homestead`, s must also be at most
/// n/2 (the rule that makes signatures non-malleable for transactions).
bool validSignatureValues(std::uint8_t recid, const uint256& r, const uint256& s, bool homestead);

/// Recovers the uncompressed public key that signed `digest`. No low-s rule here: callers that
/// need it check validSignatureValues first.
Result<PublicKey> recoverPublicKey(const Hash& digest, const uint256& r, const uint256& s,
                                   std::uint8_t recid);

/// Recovers the signer's address of `digest`; errors on an invalid signature.
Result<Address> recoverAddress(const Hash& digest, const uint256& r, const uint256& s,
                               std::uint8_t recid);

/// Last 20 bytes of the Keccak-256 of the 64-byte public key.
Address publicKeyToAddress(const PublicKey& pub);

/// Deterministic (RFC 6979) signature with low s, for tests and tools; errors on an invalid key.
Result<Signature> sign(const Hash& digest, const Hash& secretKey);

Result<PublicKey> secretKeyToPublicKey(const Hash& secretKey);
Result<Address> secretKeyToAddress(const Hash& secretKey);

}  // namespace orvex::crypto
