#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvex {

/// Length of the well-formed UTF-8 sequence at the start of `s` and its code point, or 0 when
/// the first byte does not begin one (overlong forms, surrogates and values beyond U+10FFFF are
/// not well formed). `s` must not be empty.
inline std::size_t decodeRune(std::string_view s, std::uint32_t& rune) {
    const auto b0 = static_cast<std::uint8_t>(s[0]);
    if (b0 < 0x80) {
        rune = b0;
        return 1;
    }
    std::size_t n;
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        n = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        n = 3;
        if (b0 == 0xe0)
            lo = 0xa0;  // overlong
        else if (b0 == 0xed)
            hi = 0x9f;  // surrogates
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        n = 4;
        if (b0 == 0xf0)
            lo = 0x90;  // overlong
        else if (b0 == 0xf4)
            hi = 0x8f;  // beyond U+10FFFF
    } else {
        return 0;
    }
    if (s.size() < n)
        return 0;
    const auto b1 = static_cast<std::uint8_t>(s[1]);
    if (b1 < lo || b1 > hi)
        return 0;
    std::uint32_t r = b0 & (0x7fu >> n);
    r = (r << 6) | (b1 & 0x3fu);
    for (std::size_t i = 2; i < n; ++i) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        if (b < 0x80 || b > 0xbf)
            return 0;
        r = (r << 6) | (b & 0x3fu);
    }
    rune = r;
    return n;
}

}  // namespace orvex
