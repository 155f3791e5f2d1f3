#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"

namespace orvex {

/// Lower-case hex digits, two per byte, no prefix.
std::string toHex(BytesView data);

/// Hex data: "0x" + two lower-case digits per byte; "0x" for none.
std::string hexData(BytesView data);

/// Hex quantity: "0x" + lower-case digits without leading zeros; "0x0" for zero.
std::string hexQuantity(std::uint64_t v);

/// Strict decoding: optional "0x"/"0X", an even number of valid digits. For files and tests.
Result<Bytes> fromHex(std::string_view text);

/// The gateway's lenient conversion: optional "0x"/"0X" is dropped, an odd number of digits
/// gets a leading "0", and pairs are decoded up to the first invalid pair; the bytes decoded
/// before it are kept. Never fails.
Bytes fromHexLenient(std::string_view text);

/// Lenient conversion keeping the last 20 bytes, left-padded with zeros when shorter.
Address hexToAddress(std::string_view text);

/// Lenient conversion keeping the last 32 bytes, left-padded with zeros when shorter.
Hash hexToHash(std::string_view text);

/// Value of one hex digit, or -1.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace orvex
