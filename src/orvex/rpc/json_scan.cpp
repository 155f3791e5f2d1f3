/*
 * Checks, walks and rewrites JSON text by index without building a tree. Private scanners check
 * string literals, numbers and UTF-8 sequences. isValidJson drives them with a heap stack of open
 * containers. skipJsonValue, decodeJsonString and appendCompactJson do not check the grammar
 * themselves, so callers validate first. Decoding produces UTF-8 with U+FFFD in place of broken
 * surrogates or bytes, and compacting escapes characters that matter inside HTML.
 */
#include "orvex/rpc/json_scan.hpp"

#include <cstdint>
#include <vector>

#include "orvex/common/hex.hpp"

namespace orvex::rpc {

namespace {

// Most containers isValidJson keeps open at once; opening one more at this depth makes validation
// fail.
constexpr std::size_t kMaxDepth = 10000;

inline bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

/// Scans a string literal starting at the opening quote; returns the index past the closing
/// quote, or npos when it is malformed.
std::size_t scanString(std::string_view s, std::size_t i) {
    // The caller has checked that s[i] is the opening quote.
    ++i;  // opening quote
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"')
            return i + 1;
        // Raw control bytes must be escaped. Bytes from 0x80 up pass unchecked here, which is why
        // strings may hold invalid UTF-8.
        if (c < 0x20)
            return std::string_view::npos;
        if (c == '\\') {
            if (i + 1 >= s.size())
                return std::string_view::npos;
            const char e = s[i + 1];
            if (e == 'u') {
                if (i + 6 > s.size())
                    return std::string_view::npos;
                for (std::size_t k = 2; k < 6; ++k)
                    if (hexDigitValue(s[i + k]) < 0)
                        return std::string_view::npos;
                i += 6;
                continue;
            }
            if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                e != 'r' && e != 't')
                return std::string_view::npos;
            i += 2;
            continue;
        }
        ++i;
    }
    // The text ended before a closing quote.
    return std::string_view::npos;
}

// Returns the index past a number in JSON grammar, or npos. A leading zero takes no more digits,
// so "012" scans only "0", and isValidJson then fails on the '1' that follows.
std::size_t scanNumber(std::string_view s, std::size_t i) {
    if (i < s.size() && s[i] == '-')
        ++i;
    if (i >= s.size())
        return std::string_view::npos;
    if (s[i] == '0') {
        ++i;
    } else if (s[i] >= '1' && s[i] <= '9') {
        while (i < s.size() && isDigit(s[i]))
            ++i;
    } else {
        return std::string_view::npos;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (i >= s.size() || !isDigit(s[i]))
            return std::string_view::npos;
        while (i < s.size() && isDigit(s[i]))
            ++i;
    }
    // The exponent needs at least one digit, so "1e" and "1e+" both give npos.
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        if (i >= s.size() || !isDigit(s[i]))
            return std::string_view::npos;
        while (i < s.size() && isDigit(s[i]))
            ++i;
    }
    return i;
}

// Writes cp as 1 to 4 UTF-8 bytes. For example U+00E9 becomes 0xC0|(0xE9>>6)=0xC3, then
// 0x80|(0xE9&0x3F)=0xA9.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

/// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) {
        return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    if (c < 0x80)
        return 1;
    // Lead bytes 0xC0 and 0xC1 could only give overlong forms of ASCII, so the range starts at
    // 0xC2.
    if (c >= 0xC2 && c <= 0xDF)
        return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2))
            return 0;
        const auto c1 = static_cast<unsigned char>(s[i + 1]);
        // E0 followed by less than A0 is overlong. ED followed by more than 9F would encode a
        // surrogate, D800 to DFFF.
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F))
            return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3))
            return 0;
        const auto c1 = static_cast<unsigned char>(s[i + 1]);
        // F0 followed by less than 90 is overlong. F4 followed by more than 8F goes past U+10FFFF.
        if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F))
            return 0;
        return 4;
    }
    return 0;
}

// Folds four hex digits into one value, most significant first, so "00e9" gives 0xE9. Callers pass
// text whose escapes have already been checked.
std::uint32_t read4(std::string_view s, std::size_t i) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k)
        v = (v << 4) | static_cast<std::uint32_t>(hexDigitValue(s[i + k]));
    return v;
}

}  // namespace

std::size_t skipJsonSpace(std::string_view text, std::size_t pos) {
    while (pos < text.size() && isSpace(text[pos]))
        ++pos;
    return pos;
}

