/*
 * Checks EIP-55 round trips on mixed, all-upper and all-lower vectors. It checks that each vector
 * parses and re-encodes to itself, passes validation, and fails once one letter changes case. It
 * also checks that bad lengths, bad digits and a missing prefix are rejected.
 */
#include "orvex/crypto/eip55.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "orvex/common/hex.hpp"

namespace orvex::crypto {
namespace {

TEST(Eip55, KnownVectors) {
    const char* vectors[] = {
        // All caps.
        "0x52908400098527886E0F7030069857D2E4169EE7",
        "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
        // All lower.
        "0xde709f2102306220921060314715629080e2fb77",
        "0x27b1fdb04752bbc536007a920d24acb045561c26",
        // Mixed.
        "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
        "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
        "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB",
        "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
    };
    for (const std::string v : vectors) {
        // hexToAddress ignores case, so this shows toChecksumHex rebuilds each vector's exact
        // casing.
        EXPECT_EQ(toChecksumHex(hexToAddress(v)), v);
        EXPECT_TRUE(isChecksumValid(v)) << v;
        // Flipping the case of any one letter breaks the checksum.
        for (std::size_t i = 2; i < v.size(); ++i) {
            if (!std::isalpha(static_cast<unsigned char>(v[i])))
                continue;
            std::string bad = v;
            bad[i] = static_cast<char>(std::islower(static_cast<unsigned char>(bad[i]))
                                           ? std::toupper(static_cast<unsigned char>(bad[i]))
                                           : std::tolower(static_cast<unsigned char>(bad[i])));
            EXPECT_FALSE(isChecksumValid(bad)) << bad;
            // Only the first letter of each vector is flipped.
            break;
        }
    }
    // This is one digit short (41 characters), so the size check fails.
    EXPECT_FALSE(isChecksumValid("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAe"));
    // The last character is not a hex digit.
    EXPECT_FALSE(isChecksumValid("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAeg"));
    // This is 42 characters but lacks the "0x" prefix.
    EXPECT_FALSE(isChecksumValid("5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed00"));
}

}  // namespace
}  // namespace orvex::crypto
