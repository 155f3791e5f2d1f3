/*
 * Unit tests for the RLP encoder and decoder. They cover known encodings of integers, byte strings
 * and nested lists, and typed reads from a transaction-shaped list. A table of malformed inputs
 * must each give one exact error message, and a nesting test checks the depth limit at its
 * boundary. The helpers `hex` and `u256` turn test literals into bytes and 256-bit values.
 */
#include "orvex/rlp/rlp.hpp"

#include <gtest/gtest.h>

#include <string>

#include "orvex/common/hex.hpp"

namespace orvex::rlp {
namespace {

// A bad literal records a test failure but still returns empty bytes, so the rest of the test
// keeps running.
Bytes hex(std::string_view s) {
    auto b = fromHex(s);
    EXPECT_TRUE(b.has_value()) << s;
    return b ? *b : Bytes{};
}

// Takes its arguments most significant word first, while w[0] holds the least significant. So
// u256(0, 0, 1, 0) is 2^64, which encodes as 0x89 followed by 01 and eight zero bytes.
uint256 u256(std::uint64_t w3, std::uint64_t w2, std::uint64_t w1, std::uint64_t w0) {
    uint256 v;
    v.w[0] = w0;
    v.w[1] = w1;
    v.w[2] = w2;
    v.w[3] = w3;
    return v;
}

TEST(RlpEncode, Integers) {
    const struct {
        std::uint64_t v;
        const char* out;
    } cases[] = {
        {0, "80"},         {1, "01"},           {0x7f, "7f"},
        {0x80, "8180"},    {0x400, "820400"},   {0xffffffff, "84ffffffff"},
        {~0ULL, "88ffffffffffffffff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toHex(encodeUint(c.v)), c.out) << c.v;
        // The size predictor must agree with the real encoded length for every case.
        EXPECT_EQ(uintEncodedSize(c.v), encodeUint(c.v).size());
        uint256 w;
        // With only the low word set, the 256-bit encoder must produce exactly the bytes of the
        // 64-bit one.
        w.w[0] = c.v;
        EXPECT_EQ(toHex(encodeUint256(w)), c.out) << c.v;
        EXPECT_EQ(uint256EncodedSize(w), encodeUint256(w).size()) << c.v;
    }
    EXPECT_EQ(toHex(encodeUint256(u256(0, 0, 1, 0))), "89010000000000000000");
    // The top word 0x0102 keeps two of its eight bytes, giving 2+8+8+8 = 26 payload bytes. The
    // header is 0x80+26 = 0x9a, and the total of 27 is checked below.
    EXPECT_EQ(toHex(encodeUint256(u256(0x0102, 3, 4, 5))),
              "9a0102" "0000000000000003" "0000000000000004" "0000000000000005");
    EXPECT_EQ(toHex(encodeUint256(u256(~0ULL, ~0ULL, ~0ULL, ~0ULL))), "a0" + std::string(64, 'f'));
    EXPECT_EQ(uint256EncodedSize(u256(0x0102, 3, 4, 5)), 27u);
}

TEST(RlpEncode, StringsAndLists) {
    EXPECT_EQ(toHex(encodeBytes({})), "80");
    EXPECT_EQ(toHex(encodeBytes(hex("00"))), "00");
    EXPECT_EQ(toHex(encodeBytes(hex("80"))), "8180");
    EXPECT_EQ(toHex(encodeBytes(asBytes("dog"))), "83646f67");
    const std::string s55(55, 'a'), s56(56, 'a');
    // At 55 bytes the short-form header is 0x80+55 = 0xb7. At 56 bytes the long form is needed:
    // 0xb8, then the length 0x38 in one byte.
    EXPECT_EQ(toHex(encodeBytes(asBytes(s55))).substr(0, 4), "b761");
    EXPECT_EQ(toHex(encodeBytes(asBytes(s56))).substr(0, 6), "b83861");
    const Bytes big(0x10000, 1);
    // 0x10000 bytes needs the three length bytes 01 00 00, so the header starts with 0xb7+3 =
    // 0xba.
    EXPECT_EQ(toHex(encodeBytes(big)).substr(0, 8), "ba010000");
    EXPECT_EQ(encodeBytes(big).size(), bytesEncodedSize(big));

    EXPECT_EQ(toHex(encodeList({})), "c0");
    EXPECT_EQ(toHex(ListBuilder().bytes(asBytes("cat")).bytes(asBytes("dog")).finish()),
              "c88363617483646f67");
    // [ [], [[]], [ [], [[]] ] ]
    const Bytes e = encodeList({});
    const Bytes one = ListBuilder().raw(e).finish();
    const Bytes two = ListBuilder().raw(e).raw(one).finish();
    // The outer payload is c0 + c1c0 + c3c0c1c0 = 7 bytes, which gives the header c7.
    EXPECT_EQ(toHex(ListBuilder().raw(e).raw(one).raw(two).finish()), "c7c0c1c0c3c0c1c0");
    EXPECT_EQ(listHeaderSize(55), 1u);
    EXPECT_EQ(listHeaderSize(56), 2u);
    // A payload of 256 needs two length bytes, so the header takes 1+2 bytes.
    EXPECT_EQ(listHeaderSize(256), 3u);
}

TEST(RlpDecode, ReadsTypedFields) {
    // [nonce 9, price 20 gwei, gas 21000, to, value 1e18, data "", 2^255]
    const Address to = Address::fromRight(hex("3535353535353535353535353535353535353535"));
    const uint256 top = u256(0x8000000000000000ULL, 0, 0, 0);
    const Bytes tx = ListBuilder()
                         .uint(9)
                         .uint(20000000000ULL)
                         .uint(21000)
                         .bytes(to)
                         .uint(1000000000000000000ULL)
                         .bytes({})
                         .uint256(top)
                         .finish();
    BytesView in = tx;
    auto list = readList(in);
    ASSERT_TRUE(list);
    EXPECT_TRUE(expectEnd(in));
    EXPECT_EQ(countItems(*list).value(), 7u);
    BytesView p = *list;
    // Fields can be read with narrower readers when the value fits: 9 as uint8, 21000 as uint32.
    EXPECT_EQ(readUint8(p).value(), 9);
    EXPECT_EQ(readUint64(p).value(), 20000000000ULL);
    EXPECT_EQ(readUint32(p).value(), 21000u);
    EXPECT_EQ(readAddress(p).value(), to);
    auto value = readUint256(p);
    ASSERT_TRUE(value);
    // 10^18 is below 2^64, so it lands entirely in the low word.
    EXPECT_EQ(value->w[0], 1000000000000000000ULL);
    EXPECT_EQ(readBytes(p).value().size(), 0u);
    auto t = readUint256(p);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->w[3], top.w[3]);
    EXPECT_EQ(t->w[0], 0u);
    EXPECT_TRUE(expectEnd(p));
    // Once the list payload is used up, any further read fails on empty input.
    EXPECT_FALSE(readItem(p));
}

// Each case: a reader, its input, and the error it must give (empty: accepted).
TEST(RlpDecode, RejectsNonCanonicalAndOversizedInput) {
    enum Reader { kItem, kBytes, kList, kU8, kU32, kU64, kU256, kHash, kWhole };
    // Some cases: "8100" wraps a byte under 0x80 that must stand alone, "b837" uses the long form
    // for length 55, "b90002" has a leading zero in its length, and "820001" is an integer with a
    // leading zero.
    const struct {
        Reader reader;
        const char* input;
        const char* error;
    } cases[] = {
        {kItem, "", "rlp: unexpected end of input"},
        {kItem, "8100", "rlp: non-canonical single byte"},
        {kItem, "817f", "rlp: non-canonical single byte"},
        {kItem, "8180", ""},
        {kItem, "b800", "rlp: non-canonical size information"},
        {kItem, "b80100", "rlp: non-canonical size information"},
        {kItem, "b837", "rlp: non-canonical size information"},
        {kItem, "f800", "rlp: non-canonical size information"},
        {kItem, "b90002", "rlp: non-canonical size information"},
        {kItem, "83aabb", "rlp: value size exceeds available input length"},
        {kItem, "c3aabb", "rlp: value size exceeds available input length"},
        {kItem, "b9ffff00", "rlp: value size exceeds available input length"},
        {kItem, "b8", "rlp: value size exceeds available input length"},
        {kItem, "bfffffffffffffffff", "rlp: value size exceeds available input length"},
        {kItem, "ffffffffffffffffff00", "rlp: value size exceeds available input length"},
        // A 10 MB length declared in a 20-byte input.
        {kItem, "ba989680000102030405060708090a0b0c0d0e0f",
         "rlp: value size exceeds available input length"},
        {kBytes, "c0", "rlp: expected string"},
        {kList, "80", "rlp: expected list"},
        {kU8, "820100", "rlp: uint overflow"},
        {kU8, "81ff", ""},
        {kU32, "850100000000", "rlp: uint overflow"},
        {kU64, "89010000000000000000", "rlp: uint overflow"},
        {kU64, "00", "rlp: non-canonical integer (leading zero bytes)"},
        {kU64, "820001", "rlp: non-canonical integer (leading zero bytes)"},
        {kU64, "c0", "rlp: expected string"},
        {kU256, "a1010000000000000000000000000000000000000000000000000000000000000000",
         "rlp: uint overflow"},
        {kU256, "a000ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
         "rlp: non-canonical integer (leading zero bytes)"},
        {kHash, "9f00000000000000000000000000000000000000000000000000000000000000",
         "rlp: expected a 32-byte string, got 31 bytes"},
        {kWhole, "c0c0", "rlp: input contains more than one value"},
        {kWhole, "c28100", "rlp: non-canonical single byte"},
        {kWhole, "c3c28100", "rlp: non-canonical single byte"},
        {kWhole, "c2c3c0", "rlp: value size exceeds available input length"},
        {kWhole, "c4c3c0c0c0", ""},
    };
    for (const auto& c : cases) {
        const Bytes bytes = hex(c.input);
        BytesView in = bytes;
        std::string got;
        // A generic lambda, because each reader returns a different result type. got stays empty
        // on success, which matches the "" cases.
        auto check = [&](const auto& r) {
            if (!r)
                got = r.error().what();
        };
        switch (c.reader) {
            case kItem: check(readItem(in)); break;
            case kBytes: check(readBytes(in)); break;
            case kList: check(readList(in)); break;
            case kU8: check(readUint8(in)); break;
            case kU32: check(readUint32(in)); break;
            case kU64: check(readUint64(in)); break;
            case kU256: check(readUint256(in)); break;
            case kHash: check(readHash(in)); break;
            case kWhole: check(decodeValue(in)); break;
        }
        EXPECT_EQ(got, c.error) << "input " << c.input;
    }
}

TEST(RlpDecode, NestingIsBounded) {
    // kMaxDepth + 1 nested empty lists: c1 c1 ... c0 would need growing sizes, so build it.
    auto nested = [](std::size_t depth) {
        // Each pass wraps the previous encoding in one more list, so nested(d) holds d+1 lists in
        // total, counting the innermost c0.
        Bytes enc = encodeList({});
        for (std::size_t i = 0; i < depth; ++i)
            enc = encodeList(enc);
        return enc;
    };
    // nested(kMaxDepth - 1) holds kMaxDepth lists and must decode and round-trip; one more wrap
    // must be refused.
    const Bytes ok = nested(kMaxDepth - 1);
    auto v = decodeValue(ok);
    ASSERT_TRUE(v) << v.error().what();
    Bytes again;
    appendValue(again, *v);
    EXPECT_EQ(again, ok);
    auto deep = decodeValue(nested(kMaxDepth));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().what(), "rlp: nesting too deep");
}

}  // namespace
}  // namespace orvex::rlp