std::string_view trimJsonSpace(std::string_view text) {
    std::size_t b = skipJsonSpace(text, 0);
    std::size_t e = text.size();
    // Trims from the end but stops at b, so all-space input gives an empty view.
    while (e > b && isSpace(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

bool isValidJson(std::string_view s) {
    // Iterative so that deep nesting costs heap, not stack.
    std::vector<char> stack;  // '{' or '['
    std::size_t i = 0;
    // Parses `"key" :` at i (white space allowed around); false when malformed.
    auto keyColon = [&]() {
        i = skipJsonSpace(s, i);
        if (i >= s.size() || s[i] != '"')
            return false;
        i = scanString(s, i);
        if (i == std::string_view::npos)
            return false;
        i = skipJsonSpace(s, i);
        if (i >= s.size() || s[i] != ':')
            return false;
        ++i;
        return true;
    };
    // Each pass reads one value. An opened container either closes at once or goes back to the top
    // to read its first element.
    for (;;) {
        // A value starts here.
        i = skipJsonSpace(s, i);
        if (i >= s.size())
            return false;
        const char c = s[i];
        bool complete = true;
        if (c == '{' || c == '[') {
            if (stack.size() >= kMaxDepth)
                return false;
            stack.push_back(c);
            i = skipJsonSpace(s, i + 1);
            // An empty container such as "{}" or "[ ]" closes here and counts as a complete value.
            if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
                stack.pop_back();
                ++i;
            } else if (c == '{') {
                // A non-empty object must have a key and colon before its first value.
                if (!keyColon())
                    return false;
                complete = false;
            } else {
                complete = false;
            }
        } else {
            std::size_t end;
            if (c == '"')
                end = scanString(s, i);
            else if (c == '-' || isDigit(c))
                end = scanNumber(s, i);
            else if (s.substr(i, 4) == "true" || s.substr(i, 4) == "null")
                end = i + 4;
            else if (s.substr(i, 5) == "false")
                end = i + 5;
            else
                return false;
            if (end == std::string_view::npos)
                return false;
            i = end;
        }
        if (!complete)
            continue;
        // After a complete value: close containers or move to the next element.
        for (;;) {
            if (stack.empty())
                return skipJsonSpace(s, i) == s.size();
            i = skipJsonSpace(s, i);
            if (i >= s.size())
                return false;
            const char d = s[i];
            if (d == ',') {
                ++i;
                // After a comma inside an object the next key is required. "[1,]" fails on the
                // next pass, because ']' does not start a value.
                if (stack.back() == '{' && !keyColon())
                    return false;
                break;
            }
            if (d != (stack.back() == '{' ? '}' : ']'))
                return false;
            stack.pop_back();
            ++i;
        }
    }
}

// Trusts validity and counts brackets without telling them apart, since valid text balances them.
// Strings are jumped whole, so brackets inside quotes are not counted. Literals are told apart by
// their first letter: t and n take 4 bytes, f takes 5.
std::size_t skipJsonValue(std::string_view s, std::size_t i) {
    const char c = s[i];
    if (c == '"')
        return scanString(s, i);
    if (c == '{' || c == '[') {
        std::size_t depth = 0;
        while (i < s.size()) {
            const char d = s[i];
            if (d == '"') {
                i = scanString(s, i);
                continue;
            }
            if (d == '{' || d == '[')
                ++depth;
            else if (d == '}' || d == ']') {
                if (--depth == 0)
                    return i + 1;
            }
            ++i;
        }
        return i;
    }
    if (c == 't' || c == 'n')
        return i + 4;
    if (c == 'f')
        return i + 5;
    return scanNumber(s, i);
}

// Works on the text between the quotes, and each byte is either copied, turned into an escape's
// result, or replaced.
std::string decodeJsonString(std::string_view lit) {
    std::string out;
    if (lit.size() < 2)
        return out;
    const std::string_view s = lit.substr(1, lit.size() - 2);
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\\' && i + 1 < s.size()) {
            const char e = s[i + 1];
            switch (e) {
                case 'b': out.push_back('\b'); i += 2; continue;
                case 'f': out.push_back('\f'); i += 2; continue;
                case 'n': out.push_back('\n'); i += 2; continue;
                case 'r': out.push_back('\r'); i += 2; continue;
                case 't': out.push_back('\t'); i += 2; continue;
                case 'u': break;
                default: out.push_back(e); i += 2; continue;
            }
            if (i + 6 > s.size()) {
                appendUtf8(out, kReplacement);
                break;
            }
            std::uint32_t cp = read4(s, i + 2);
            i += 6;
            if (cp >= 0xD800 && cp < 0xDC00) {
                if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
                    const std::uint32_t lo = read4(s, i + 2);
                    if (lo >= 0xDC00 && lo < 0xE000) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        i += 6;
                        appendUtf8(out, cp);
                        continue;
                    }
                }
                // A high surrogate with no low one after it becomes U+FFFD. Any escape that
                // follows is decoded on its own in the next pass.
                cp = kReplacement;
            } else if (cp >= 0xDC00 && cp < 0xE000) {
                cp = kReplacement;
            }
            appendUtf8(out, cp);
            continue;
        }
        // Raw bytes are checked as UTF-8. Each byte that does not start a well-formed sequence
        // becomes one U+FFFD, and scanning resumes at the next byte.
        const std::size_t n = utf8Length(s, i);
        if (n == 0) {
            appendUtf8(out, kReplacement);
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

void appendCompactJson(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        // Outside strings, white space is dropped and every other byte is copied as it is.
        if (isSpace(c)) {
            ++i;
            continue;
        }
        if (c != '"') {
            out.push_back(c);
            ++i;
            continue;
        }
        const std::size_t end = scanString(s, i);
        // A string with no closing quote is copied to the end of the input.
        const std::size_t stop = end == std::string_view::npos ? s.size() : end;
        for (std::size_t k = i; k < stop; ++k) {
            const char d = s[k];
            // An escape pair is copied whole, so an escaped quote or backslash is not read again
            // as the start of something else.
            if (d == '\\' && k + 1 < stop) {
                out.push_back(d);
                out.push_back(s[++k]);
            } else if (d == '<') {
                out.append("\\u003c");
            } else if (d == '>') {
                out.append("\\u003e");
            } else if (d == '&') {
                out.append("\\u0026");
            } else if (d == '\xE2' && k + 2 < stop && s[k + 1] == '\x80' &&
                       (s[k + 2] == '\xA8' || s[k + 2] == '\xA9')) {
                out.append(s[k + 2] == '\xA8' ? "\\u2028" : "\\u2029");
                k += 2;
            } else {
                out.push_back(d);
            }
        }
        i = stop;
    }
}

}  // namespace orvex::rpc
