#include "orvex/common/bigint.hpp"

#include <gtest/gtest.h>

namespace orvex {
namespace {

TEST(BigInt, ConversionsAndText) {
    uint256 max;
    for (auto& w : max.w)
        w = ~0ULL;
    const BigInt big = toBigInt(max);
    EXPECT_TRUE(fitsUint256(big));
    EXPECT_FALSE(fitsUint256(big + 1));
    EXPECT_FALSE(fitsUint256(BigInt(-1)));
    EXPECT_EQ(toUint256(big), max);
    EXPECT_EQ(toHexQuantity(BigInt(0)), "0x0");
    EXPECT_EQ(toHexQuantity(BigInt(255)), "0xff");
    EXPECT_EQ(toHexQuantity(big + 1), "0x1" + std::string(64, '0'));
    EXPECT_EQ(toHexQuantity(BigInt(-16)), "-0x10");
    EXPECT_EQ(toDecimal(BigInt(21000) * 7), "147000");
}

}  // namespace
}  // namespace orvex
