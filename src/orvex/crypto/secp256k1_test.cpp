/*
 * Checks the secp256k1 wrapper against fixed vectors: known keys and their checksummed addresses,
 * and the EIP-155 example signature reproduced byte for byte. It also covers sign-then-recover
 * round trips over generated keys and the frontier and homestead signature-value rules, including
 * a malleated high-s signature. The hex helpers read and print values as 32-byte big-endian words.
 */
#include "orvex/crypto/secp256k1.hpp"

#include <gtest/gtest.h>

#include <string>

#include "orvex/common/hex.hpp"
#include "orvex/crypto/eip55.hpp"
#include "orvex/crypto/keccak.hpp"

namespace orvex::crypto {
namespace {

// Parses 64 hex digits as a big-endian 256-bit value.
uint256 u256(std::string_view hex) {
    return uint256::fromBigEndian(hexToHash(hex));
}

std::string hex256(const uint256& v) {
    return toHex(v.toBytes32());
}

const Hash kKey46 = hexToHash("4646464646464646464646464646464646464646464646464646464646464646");
// The EIP-155 example transaction (nonce 9, chain id 1) signed with kKey46.
const Hash kEip155Digest =
    hexToHash("daf5a779ae972f972197303d7b574746c7ef83eadac0f2791ad23db92e4c8e53");
const char* kEip155R = "28ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276";
const char* kEip155S = "67cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83";
const char* kOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
const char* kHalfOrder = "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0";
const char* kHalfOrderPlusOne = "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a1";

// Keys 1 and 2 and the EIP-155 key map to fixed checksummed addresses. A zero key and a key equal
// to n must both fail.
TEST(Secp256k1, WellKnownKeysGiveTheirAddresses) {
    const struct {
        const char* key;
        const char* address;
    } cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000001",
         "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf"},
        {"0000000000000000000000000000000000000000000000000000000000000002",
         "0x2B5AD5c4795c026514f8317c7a215E218DcCD6cF"},
        {"4646464646464646464646464646464646464646464646464646464646464646",
         "0x9d8A62f656a8d1615C1294fd71e9CFb3E4855A4F"},
    };
    for (const auto& c : cases) {
        auto a = secretKeyToAddress(hexToHash(c.key));
        ASSERT_TRUE(a) << a.error().what();
        EXPECT_EQ(toChecksumHex(*a), c.address);
    }
    EXPECT_FALSE(secretKeyToAddress(Hash{}));
    EXPECT_FALSE(secretKeyToAddress(hexToHash(kOrder)));
}

// Because signing is deterministic, the EIP-155 vector must come out with exactly the published r
// and s and recovery id 0.
TEST(Secp256k1, SignsDeterministicallyAndRecovers) {
    auto sig = sign(kEip155Digest, kKey46);
    ASSERT_TRUE(sig) << sig.error().what();
    EXPECT_EQ(hex256(sig->r), kEip155R);
    EXPECT_EQ(hex256(sig->s), kEip155S);
    EXPECT_EQ(sig->recid, 0);
    EXPECT_TRUE(validSignatureValues(sig->recid, sig->r, sig->s, true));

    auto from = recoverAddress(kEip155Digest, sig->r, sig->s, sig->recid);
    ASSERT_TRUE(from) << from.error().what();
    EXPECT_EQ(toChecksumHex(*from), "0x9d8A62f656a8d1615C1294fd71e9CFb3E4855A4F");
    auto pub = recoverPublicKey(kEip155Digest, sig->r, sig->s, 0);
    ASSERT_TRUE(pub);
    EXPECT_EQ(*from, publicKeyToAddress(*pub));

    // The other recovery id yields a different key, not an error or the signer.
    auto other = recoverAddress(kEip155Digest, sig->r, sig->s, 1);
    // Recovery with the wrong id may fail or may find another point, so either outcome passes as
    // long as it is not the signer.
    EXPECT_TRUE(!other || *other != *from);

    // Round trips over many digests and keys; signatures always come out low-s.
    for (std::uint8_t i = 1; i < 40; ++i) {
        Hash key;
        key[31] = i;
        key[0] = static_cast<std::uint8_t>(i * 3);
        const Hash digest = keccak256(key.view());
        auto s = sign(digest, key);
        ASSERT_TRUE(s);
        EXPECT_TRUE(validSignatureValues(s->recid, s->r, s->s, true));
        EXPECT_EQ(recoverAddress(digest, s->r, s->s, s->recid).value(),
                  secretKeyToAddress(key).value());
    }
}

// Each case lists whether frontier rules (low-s off) and homestead rules accept it. The boundary
// is s = floor(n/2), accepted under both, against floor(n/2)+1, which fails only homestead.
TEST(Secp256k1, SignatureValueRules) {
    const uint256 r = u256(kEip155R), s = u256(kEip155S);
    // n - s with the other recovery id is the same signature, malleated to high s.
    const uint256 highS = u256("98341627668089e51348fccfb4c7ff31c55912f2d2e47ef09652acf665fad3be");
    const struct {
        std::uint8_t recid;
        uint256 r, s;
        bool frontier, homestead;
    } cases[] = {
        {0, r, s, true, true},
        {1, r, s, true, true},
        {2, r, s, false, false},
        {27, r, s, false, false},
        {0, uint256{}, s, false, false},
        {0, r, uint256{}, false, false},
        {0, u256(kOrder), s, false, false},
        {0, r, u256(kOrder), false, false},
        {1, r, highS, true, false},
        {0, r, u256(kHalfOrder), true, true},
        {0, r, u256(kHalfOrderPlusOne), true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validSignatureValues(c.recid, c.r, c.s, false), c.frontier)
            << int{c.recid} << " " << hex256(c.r) << " " << hex256(c.s);
        EXPECT_EQ(validSignatureValues(c.recid, c.r, c.s, true), c.homestead)
            << int{c.recid} << " " << hex256(c.r) << " " << hex256(c.s);
    }

    // Recovery itself accepts high s (the precompile does) and finds the same signer.
    auto malleated = recoverAddress(kEip155Digest, r, highS, 1);
    ASSERT_TRUE(malleated) << malleated.error().what();
    EXPECT_EQ(toChecksumHex(*malleated), "0x9d8A62f656a8d1615C1294fd71e9CFb3E4855A4F");

    // Each tuple breaks one rule, zero r, zero s, r = n, s = n or recovery id 2, and recovery must
    // fail for each.
    for (const auto& [rr, ss, id] : {std::tuple{uint256{}, s, 0}, std::tuple{r, uint256{}, 0},
                                     std::tuple{u256(kOrder), s, 0}, std::tuple{r, u256(kOrder), 0},
                                     std::tuple{r, s, 2}}) {
        EXPECT_FALSE(recoverAddress(kEip155Digest, rr, ss, static_cast<std::uint8_t>(id)));
    }
}

}  // namespace
}  // namespace orvex::crypto
