/*
 * Known-answer tests: SHA-256 and RIPEMD-160 digests of the empty input and of "abc", compared as
 * hex.
 */
#include "orvex/crypto/sha256.hpp"

#include <gtest/gtest.h>

#include "orvex/common/hex.hpp"
#include "orvex/crypto/ripemd160.hpp"

namespace orvex::crypto {
namespace {

TEST(Hashes, Sha256AndRipemd160KnownAnswers) {
    EXPECT_EQ(toHex(sha256({})),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(toHex(sha256(asBytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RIPEMD-160 can fail when OpenSSL offers no implementation, so the test asserts success
    // before reading the digest.
    auto empty = ripemd160({});
    ASSERT_TRUE(empty.has_value()) << empty.error().message;
    EXPECT_EQ(toHex(*empty), "9c1185a5c5e9fc54612808977ee8f548b2258d31");
    EXPECT_EQ(toHex(ripemd160(asBytes("abc")).value()), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
}

}  // namespace
}  // namespace orvex::crypto
