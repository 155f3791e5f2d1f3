/*
 * Table-driven checks of modexpGas under both pricings and of modexp's output, plus saturation
 * checks for declared lengths too large for 64 bits. Inputs are hex strings built from three
 * 32-byte length words followed by the operand bytes, so the parser's zero padding and the gas
 * formulas can be traced by hand.
 */
#include "orvex/crypto/modexp.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "orvex/common/hex.hpp"

namespace orvex::crypto {
namespace {

// One 32-byte length word as 64 zero-padded hex digits, for example len(2) gives 62 zeros then
// "02".
std::string len(std::uint64_t n) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064llx", static_cast<unsigned long long>(n));
    return buf;
}

const std::string kSecpP = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f";
const std::string kSecpPMinus1 = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2e";

// Worked case, 3^(p-1) mod p: maxLen is 32 and the exponent's top bit is bit 255. EIP-198 gives
// 32*32*255/20 = 13056. EIP-2565 gives 4 words, so 16*255/3 = 1360.
TEST(Modexp, ResultsAndGas) {
    struct Case {
        const char* name;
        std::string input;
        std::string output;
        std::uint64_t gasEip198;
        std::uint64_t gasEip2565;
    };
    const std::string huge = "8" + std::string(63, '0');  // 2^255
    // More traces. A 2-byte modulus given as only "01" reads as 0x0100, so 2^3 mod 256 is "0008".
    // A 2000-byte modulus gives (2000^2/16 + 480*2000 - 199680)*2/20 = 101032 under EIP-198. The
    // mid-size case gives (100^2/4 + 96*100 - 3072)*16/20 = 7222.
    const Case cases[] = {
        // The EIP-198 examples: Fermat's little theorem, and a zero-length base.
        {"3^(p-1) mod p", len(1) + len(32) + len(32) + "03" + kSecpPMinus1 + kSecpP,
         std::string(63, '0') + "1", 13056, 1360},
        {"0^(p-1) mod p", len(0) + len(32) + len(32) + kSecpPMinus1 + kSecpP, std::string(64, '0'),
         13056, 1360},
        {"empty input", "", "", 0, 200},
        {"modulus 0", len(1) + len(1) + len(2) + "0303" + "0000", "0000", 0, 200},
        {"modulus 1", len(1) + len(1) + len(1) + "0303" + "01", "00", 0, 200},
        {"exponent 0", len(1) + len(1) + len(1) + "0500" + "07", "01", 0, 200},
        {"0^0", len(0) + len(0) + len(1) + "07", "01", 0, 200},
        {"truncated modulus reads zero-padded", len(1) + len(1) + len(2) + "0203" + "01", "0008", 0,
         200},
        {"exponent above 32 bytes",
         len(1) + len(40) + len(1) + "02" + "01" + std::string(78, '0') + "07", "02", 15, 200},
        {"huge exponent length with no modulus", len(0) + huge + len(0), "", 0, 200},
        {"large modulus", len(1) + len(1) + len(2000) + "02" + "05" + std::string(4000, 'f'),
         std::string(3998, '0') + "20", 101032, 41666},
        {"mid-size operands",
         len(100) + len(3) + len(100) +
             [] {
                 std::string s;
                 for (int i = 0; i < 100; ++i)
                     s += "01";
                 s += "010000";
                 for (int i = 0; i < 100; ++i)
                     s += "07";
                 return s;
             }(),
         "01010101010101010101010101010101010101010101010101010101010101010101010101010101010101010"
         "10101010101010101010101010101010101010101010101010101010101010101010101010101010101010101"
         "0101010101010101010101",
         7222, 901},
    };
    // Each case is checked for both gas pricings and for the result bytes; the case name labels
    // any failure.
    for (const auto& c : cases) {
        const Bytes in = fromHex(c.input).value();
        EXPECT_EQ(modexpGas(in, false), c.gasEip198) << c.name;
        EXPECT_EQ(modexpGas(in, true), c.gasEip2565) << c.name;
        EXPECT_EQ(toHex(modexp(in)), c.output) << c.name;
    }
}

// A length word with a nonzero byte among its top 24 reads as UINT64_MAX. With a nonzero base or
// modulus length to multiply it by, gas saturates under both pricings.
TEST(Modexp, HugeLengthsSaturateGas) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const std::string huge = "01" + std::string(62, '0');  // 2^248
    const Bytes bigBase = fromHex(huge + len(1) + len(1) + "00").value();
    EXPECT_EQ(modexpLengths(bigBase).base, kMax);
    EXPECT_EQ(modexpGas(bigBase, false), kMax);
    EXPECT_EQ(modexpGas(bigBase, true), kMax);
    // The exponent length saturates, so the adjusted length 8*(len-32) saturates too. It is
    // multiplied by a nonzero complexity, so gas is UINT64_MAX.
    const Bytes bigExp = fromHex(len(1) + huge + len(1) + "02ff").value();
    EXPECT_EQ(modexpGas(bigExp, false), kMax);
    EXPECT_EQ(modexpGas(bigExp, true), kMax);
}

}  // namespace
}  // namespace orvex::crypto
