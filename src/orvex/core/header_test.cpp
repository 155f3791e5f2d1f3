/*
 * Tests the block header's encoding, hashing, decoding and base-fee rule. A known genesis header
 * is built field by field and checked against its known hash. The optional fork fields are counted
 * in the encoded list, and base fees are checked for a 30,000,000 gas limit at, above and below
 * the half-limit target. A seeded random mutation loop checks that decoding either rejects input
 * with a message or accepts only bytes that re-encode identically.
 */
#include "orvex/core/header.hpp"

#include <gtest/gtest.h>

#include <random>

#include "orvex/common/hex.hpp"
#include "orvex/crypto/keccak.hpp"
#include "orvex/rlp/rlp.hpp"

namespace orvex::core {
namespace {

/// The public Ethereum mainnet genesis header.
Header mainnetGenesis() {
    // Fields left unset keep their default values and every optional field stays empty, so this
    // header encodes with exactly 15 fields.
    Header h;
    h.uncleHash = kEmptyUncleHash;
    h.stateRoot = hexToHash("d7f8974fb5ac78d9ac099b9ad5018bedc2ce0a72dad1827a1709da30580f0544");
    h.txRoot = kEmptyRootHash;
    h.receiptRoot = kEmptyRootHash;
    h.difficulty = 17179869184ULL;
    h.gasLimit = 5000;
    h.extra = fromHexLenient("11bbe8db4e347b4e8c937c1c8370e4b5ed33adb3db69cbdb7a38e1e50b1b82fa");
    // Only the last nonce byte is set; the other seven stay as constructed.
    h.nonce[7] = 0x42;
    return h;
}

TEST(Header, MainnetGenesisHash) {
    const Header h = mainnetGenesis();
    EXPECT_EQ(toHex(h.hash().view()),
              "d4e56740f876aef8c010b86a40d5f56745a118d0906a34e69aec8c0db1cb8fa3");
    // Decoding the encoding must give back a header equal field by field, optional fields
    // included.
    auto back = Header::decode(h.encode());
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, h);
}

TEST(Header, OptionalFieldsCount) {
    auto countFields = [](const Header& h) {
        const Bytes enc = h.encode();
        BytesView in = enc;
        auto list = rlp::readList(in);
        return list ? *rlp::countItems(*list) : 0;
    };
    Header h = mainnetGenesis();
    EXPECT_EQ(countFields(h), 15u);
    h.baseFee = uint256{1000000000};
    EXPECT_EQ(countFields(h), 16u);
    Header cancun = h;
    // Setting only the last optional field forces withdrawalsHash, blobGasUsed and excessBlobGas
    // to be written as zeros too, giving 20 fields; decoding then sets them, and the re-encoding
    // below must still match byte for byte.
    cancun.parentBeaconRoot = Hash{};  // earlier optional fields are written as zero
    EXPECT_EQ(countFields(cancun), 20u);
    for (const Header& x : {h, cancun}) {
        auto back = Header::decode(x.encode());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->encode(), x.encode());
    }
    // Bad inputs.
    Bytes enc = h.encode();
    // A trailing byte after the list, an empty list and empty input must each be rejected.
    enc.push_back(0);
    EXPECT_FALSE(Header::decode(enc).has_value());
    EXPECT_FALSE(Header::decode(Bytes{0xc0}).has_value());
    EXPECT_FALSE(Header::decode(Bytes{}).has_value());
}

TEST(Header, BaseFee) {
    Header parent;
    parent.gasLimit = 30000000;
    EXPECT_EQ(calcBaseFee(parent), uint256{1000000000});  // no base fee in the parent
    parent.baseFee = uint256{1000000000};
    const struct {
        std::uint64_t gasUsed;
        std::uint64_t want;
    } cases[] = {
        {15000000, 1000000000},                                     // at target
        {30000000, 1125000000},                                     // full block: +12.5%
        {0, 875000000},                                             // empty block: -12.5%
        {15000001, 1000000008}, {20000000, 1000000000 + 41666666},  // 1e9 * 5e6 / 15e6 / 8
    };
    // The target is half the 30,000,000 limit. For 20,000,000 gas: 1,000,000,000 × 5,000,000 /
    // 15,000,000 = 333,333,333, then / 8 = 41,666,666; for 15,000,001 gas: 1,000,000,000 × 1 /
    // 15,000,000 = 66, then / 8 = 8.
    for (const auto& c : cases) {
        parent.gasUsed = c.gasUsed;
        EXPECT_EQ(calcBaseFee(parent), uint256{c.want}) << c.gasUsed;
    }
    // A block above target raises a tiny base fee by at least 1.
    parent.baseFee = uint256{7};
    // 7 × 1 / 15,000,000 / 8 is 0, so the expected 8 shows the increase is raised to at least 1.
    parent.gasUsed = 15000001;
    EXPECT_EQ(calcBaseFee(parent), uint256{8});
}

TEST(Header, RandomisedDecoding) {
    // Mutated headers are rejected with a message or accepted in canonical form.
    Header cancun = mainnetGenesis();
    cancun.baseFee = uint256{7};
    cancun.parentBeaconRoot = Hash{};
    const Bytes seeds[] = {mainnetGenesis().encode(), cancun.encode()};
    // A fixed seed keeps the 20,000 cases reproducible; even iterations mutate the pre-London
    // seed, odd ones the 20-field one.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        Bytes b = seeds[i % 2];
        for (int e = 0; e < 3; ++e) {
            const std::size_t pos = rng() % b.size();
            // One mutation in three truncates at the chosen position; the others overwrite that
            // byte with a random value.
            if (rng() % 3 == 0)
                b.resize(pos);
            else
                b[pos] = static_cast<std::uint8_t>(rng());
            // Stops once truncation empties the buffer, since the next rng() % b.size() would
            // divide by zero.
            if (b.empty())
                break;
        }
        auto h = Header::decode(b);
        if (h) {
            // An accepted input must be canonical: re-encoding reproduces it byte for byte.
            ASSERT_EQ(h->encode(), b);
        } else {
            ASSERT_FALSE(h.error().message.empty());
        }
    }
}

}  // namespace
}  // namespace orvex::core
