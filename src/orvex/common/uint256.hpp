#pragma once

// 256-bit unsigned integer for the EVM and for amounts. Hot path of the interpreter.
//
// API CONTRACT (other libraries code against these names; the implementation may add to it,
// and should define the hot operations inline in this header):
//
//   struct uint256 { std::uint64_t w[4]; }   // little-endian words: w[0] is least significant
//   constexpr uint256(), uint256(std::uint64_t)
//   static uint256 fromBigEndian(const std::uint8_t* p, std::size_t n)   // n <= 32, right-aligned
//   static uint256 fromBigEndian(BytesView b)                            // last 32 bytes if longer
//   void toBigEndian(std::uint8_t out[32]) const
//   std::array<std::uint8_t,32> toBytes32() const
//   Bytes toMinimalBigEndian() const          // no leading zero bytes; empty for zero (RLP form)
//   bool isZero() const; explicit operator bool() const
//   std::uint64_t low64() const; bool fitsUint64() const
//   unsigned countSignificantBytes() const; unsigned countLeadingZeroBits() const
//   operators: + - * / % (wrapping; x/0 == 0 and x%0 == 0 as in the EVM), unary -, ~, & | ^,
//              << >> by uint256 and by unsigned (shift >= 256 gives 0), == != < <= > >=, += etc.
//   free functions:
//     uint256 sdiv(const uint256&, const uint256&);  uint256 smod(const uint256&, const uint256&);
//     uint256 addmod(const uint256& a, const uint256& b, const uint256& m);   // m==0 -> 0
//     uint256 mulmod(const uint256& a, const uint256& b, const uint256& m);   // 512-bit product
//     uint256 exp(uint256 base, const uint256& exponent);
//     bool slt(const uint256&, const uint256&); bool sgt(const uint256&, const uint256&);
//     uint256 sar(const uint256& value, const uint256& shift);
//     uint256 signextend(const uint256& byteIndex, const uint256& value);
//     uint256 byteAt(const uint256& index, const uint256& value);        // the BYTE opcode
//     std::pair<uint256,bool> addOverflow(a,b); std::pair<uint256,bool> subUnderflow(a,b);
//     std::pair<uint256,bool> mulOverflow(a,b);
//   text:
//     std::string toHexQuantity(const uint256&)    // "0x0", "0x1f" (lower case, no leading zeros)
//     std::string toDecimal(const uint256&)
//     Result<uint256> parseUint256(std::string_view)  // decimal, or hex with 0x prefix; overflow
//                                                     // and bad digits are errors
//   std::hash<orvex::uint256> specialisation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"

namespace orvex {

struct uint256 {
    std::uint64_t w[4]{};
};

}  // namespace orvex
