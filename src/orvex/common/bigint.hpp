#pragma once

// Arbitrary-precision signed integer for amounts that may exceed 256 bits when summed (fee
// accumulators, shares) and for amounts parsed from text.

#include <string>

#include <boost/multiprecision/cpp_int.hpp>

#include "orvex/common/uint256.hpp"

namespace orvex {

using BigInt = boost::multiprecision::cpp_int;

inline BigInt toBigInt(const uint256& v) {
    // From the highest non-zero word down: amounts, prices and fees mostly fit a word or two,
    // and shifting them through the empty top words made every value allocate.
    int top = 3;
    while (top > 0 && v.w[top] == 0)
        --top;
    BigInt out = v.w[top];
    for (int i = top - 1; i >= 0; --i) {
        out <<= 64;
        out += v.w[i];
    }
    return out;
}

/// The value as a uint256 when it is in [0, 2^256), else false.
inline bool fitsUint256(const BigInt& v) {
    return v >= 0 && boost::multiprecision::msb(v > 0 ? v : BigInt(1)) < 256;
}

/// Low 256 bits of a non-negative value (callers check `fitsUint256` first where it matters).
inline uint256 toUint256(const BigInt& v) {
    uint256 out;
    BigInt t = v < 0 ? BigInt(-v) : v;
    for (int i = 0; i < 4; ++i) {
        out.w[i] = static_cast<std::uint64_t>(t & BigInt(~0ULL));
        t >>= 64;
    }
    return out;
}

/// Hex quantity ("0x0", "0x1f"); a negative value is written with a leading "-".
inline std::string toHexQuantity(const BigInt& v) {
    if (v < 0)
        return "-" + toHexQuantity(BigInt(-v));
    if (v == 0)
        return "0x0";
    std::string s = v.str(0, std::ios_base::hex);
    for (auto& c : s)
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    return "0x" + s;
}

inline std::string toDecimal(const BigInt& v) {
    return v.str();
}

}  // namespace orvex
