/*
 * Builds and checks EIP-55 mixed-case address text. toChecksumHex hashes the lower-case hex
 * digits, and isChecksumValid parses the text back to an address and compares it with
 * toChecksumHex's output.
 */
#include "orvex/crypto/eip55.hpp"

#include "orvex/common/hex.hpp"
#include "orvex/crypto/keccak.hpp"

namespace orvex::crypto {

std::string toChecksumHex(const Address& a) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char lower[40];
    for (std::size_t i = 0; i < 20; ++i) {
        lower[2 * i] = kDigits[a[i] >> 4];
        lower[2 * i + 1] = kDigits[a[i] & 0x0f];
    }
    std::uint8_t h[32];
    // The hash covers the 40 ASCII lower-case characters, not the 20 raw address bytes.
    keccak256(reinterpret_cast<const std::uint8_t*>(lower), sizeof(lower), h);
    std::string out = "0x";
    out.reserve(42);
    for (std::size_t i = 0; i < 40; ++i) {
        // Hex character i pairs with hash nibble i: even i takes the high nibble of h[i/2], and
        // odd i the low one. For example, i=5 uses h[2] & 0x0f.
        const unsigned nibble = (i % 2 == 0) ? (h[i / 2] >> 4) : (h[i / 2] & 0x0f);
        char c = lower[i];
        // Only the letters a to f sort at or above 'a', so digits 0 to 9 never change case.
        if (c >= 'a' && nibble >= 8)
            c = static_cast<char>(c - 'a' + 'A');
        out.push_back(c);
    }
    return out;
}

bool isChecksumValid(std::string_view text) {
    if (text.size() != 42 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return false;
    Address a;
    for (std::size_t i = 0; i < 20; ++i) {
        const int hi = hexDigitValue(text[2 + 2 * i]);
        const int lo = hexDigitValue(text[3 + 2 * i]);
        if (hi < 0 || lo < 0)
            return false;
        a[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    // The comparison is case-sensitive, so one letter in the wrong case fails.
    return toChecksumHex(a).compare(2, 40, text.substr(2)) == 0;
}

}  // namespace orvex::crypto
