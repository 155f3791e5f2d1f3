/*
 * Wraps libsecp256k1 for ECDSA over secp256k1: range checks on r, s and the recovery id,
 * public-key recovery, address derivation and deterministic signing. Every call goes through one
 * lazily built, process-wide context that is randomized for signing. Recovery returns 64-byte
 * uncompressed keys with the prefix dropped. Addresses come from Keccak-256 of those keys.
 */
#include "orvex/crypto/secp256k1.hpp"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "orvex/crypto/keccak.hpp"

namespace orvex::crypto {

namespace {
// The group order n as big-endian bytes, the same value exported as kSecp256k1Order.
constexpr std::array<std::uint8_t, 32> kOrderBytes = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
    0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
}  // namespace

const std::array<std::uint8_t, 32> kSecp256k1Order = kOrderBytes;

namespace {

// Constants, so they are ready before any static initialiser could verify a signature.
constexpr uint256 kOrder = uint256::fromBigEndian(kOrderBytes.data(), 32);
// floor(n/2): under the homestead rule the highest s still accepted.
constexpr uint256 kHalfOrder = kOrder >> 1;

/// r and s both in [1, n-1].
bool inRange(const uint256& r, const uint256& s) {
    // Zero and any value at or above n are rejected, so each of r and s must lie in [1, n-1].
    return !r.isZero() && !s.isZero() && r < kOrder && s < kOrder;
}

/// The process-wide context. Created once; libsecp256k1 contexts are safe to share between
/// threads once set up, as every call below takes it as const.
const secp256k1_context* context() {
    // A function-local static, so the lambda runs once even if several threads call context()
    // first. If the library cannot create a context, the process aborts.
    static const secp256k1_context* ctx = [] {
        secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        if (c == nullptr)
            std::abort();
        // Blinding against side channels while signing; a failure only loses the blinding.
        std::random_device rd;
        std::array<std::uint8_t, 32> seed;
        for (auto& b : seed)
            b = static_cast<std::uint8_t>(rd());
        // Either way the same context is returned: without randomization it still verifies and
        // signs, only without blinding.
        if (!secp256k1_context_randomize(c, seed.data()))
            return static_cast<const secp256k1_context*>(c);
        return static_cast<const secp256k1_context*>(c);
    }();
    return ctx;
}

// The library writes 65 bytes, a 0x04 prefix then x and y. Only the 64 bytes after the prefix are
// copied out.
PublicKey serialize(const secp256k1_pubkey& key) {
    std::uint8_t full[65];
    std::size_t len = sizeof(full);
    secp256k1_ec_pubkey_serialize(context(), full, &len, &key, SECP256K1_EC_UNCOMPRESSED);
    PublicKey out;
    std::memcpy(out.data(), full + 1, 64);
    return out;
}

}  // namespace

// The homestead flag adds the low-s bound on top of the range checks. Frontier rules accept any s
// in [1, n-1].
bool validSignatureValues(std::uint8_t recid, const uint256& r, const uint256& s, bool homestead) {
    if (recid > 1 || !inRange(r, s))
        return false;
    return !homestead || s <= kHalfOrder;
}

Result<PublicKey> recoverPublicKey(const Hash& digest, const uint256& r, const uint256& s,
                                   std::uint8_t recid) {
    // Ids above 1 are refused here before the library parses anything, so only 0 and 1 ever reach
    // recovery.
    if (recid > 1)
        return fail("invalid signature recovery id");
    if (!inRange(r, s))
        return fail("invalid signature values");
    std::uint8_t compact[64];
    // The compact form is r then s, each 32 bytes big-endian.
    r.toBigEndian(compact);
    s.toBigEndian(compact + 32);
    secp256k1_ecdsa_recoverable_signature sig;
    if (!secp256k1_ecdsa_recoverable_signature_parse_compact(context(), &sig, compact, recid))
        return fail("invalid signature values");
    secp256k1_pubkey key;
    if (!secp256k1_ecdsa_recover(context(), &key, &sig, digest.data()))
        return fail("invalid signature: public key recovery failed");
    return serialize(key);
}

Result<Address> recoverAddress(const Hash& digest, const uint256& r, const uint256& s,
                               std::uint8_t recid) {
    auto pub = recoverPublicKey(digest, r, s, recid);
    if (!pub)
        return fail(std::move(pub.error()));
    return publicKeyToAddress(*pub);
}

// Keccak-256 is taken over the 64 bytes without the 0x04 prefix, and its last 20 bytes, from
// offset 12, form the address.
Address publicKeyToAddress(const PublicKey& pub) {
    std::uint8_t h[32];
    keccak256(pub.data(), pub.size(), h);
    Address a;
    std::memcpy(a.data(), h + 12, 20);
    return a;
}

Result<Signature> sign(const Hash& digest, const Hash& secretKey) {
    // The library rejects a zero key and any key at or above the order n.
    if (!secp256k1_ec_seckey_verify(context(), secretKey.data()))
        return fail("invalid secret key");
    secp256k1_ecdsa_recoverable_signature sig;
    // A null nonce function makes the library use its default, RFC 6979, so equal inputs always
    // give equal signatures.
    if (!secp256k1_ecdsa_sign_recoverable(context(), &sig, digest.data(), secretKey.data(),
                                          nullptr, nullptr))
        return fail("signing failed");
    std::uint8_t compact[64];
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(context(), compact, &recid, &sig);
    Signature out;
    out.r = uint256::fromBigEndian(compact, 32);
    out.s = uint256::fromBigEndian(compact + 32, 32);
    out.recid = static_cast<std::uint8_t>(recid);
    return out;
}

Result<PublicKey> secretKeyToPublicKey(const Hash& secretKey) {
    secp256k1_pubkey key;
    if (!secp256k1_ec_pubkey_create(context(), &key, secretKey.data()))
        return fail("invalid secret key");
    return serialize(key);
}

Result<Address> secretKeyToAddress(const Hash& secretKey) {
    auto pub = secretKeyToPublicKey(secretKey);
    if (!pub)
        return fail(std::move(pub.error()));
    return publicKeyToAddress(*pub);
}

}  // namespace orvex::crypto
