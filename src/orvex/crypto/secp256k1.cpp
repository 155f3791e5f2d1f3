#include "orvex/crypto/secp256k1.hpp"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "orvex/crypto/keccak.hpp"

namespace orvex::crypto {

const std::array<std::uint8_t, 32> kSecp256k1Order = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
    0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};

namespace {

/// n / 2 rounded down, big-endian.
constexpr std::array<std::uint8_t, 32> kHalfOrder = {
    0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0x5d, 0x57, 0x6e, 0x73, 0x57, 0xa4, 0x50, 0x1d, 0xdf, 0xe9, 0x2f, 0x46, 0x68, 0x1b, 0x20, 0xa0};

/// The process-wide context. Created once; libsecp256k1 contexts are safe to share between
/// threads once set up, as every call below takes it as const.
const secp256k1_context* context() {
    static const secp256k1_context* ctx = [] {
        secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        if (c == nullptr)
            std::abort();
        // Blinding against side channels while signing; a failure only loses the blinding.
        std::random_device rd;
        std::array<std::uint8_t, 32> seed;
        for (auto& b : seed)
            b = static_cast<std::uint8_t>(rd());
        if (!secp256k1_context_randomize(c, seed.data()))
            return static_cast<const secp256k1_context*>(c);
        return static_cast<const secp256k1_context*>(c);
    }();
    return ctx;
}

/// Big-endian bytes from the little-endian words of a uint256.
void toBigEndian32(const uint256& v, std::uint8_t out[32]) {
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint64_t word = v.w[3 - i];
        for (std::size_t j = 0; j < 8; ++j)
            out[8 * i + j] = static_cast<std::uint8_t>(word >> (56 - 8 * j));
    }
}

uint256 fromBigEndian32(const std::uint8_t in[32]) {
    uint256 v;
    for (std::size_t i = 0; i < 4; ++i) {
        std::uint64_t word = 0;
        for (std::size_t j = 0; j < 8; ++j)
            word = (word << 8) | in[8 * i + j];
        v.w[3 - i] = word;
    }
    return v;
}

bool isZero(const std::uint8_t b[32]) {
    for (std::size_t i = 0; i < 32; ++i)
        if (b[i] != 0)
            return false;
    return true;
}

/// Big-endian comparison of two 32-byte numbers.
int compare(const std::uint8_t a[32], const std::uint8_t b[32]) {
    return std::memcmp(a, b, 32);
}

PublicKey serialize(const secp256k1_pubkey& key) {
    std::uint8_t full[65];
    std::size_t len = sizeof(full);
    secp256k1_ec_pubkey_serialize(context(), full, &len, &key, SECP256K1_EC_UNCOMPRESSED);
    PublicKey out;
    std::memcpy(out.data(), full + 1, 64);
    return out;
}

}  // namespace

bool validSignatureValues(std::uint8_t recid, const uint256& r, const uint256& s, bool homestead) {
    if (recid > 1)
        return false;
    std::uint8_t rb[32], sb[32];
    toBigEndian32(r, rb);
    toBigEndian32(s, sb);
    if (isZero(rb) || isZero(sb))
        return false;
    if (compare(rb, kSecp256k1Order.data()) >= 0)
        return false;
    if (homestead)
        return compare(sb, kHalfOrder.data()) <= 0;
    return compare(sb, kSecp256k1Order.data()) < 0;
}

Result<PublicKey> recoverPublicKey(const Hash& digest, const uint256& r, const uint256& s,
                                   std::uint8_t recid) {
    if (recid > 1)
        return fail("invalid signature recovery id");
    std::uint8_t compact[64];
    toBigEndian32(r, compact);
    toBigEndian32(s, compact + 32);
    if (isZero(compact) || isZero(compact + 32) || compare(compact, kSecp256k1Order.data()) >= 0 ||
        compare(compact + 32, kSecp256k1Order.data()) >= 0)
        return fail("invalid signature values");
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

Address publicKeyToAddress(const PublicKey& pub) {
    std::uint8_t h[32];
    keccak256(pub.data(), pub.size(), h);
    Address a;
    std::memcpy(a.data(), h + 12, 20);
    return a;
}

Result<Signature> sign(const Hash& digest, const Hash& secretKey) {
    if (!secp256k1_ec_seckey_verify(context(), secretKey.data()))
        return fail("invalid secret key");
    secp256k1_ecdsa_recoverable_signature sig;
    if (!secp256k1_ecdsa_sign_recoverable(context(), &sig, digest.data(), secretKey.data(),
                                          nullptr, nullptr))
        return fail("signing failed");
    std::uint8_t compact[64];
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(context(), compact, &recid, &sig);
    Signature out;
    out.r = fromBigEndian32(compact);
    out.s = fromBigEndian32(compact + 32);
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
