/*
 * Checks the precompiles through their public functions only. The tests cover availability per
 * revision, prices for fixed inputs, outcomes and remaining gas for known inputs, and ecrecover's
 * edge cases. A last test runs random inputs that must keep within the gas given. Each test builds
 * its addresses with precompile(n).
 */
#include "orvex/evm/precompiles.hpp"

#include <gtest/gtest.h>

#include <random>

#include "orvex/common/hex.hpp"
#include "orvex/crypto/secp256k1.hpp"

namespace orvex::evm {
namespace {

// The result's only non-zero byte is the last, set to n. n = 0 gives the zero address, which must
// not count as a precompile.
Address precompile(std::uint8_t n) {
    Address a;
    a[19] = n;
    return a;
}

Bytes hex(std::string_view s) {
    return fromHex(s).value();
}

// Probes addresses 0 to 10 for each revision, so id 0 and the first id past the last active one
// are both covered. precompileAddresses must end exactly at that last id.
TEST(Precompiles, AvailabilityByRevision) {
    struct Case {
        Revision rev;
        unsigned last;
    };
    const Case cases[] = {
        {Revision::Frontier, 4},   {Revision::SpuriousDragon, 4}, {Revision::Byzantium, 8},
        {Revision::Petersburg, 8}, {Revision::Istanbul, 9},       {Revision::London, 9},
    };
    for (const auto& c : cases) {
        for (unsigned n = 0; n <= 10; ++n) {
            const bool expected = n >= 1 && n <= c.last;
            EXPECT_EQ(isPrecompile(precompile(static_cast<std::uint8_t>(n)), c.rev), expected)
                << "rev " << static_cast<int>(c.rev) << " address " << n;
        }
        const auto all = precompileAddresses(c.rev);
        ASSERT_EQ(all.size(), c.last);
        EXPECT_EQ(all.back(), precompile(static_cast<std::uint8_t>(c.last)));
    }
    // A non-zero byte anywhere before the last makes it no precompile.
    for (const std::size_t at : {0u, 7u, 8u, 15u, 16u, 18u}) {
        // Bytes 0, 7, 8, 15, 16 and 18 sit at the edges of the three loads in precompileId, so
        // each exercises a different part of the zero test and the mask.
        Address high = precompile(1);
        high[at] = 1;
        EXPECT_FALSE(isPrecompile(high, Revision::London)) << "byte " << at;
    }
    // Blake2f is not active at Petersburg, so the answer is no price rather than a price of 0.
    EXPECT_FALSE(precompileGasCost(precompile(9), {}, Revision::Petersburg).has_value());
    // Modexp arrives with Byzantium, so at Homestead runPrecompile rejects the address however
    // much gas is given.
    EXPECT_FALSE(runPrecompile(precompile(5), {}, 1000, Revision::Homestead).success);
}

TEST(Precompiles, GasCosts) {
    // Lengths 0, 1, 32 and 33 straddle the word boundary: 1 and 32 both count as one word, 33 as
    // two.
    const Bytes empty, one(1), word(32), wordPlus(33);
    const Bytes pairs2(384), pairsOdd(200);
    // 213 zero bytes with byte 3 set to 12; the test expects exactly that value, 12, as the
    // charge.
    const Bytes blake12 = [] {
        Bytes b(213, 0);
        b[3] = 12;
        return b;
    }();
    struct Case {
        std::uint8_t id;
        const Bytes* input;
        Revision rev;
        std::int64_t gas;
    };
    // Worked prices: ripemd160 on 33 bytes is 600 + 120 * 2 = 840. Pairing on 384 bytes is 100000
    // + 80000 * 2 = 260000 at Byzantium and 45000 + 34000 * 2 = 113000 at Istanbul.
    const Case cases[] = {
        {1, &empty, Revision::Frontier, 3000},
        {2, &empty, Revision::Frontier, 60},
        {2, &one, Revision::Frontier, 72},
        {2, &word, Revision::Frontier, 72},
        {2, &wordPlus, Revision::Frontier, 84},
        {3, &empty, Revision::Frontier, 600},
        {3, &wordPlus, Revision::Frontier, 840},
        {4, &empty, Revision::Frontier, 15},
        {4, &wordPlus, Revision::Frontier, 21},
        {5, &empty, Revision::Byzantium, 0},
        {5, &empty, Revision::Berlin, 200},
        {6, &empty, Revision::Byzantium, 500},
        {6, &empty, Revision::Istanbul, 150},
        {7, &empty, Revision::Byzantium, 40000},
        {7, &empty, Revision::Istanbul, 6000},
        {8, &empty, Revision::Byzantium, 100000},
        {8, &pairs2, Revision::Byzantium, 260000},
        {8, &empty, Revision::Istanbul, 45000},
        {8, &pairs2, Revision::Istanbul, 113000},
        {8, &pairsOdd, Revision::Istanbul, 79000},  // fails on length, after paying one pair
        {9, &blake12, Revision::Istanbul, 12},
        {9, &empty, Revision::Istanbul, 0},
    };
    for (const auto& c : cases) {
        auto g = precompileGasCost(precompile(c.id), *c.input, c.rev);
        // ASSERT stops at the first id that has no price, before the optional is dereferenced.
        ASSERT_TRUE(g.has_value()) << int(c.id);
        EXPECT_EQ(*g, c.gas) << "precompile " << int(c.id) << " input " << c.input->size()
                             << " rev " << int(c.rev);
    }
}

// Each case fixes the supplied gas, so gasLeft checks the exact price. A success leaves gas minus
// cost; a failure leaves 0 and empty output.
TEST(Precompiles, OutcomesAndGasLeft) {
    struct Case {
        const char* name;
        std::uint8_t id;
        Bytes input;
        std::int64_t gas;
        Revision rev;
        bool success;
        std::int64_t gasLeft;
        std::string output;
    };
    const std::string g1 =
        "0000000000000000000000000000000000000000000000000000000000000001"
        "0000000000000000000000000000000000000000000000000000000000000002";
    const std::string twoG =
        "030644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd3"
        "15ed738c0e0a7c92e7845f96b2ae9c0a68a6a449e3538fc7ff3ebf7a5a18a2c4";
    // A correctly sized blake2f input whose final byte is 2 must fail.
    Bytes blakeBadFlag(213, 0);
    blakeBadFlag[212] = 2;
    // Worked numbers: sha256 on empty input costs 60, so 100 leaves 40 and 59 fails. Modexp at
    // Berlin charges 200, leaving 800 of 1000. bn mul at Istanbul costs 6000, leaving 1000 of
    // 7000. Pairing with 191 bytes counts zero pairs, pays 45000, then fails on length, so nothing
    // is left.
    const Case cases[] = {
        {"sha256 empty",
         2,
         {},
         100,
         Revision::Frontier,
         true,
         40,
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"sha256 exact gas",
         2,
         {},
         60,
         Revision::Frontier,
         true,
         0,
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"sha256 out of gas", 2, {}, 59, Revision::Frontier, false, 0, ""},
        {"ripemd160 padded to a word",
         3,
         {},
         600,
         Revision::Frontier,
         true,
         0,
         "0000000000000000000000009c1185a5c5e9fc54612808977ee8f548b2258d31"},
        {"identity", 4, hex("0102ff"), 20, Revision::Frontier, true, 2, "0102ff"},
        {"identity out of gas", 4, hex("0102ff"), 17, Revision::Frontier, false, 0, ""},
        {"modexp 3^5 mod 7", 5,
         hex(std::string(62, '0') + "01" + std::string(62, '0') + "01" + std::string(62, '0') +
             "01" + "030507"),
         1000, Revision::Berlin, true, 800, "05"},
        {"bn add", 6, hex(g1 + g1), 150, Revision::Istanbul, true, 0, twoG},
        {"bn add Byzantium price", 6, hex(g1 + g1), 499, Revision::Byzantium, false, 0, ""},
        {"bn add invalid point", 6, hex(g1.substr(0, 127) + "3"), 1000, Revision::Istanbul, false,
         0, ""},
        {"bn mul", 7, hex(g1 + std::string(63, '0') + "2"), 7000, Revision::Istanbul, true, 1000,
         twoG},
        {"bn pairing no pairs",
         8,
         {},
         45000,
         Revision::Istanbul,
         true,
         0,
         std::string(63, '0') + "1"},
        {"bn pairing bad length", 8, Bytes(191), 100000, Revision::Istanbul, false, 0, ""},
        {"blake2f bad flag", 9, blakeBadFlag, 100, Revision::Istanbul, false, 0, ""},
        {"blake2f short", 9, Bytes(212), 100, Revision::Istanbul, false, 0, ""},
    };
    for (const auto& c : cases) {
        const auto r = runPrecompile(precompile(c.id), c.input, c.gas, c.rev);
        EXPECT_EQ(r.success, c.success) << c.name;
        EXPECT_EQ(r.gasLeft, c.gasLeft) << c.name;
        EXPECT_EQ(toHex(r.output), c.output) << c.name;
    }
}

// Every case must succeed with 2000 of 5000 left, because ecrecover charges a flat 3000 and
// answers a bad signature with empty output instead of failing.
TEST(Precompiles, Ecrecover) {
    // A signature from the public consensus tests; the signer is their usual sender account.
    const std::string hash = "18c547e4f7b0f325ad1e56f57e26c745b09a3e503d86e00e5255ff7f715d3d1c";
    const std::string v28 = std::string(62, '0') + "1c";
    const std::string r = "73b1693892219d736caba55bdb67216e485557ea6b6af75f37096c9aa6a5a75f";
    const std::string s = "eeb940b1d03b21e36b0e47e79769f095fe2ab855bd91e3a38756b7d75a9c4549";
    const std::string n = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
    const std::string zero(64, '0');
    const std::string signer = "000000000000000000000000a94f5374fce5edbc8e2a8697c15331677e6ebf0b";
    struct Case {
        const char* name;
        std::string input;
        std::string output;
    };
    // The "?" marker only requires that the output is not the signer: flipping v recovers
    // something else.
    const Case cases[] = {
        {"valid", hash + v28 + r + s, signer},
        {"trailing input ignored", hash + v28 + r + s + "ff", signer},
        {"v = 27 recovers another key", hash + std::string(62, '0') + "1b" + r + s, "?"},
        {"v = 29", hash + std::string(62, '0') + "1d" + r + s, ""},
        {"v with high bytes", hash + "01" + std::string(60, '0') + "1c" + r + s, ""},
        {"r = 0", hash + v28 + zero + s, ""},
        {"s = n", hash + v28 + r + n, ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        const auto res = runPrecompile(precompile(1), hex(c.input), 5000, Revision::Frontier);
        EXPECT_TRUE(res.success) << c.name;
        EXPECT_EQ(res.gasLeft, 2000) << c.name;
        if (std::string(c.output) == "?")
            EXPECT_NE(toHex(res.output), signer) << c.name;
        else
            EXPECT_EQ(toHex(res.output), c.output) << c.name;
    }
    // High s is fine here, unlike for transactions: (r, n - s) with the other v recovers the same
    // signer.
    Hash digest;
    // Signs a digest whose last byte is 7 with secret key 1. It then replaces s with n minus s and
    // flips the recovery id: recid 0 becomes v = 28 and recid 1 becomes v = 27.
    digest[31] = 7;
    Hash key;
    key[31] = 1;
    const auto sig = crypto::sign(digest, key).value();
    const uint256 highS = uint256::fromBigEndian(hex(n)) - sig.s;
    Bytes input(128, 0);
    std::copy(digest.begin(), digest.end(), input.begin());
    input[63] = static_cast<std::uint8_t>(28 - sig.recid);
    sig.r.toBigEndian(input.data() + 64);
    highS.toBigEndian(input.data() + 96);
    // 3000 gas is exactly ecrecover's price, so the run is also an exact-gas case.
    const auto res = runPrecompile(precompile(1), input, 3000, Revision::London);
    ASSERT_TRUE(res.success);
    // The recovered address comes back left-padded to a word, hence 24 leading hex zeros.
    EXPECT_EQ(toHex(res.output),
              std::string(24, '0') + toHex(crypto::secretKeyToAddress(key).value()));
}

// Noise and half-valid inputs must end in a clean success or failure, within the gas given.
TEST(Precompiles, RandomInputsStayWithinBounds) {
    // A fixed seed makes every run draw the same inputs, so a failure can be reproduced.
    std::mt19937_64 rng(12345);
    auto randomBytes = [&](std::size_t n) {
        Bytes b(n);
        for (auto& x : b)
            x = static_cast<std::uint8_t>(rng());
        return b;
    };
    for (int iter = 0; iter < 300; ++iter) {
        for (std::uint8_t id = 1; id <= 9; ++id) {
            Bytes in = randomBytes(rng() % 400);
            // For modexp the three length words are zeroed. One in eight then gets byte 20 set, a
            // length of 2^88; the rest get a value below 80 in the last byte.
            if (id == 5 && in.size() >= 96) {
                // Small or huge declared lengths, some pointing past the end of the input.
                for (int f = 0; f < 3; ++f) {
                    std::fill_n(in.begin() + 32 * f, 32, std::uint8_t{0});
                    if (rng() % 8 == 0)
                        in[static_cast<std::size_t>(32 * f + 20)] = 1;
                    else
                        in[static_cast<std::size_t>(32 * f + 31)] =
                            static_cast<std::uint8_t>(rng() % 80);
                }
            }
            // Half of the blake2f runs get a correctly sized input with bytes 0 and 1 cleared and
            // a final byte of 0, 1 or 2, so both accepted and rejected flags occur.
            if (id == 9 && rng() % 2 == 0) {
                in = randomBytes(213);
                in[0] = in[1] = 0;
                in[212] = static_cast<std::uint8_t>(rng() % 3);
            }
            // Gas below 20 million lets some runs afford their price and leaves others short.
            const std::int64_t gas = static_cast<std::int64_t>(rng() % 20'000'000);
            const auto r = runPrecompile(precompile(id), in, gas, Revision::London);
            // Whatever the input, gasLeft stays between 0 and the gas given, and a failure must
            // leave 0 and no output.
            EXPECT_GE(r.gasLeft, 0);
            EXPECT_LE(r.gasLeft, gas);
            if (!r.success) {
                EXPECT_EQ(r.gasLeft, 0);
                EXPECT_TRUE(r.output.empty());
            }
        }
    }
}

}  // namespace
}  // namespace orvex::evm
