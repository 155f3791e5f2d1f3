/*
 * Checks hex-prefix encoding against a table of odd and even, leaf and extension paths, decodes
 * each result back to its path and flag, rejects malformed first bytes and tests nibble splitting.
 */
#include "orvex/trie/hex_prefix.hpp"

#include <gtest/gtest.h>

namespace orvex::trie {
namespace {

TEST(HexPrefix, EncodesAndDecodes) {
    struct Case {
        Nibbles path;
        bool leaf;
        Bytes encoded;
    };
    // Empty paths encode to the flag byte alone; the odd rows carry their first nibble in that
    // byte, the even rows pad it with zero.
    const Case cases[] = {
        {{}, false, {0x00}},
        {{}, true, {0x20}},
        {{1, 2, 3, 4, 5}, false, {0x11, 0x23, 0x45}},
        {{0, 1, 2, 3, 4, 5}, false, {0x00, 0x01, 0x23, 0x45}},
        {{0, 15, 1, 12, 11, 8}, true, {0x20, 0x0f, 0x1c, 0xb8}},
        {{15, 1, 12, 11, 8}, true, {0x3f, 0x1c, 0xb8}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hexPrefixEncode(c.path, c.leaf), c.encoded);
        auto d = hexPrefixDecode(c.encoded);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->path, c.path);
        EXPECT_EQ(d->leaf, c.leaf);
    }
}

TEST(HexPrefix, RejectsBadInput) {
    // In order: empty input, flag 4, flag 15, then an even extension and an even leaf whose
    // padding nibbles are 1 and f.
    const Bytes bad[] = {{}, {0x40}, {0xf1}, {0x01, 0x23}, {0x2f}};
    for (const auto& b : bad)
        EXPECT_FALSE(hexPrefixDecode(b).has_value()) << int(b.empty() ? -1 : b[0]);
}

TEST(HexPrefix, Nibbles) {
    EXPECT_EQ(toNibbles(Bytes{0xab, 0x01}), (Nibbles{0xa, 0xb, 0x0, 0x1}));
    EXPECT_TRUE(toNibbles({}).empty());
}

}  // namespace
}  // namespace orvex::trie
