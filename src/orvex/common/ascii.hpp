#pragma once

// ASCII-only text helpers for protocol words (schemes, settings, tags), which are never
// localised.

#include <string>
#include <string_view>

namespace orvex {

inline std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace orvex
