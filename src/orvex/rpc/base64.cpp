/*
 * Standard base64 encoding with '=' padding, and decoding through a reverse lookup table built at
 * compile time. The encoder packs each three bytes into 24 bits and emits four 6-bit digits, then
 * pads a trailing one or two bytes. The decoder first drops CR and LF, requires a length that is a
 * multiple of 4, and accepts padding only in the last group.
 */
#include "orvex/rpc/base64.hpp"

#include <array>
#include <cstdint>

namespace orvex::rpc {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each character to its 6-bit digit value. Characters outside the alphabet, '=' among them,
// map to -1.
constexpr std::array<std::int8_t, 256> makeReverse() {
    std::array<std::int8_t, 256> r{};
    for (auto& v : r)
        v = -1;
    for (int i = 0; i < 64; ++i)
        r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return r;
}
constexpr auto kReverse = makeReverse();

}  // namespace

std::string base64Encode(BytesView data) {
    std::string out;
    // The output is 4*ceil(n/3) characters; for example, 4 input bytes give 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                                data[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const std::size_t rest = data.size() - i;
    // A single leftover byte gives two digits followed by "==". For 0x4d, the top six bits 010011
    // = 19 give 'T', and the remaining bits 01 plus four zero bits (010000 = 16) give 'Q', so the
    // output is "TQ==".
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{data[i]} << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (const char c : text)
        if (c != '\r' && c != '\n')
            clean.push_back(c);
    if (clean.size() % 4 != 0)
        return std::nullopt;
    Bytes out;
    out.reserve(clean.size() / 4 * 3);
    for (std::size_t i = 0; i < clean.size(); i += 4) {
        // Padding is recognised only in the final group. An '=' anywhere earlier reaches the table
        // as -1, and the whole input is rejected.
        const bool last = i + 4 == clean.size();
        int pad = 0;
        if (last && clean[i + 3] == '=')
            pad = clean[i + 2] == '=' ? 2 : 1;
        std::uint32_t v = 0;
        for (int k = 0; k < 4 - pad; ++k) {
            const auto d = kReverse[static_cast<unsigned char>(clean[i + static_cast<std::size_t>(k)])];
            if (d < 0)
                return std::nullopt;
            // Digit k is placed at bit 18-6k, so four digits fill the 24 bits most significant
            // first.
            v |= static_cast<std::uint32_t>(d) << (18 - 6 * k);
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        // Pad 2 yields one byte and pad 1 yields two. Any low bits left over from the partial
        // digit are dropped without being checked.
        if (pad < 2)
            out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (pad < 1)
            out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

}  // namespace orvex::rpc
