/*
 * Converts between bytes and hex text: the writers always emit lower-case digits from kDigits,
 * while the readers accept either case through hexDigitValue. fromHex rejects any malformed input,
 * fromHexLenient keeps what it could decode, and the Address and Hash helpers build on the lenient
 * form.
 */
#include "orvex/common/hex.hpp"

namespace orvex {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

std::string_view dropPrefix(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    return text;
}

}  // namespace

std::string toHex(BytesView data) {
    std::string out(data.size() * 2, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        // High nibble first: the byte 0xab becomes 'a' then 'b'.
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 0x0f];
    }
    return out;
}

std::string hexData(BytesView data) {
    std::string out;
    out.reserve(2 + data.size() * 2);
    out += "0x";
    for (auto b : data) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0f];
    }
    return out;
}

std::string hexQuantity(std::uint64_t v) {
    // A 64-bit value needs at most 16 digits, which fit in buf; digits are collected least
    // significant first and emitted in reverse, e.g. 0x400 collects "004" and yields "0x400". The
    // do-while makes zero give "0x0".
    char buf[18];
    int n = 0;
    do {
        buf[n++] = kDigits[v & 0x0f];
        v >>= 4;
    } while (v != 0);
    std::string out = "0x";
    while (n > 0)
        out += buf[--n];
    return out;
}

Result<Bytes> fromHex(std::string_view text) {
    text = dropPrefix(text);
    if (text.size() % 2 != 0)
        return fail("hex string of odd length");
    // Each pair becomes one byte, so "0x0102" gives two bytes 01 02; any bad digit fails the whole
    // call.
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hexDigitValue(text[2 * i]);
        int lo = hexDigitValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return fail("invalid hex digit");
        out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return out;
}

Bytes fromHexLenient(std::string_view text) {
    text = dropPrefix(text);
    Bytes out;
    out.reserve((text.size() + 1) / 2);
    std::size_t i = 0;
    // With an odd count the first digit alone forms the first byte, as if a '0' led: "abc" gives
    // 0x0a then 0xbc. A bad first digit returns nothing.
    if (text.size() % 2 != 0) {
        int lo = hexDigitValue(text[0]);
        if (lo < 0)
            return out;
        out.push_back(static_cast<std::uint8_t>(lo));
        i = 1;
    }
    // After the odd adjustment the remaining length is even, so text[i + 1] always exists.
    for (; i < text.size(); i += 2) {
        int hi = hexDigitValue(text[i]);
        int lo = hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            break;
        out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
    }
    return out;
}

Address hexToAddress(std::string_view text) {
    return Address::fromRight(fromHexLenient(text));
}

Hash hexToHash(std::string_view text) {
    return Hash::fromRight(fromHexLenient(text));
}

}  // namespace orvex
