/*
 * Checks the call data built for the stable-gas prepay and settle calls, byte by byte: a 4-byte
 * selector followed by 32-byte big-endian words, with addresses right-aligned in their word. It
 * also checks that a message that skips nonce checks is not treated as a stable-gas message.
 */
#include "orvex/core/stable_gas.hpp"

#include <gtest/gtest.h>

namespace orvex::core {
namespace {

// Reads the 32-byte big-endian word that starts at `offset`.
uint256 wordAt(const Bytes& b, std::size_t offset) {
    return uint256::fromBigEndian(BytesView(b).subspan(offset, 32));
}

TEST(StableGas, PrepayCallDataPadsThePermit) {
    struct Case {
        std::size_t permitLen;
        std::size_t size;
    };
    // The permit is padded to whole words after a 196-byte head (4 + 6 × 32): 0 bytes → 196, 1 or
    // 32 bytes → 228, 33 bytes → 260.
    for (const Case& c : {Case{0, 196}, Case{1, 228}, Case{32, 228}, Case{33, 260}}) {
        Message m;
        m.from[19] = 0x22;
        m.stableGasToken[0] = 0x11;
        m.stableGasToken[19] = 0x12;
        m.stableGasGasUnitsMax = 110000;
        m.stableGasMaxToken = ~uint256{};
        m.stableGasPermit.assign(c.permitLen, 0xee);
        const Bytes d = encodeStableGasPrepay(m);
        ASSERT_EQ(d.size(), c.size) << c.permitLen;
        EXPECT_EQ(Bytes(d.begin(), d.begin() + 4), (Bytes{0x79, 0x06, 0xbc, 0x43}));
        EXPECT_EQ(Address::fromRight(BytesView(d).subspan(4, 32)), m.stableGasToken);
        EXPECT_EQ(wordAt(d, 4) >> 160, uint256{});  // 12 zero bytes before the address
        EXPECT_EQ(Address::fromRight(BytesView(d).subspan(36, 32)), m.from);
        EXPECT_EQ(wordAt(d, 68), uint256{110000});
        EXPECT_EQ(wordAt(d, 100), m.stableGasMaxToken);
        // 0xa0 = 160 is five words, counted from just after the selector, which is where the
        // permit length sits (4 + 160 = 164).
        EXPECT_EQ(wordAt(d, 132), uint256{0xa0});
        EXPECT_EQ(wordAt(d, 164), uint256{c.permitLen});
        for (std::size_t i = 196; i < d.size(); ++i)
            EXPECT_EQ(d[i], i < 196 + c.permitLen ? 0xee : 0) << i;
    }
}

TEST(StableGas, SettleCallData) {
    Address coinbase;
    coinbase[0] = 0xcb;
    coinbase[19] = 0x01;
    // Selector plus two words: 4 + 32 + 32 = 68 bytes.
    const Bytes d = encodeStableGasSettle(coinbase, 21000);
    ASSERT_EQ(d.size(), 68u);
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 4), (Bytes{0xe2, 0x21, 0xbd, 0x65}));
    EXPECT_EQ(wordAt(d, 4) >> 160, uint256{});
    EXPECT_EQ(Address::fromRight(BytesView(d).subspan(4, 32)), coinbase);
    EXPECT_EQ(wordAt(d, 36), uint256{21000});
}

TEST(StableGas, SimulationsTakeTheNativePath) {
    Message m;
    m.isStableGas = true;
    EXPECT_TRUE(isStableGasMessage(m));
    // With skipNonceChecks set, a message flagged stable-gas is no longer classed as one.
    m.skipNonceChecks = true;
    EXPECT_FALSE(isStableGasMessage(m));
}

}  // namespace
}  // namespace orvex::core
