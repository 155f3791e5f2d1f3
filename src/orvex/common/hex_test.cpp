#include "orvex/common/hex.hpp"

#include <gtest/gtest.h>

namespace orvex {
namespace {

TEST(Hex, Writers) {
    EXPECT_EQ(hexData({}), "0x");
    const Bytes b{0x00, 0xab, 0x0f};
    EXPECT_EQ(hexData(b), "0x00ab0f");
    EXPECT_EQ(toHex(b), "00ab0f");
    EXPECT_EQ(hexQuantity(0), "0x0");
    EXPECT_EQ(hexQuantity(1), "0x1");
    EXPECT_EQ(hexQuantity(0x400), "0x400");
    EXPECT_EQ(hexQuantity(~0ULL), "0xffffffffffffffff");
}

TEST(Hex, LenientConversion) {
    struct Case {
        std::string_view in;
        Bytes want;
    };
    const Case cases[] = {
        {"", {}},
        {"0x", {}},
        {"0X0a", {0x0a}},
        {"abc", {0x0a, 0xbc}},       // odd length gets a leading zero
        {"0x1", {0x01}},
        {"0x12zz34", {0x12}},        // stops at the first invalid pair, keeps what came before
        {"zz", {}},
        {"0xAbCd", {0xab, 0xcd}},
        {"0x0x12", {}},              // only one prefix is dropped
    };
    for (const auto& c : cases)
        EXPECT_EQ(fromHexLenient(c.in), c.want) << c.in;
}

TEST(Hex, AddressAndHashConversions) {
    EXPECT_EQ(toHex(hexToAddress("0x01")), std::string(38, '0') + "01");
    // Longer input keeps the last 20 bytes.
    EXPECT_EQ(toHex(hexToAddress("0x" + std::string(24, 'f') + std::string(40, '1'))),
              std::string(40, '1'));
    EXPECT_EQ(toHex(hexToHash("0xabc")), std::string(60, '0') + "0abc");
}

TEST(Hex, StrictDecoding) {
    EXPECT_EQ(fromHex("0x0102").value(), (Bytes{1, 2}));
    EXPECT_FALSE(fromHex("0x123").has_value());
    EXPECT_FALSE(fromHex("0xgg").has_value());
}

}  // namespace
}  // namespace orvex
