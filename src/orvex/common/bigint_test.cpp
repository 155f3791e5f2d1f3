/*
 * Tests conversions between uint256 and BigInt at the edges of the 256-bit range, their hex and
 * decimal text, and round trips for values whose highest non-zero word varies, so toBigInt's
 * skipping of empty top words is exercised in each position.
 */
#include "orvex/common/bigint.hpp"

#include <gtest/gtest.h>

namespace orvex {
namespace {

TEST(BigInt, ConversionsAndText) {
    uint256 max;
    for (auto& w : max.w)
        w = ~0ULL;
    // All four words set gives 2^256 − 1, the largest value that fits. Adding 1, or going
    // negative, does not fit.
    const BigInt big = toBigInt(max);
    EXPECT_TRUE(fitsUint256(big));
    EXPECT_FALSE(fitsUint256(big + 1));
    EXPECT_FALSE(fitsUint256(BigInt(-1)));
    EXPECT_EQ(toUint256(big), max);
    EXPECT_EQ(toHexQuantity(BigInt(0)), "0x0");
    EXPECT_EQ(toHexQuantity(BigInt(255)), "0xff");
    // 2^256 has 257 bits, so it prints as 1 followed by 64 hex zeros.
    EXPECT_EQ(toHexQuantity(big + 1), "0x1" + std::string(64, '0'));
    EXPECT_EQ(toHexQuantity(BigInt(-16)), "-0x10");
    EXPECT_EQ(toDecimal(BigInt(21000) * 7), "147000");
    // Values whose top words are zero, one word or more.
    for (const uint256& v : {uint256{}, uint256{1}, uint256::fromWords(0, 1, 0, 0),
                             uint256::fromWords(5, 0, 1, 0), uint256::fromWords(0, 0, 0, 7)}) {
        const BigInt b = toBigInt(v);
        EXPECT_EQ(toUint256(b), v);
        EXPECT_EQ(b == 0, v.isZero());
    }
    // Words 0 and 2 are set. toBigInt starts at word 2, giving 1, then shifts in 0 and 5, which
    // gives 2^128 + 5.
    EXPECT_EQ(toBigInt(uint256::fromWords(5, 0, 1, 0)),
              (BigInt(1) << 128) + 5);
}

}  // namespace
}  // namespace orvex
