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
//
// Additions beyond the contract: uint256::fromWords, uint256::max, bitLength, isNegative,
// ++/--, operator<=>, udivrem (quotient and remainder at once), mulFull (the 512-bit product),
// sqr,
// shl/shr as named functions, and the literal suffix _u256 (0xff_u256, 1000_u256) for
// constants and tests.
//
// Nothing here allocates except toMinimalBigEndian and the text functions.

#include <array>
#include <bit>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"

namespace orvex {

struct uint256;

namespace u256detail {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

constexpr u64 lo(u128 x) noexcept {
    return static_cast<u64>(x);
}
constexpr u64 hi(u128 x) noexcept {
    return static_cast<u64>(x >> 64);
}

/// a + b + carry; carry in and out is 0 or 1.
constexpr u64 addCarry(u64 a, u64 b, unsigned char& carry) noexcept {
#if defined(__x86_64__)
    if !consteval {
        unsigned long long r;
        carry = __builtin_ia32_addcarryx_u64(carry, a, b, &r);
        return r;
    }
#endif
    const u64 s = a + b;
    const bool c1 = s < a;
    const u64 t = s + carry;
    const bool c2 = t < s;
    carry = static_cast<unsigned char>(c1 || c2);
    return t;
}

/// a - b - borrow; borrow in and out is 0 or 1.
constexpr u64 subBorrow(u64 a, u64 b, unsigned char& borrow) noexcept {
#if defined(__x86_64__)
    if !consteval {
        unsigned long long r;
        borrow = __builtin_ia32_sbb_u64(borrow, a, b, &r);
        return r;
    }
#endif
    const u64 d = a - b;
    const bool b1 = a < b;
    const u64 t = d - borrow;
    const bool b2 = d < borrow;
    borrow = static_cast<unsigned char>(b1 || b2);
    return t;
}

constexpr u64 loadBigEndian64(const std::uint8_t* p) noexcept {
    u64 v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

constexpr void storeBigEndian64(std::uint8_t* p, u64 v) noexcept {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

}  // namespace u256detail

/// Quotient and remainder of an unsigned division.
struct UDivRem;

struct uint256 {
    /// Little-endian words: w[0] is the least significant.
    std::uint64_t w[4]{};

    constexpr uint256() noexcept = default;
    constexpr uint256(std::uint64_t v) noexcept : w{v, 0, 0, 0} {}

    /// Words least significant first.
    static constexpr uint256 fromWords(std::uint64_t w0,
                                       std::uint64_t w1,
                                       std::uint64_t w2,
                                       std::uint64_t w3) noexcept {
        uint256 r;
        r.w[0] = w0;
        r.w[1] = w1;
        r.w[2] = w2;
        r.w[3] = w3;
        return r;
    }
    /// 2^256 - 1.
    static constexpr uint256 max() noexcept { return fromWords(~0ULL, ~0ULL, ~0ULL, ~0ULL); }

    /// Big-endian bytes, right-aligned: p[n-1] is the least significant byte. With n > 32 only
    /// the last 32 bytes count.
    static constexpr uint256 fromBigEndian(const std::uint8_t* p, std::size_t n) noexcept {
        if (n >= 32) {
            p += n - 32;
            uint256 r;
            for (int i = 0; i < 4; ++i)
                r.w[3 - i] = u256detail::loadBigEndian64(p + 8 * i);
            return r;
        }
        std::uint8_t buf[32]{};
        for (std::size_t i = 0; i < n; ++i)
            buf[32 - n + i] = p[i];
        return fromBigEndian(buf, 32);
    }
    /// Last 32 bytes if longer, zero-extended on the left if shorter.
    static constexpr uint256 fromBigEndian(BytesView b) noexcept {
        return fromBigEndian(b.data(), b.size());
    }

    constexpr void toBigEndian(std::uint8_t out[32]) const noexcept {
        for (int i = 0; i < 4; ++i)
            u256detail::storeBigEndian64(out + 8 * i, w[3 - i]);
    }
    constexpr std::array<std::uint8_t, 32> toBytes32() const noexcept {
        std::array<std::uint8_t, 32> out{};
        toBigEndian(out.data());
        return out;
    }
    /// No leading zero bytes; empty for zero (the RLP form of an integer).
    Bytes toMinimalBigEndian() const;

    constexpr bool isZero() const noexcept { return (w[0] | w[1] | w[2] | w[3]) == 0; }
    constexpr explicit operator bool() const noexcept { return !isZero(); }
    constexpr std::uint64_t low64() const noexcept { return w[0]; }
    constexpr bool fitsUint64() const noexcept { return (w[1] | w[2] | w[3]) == 0; }
    /// Two's complement sign bit (bit 255).
    constexpr bool isNegative() const noexcept { return (w[3] >> 63) != 0; }

    /// 256 for zero.
    constexpr unsigned countLeadingZeroBits() const noexcept {
        for (int i = 3; i >= 0; --i)
            if (w[i] != 0)
                return static_cast<unsigned>((3 - i) * 64 + std::countl_zero(w[i]));
        return 256;
    }
    /// Number of bits needed to write the value; 0 for zero.
    constexpr unsigned bitLength() const noexcept { return 256 - countLeadingZeroBits(); }
    /// Number of bytes needed to write the value; 0 for zero (the EXP gas measure).
    constexpr unsigned countSignificantBytes() const noexcept { return (bitLength() + 7) / 8; }

    // --- arithmetic (wrapping modulo 2^256) ---

    friend constexpr uint256 operator+(const uint256& a, const uint256& b) noexcept {
        uint256 r;
        unsigned char c = 0;
        for (int i = 0; i < 4; ++i)
            r.w[i] = u256detail::addCarry(a.w[i], b.w[i], c);
        return r;
    }
    friend constexpr uint256 operator-(const uint256& a, const uint256& b) noexcept {
        uint256 r;
        unsigned char c = 0;
        for (int i = 0; i < 4; ++i)
            r.w[i] = u256detail::subBorrow(a.w[i], b.w[i], c);
        return r;
    }
    friend constexpr uint256 operator-(const uint256& a) noexcept { return uint256{} - a; }
    friend constexpr uint256 operator+(const uint256& a) noexcept { return a; }

    friend constexpr uint256 operator*(const uint256& a, const uint256& b) noexcept {
        using u256detail::u128;
        using u256detail::u64;
        uint256 r;
        for (int i = 0; i < 4; ++i) {
            u64 carry = 0;
            for (int j = 0; j < 3 - i; ++j) {
                const u128 t = u128{a.w[i]} * b.w[j] + r.w[i + j] + carry;
                r.w[i + j] = u256detail::lo(t);
                carry = u256detail::hi(t);
            }
            r.w[3] += a.w[i] * b.w[3 - i] + carry;
        }
        return r;
    }

    // --- bitwise ---

    friend constexpr uint256 operator~(const uint256& a) noexcept {
        return fromWords(~a.w[0], ~a.w[1], ~a.w[2], ~a.w[3]);
    }
    friend constexpr uint256 operator&(const uint256& a, const uint256& b) noexcept {
        return fromWords(a.w[0] & b.w[0], a.w[1] & b.w[1], a.w[2] & b.w[2], a.w[3] & b.w[3]);
    }
    friend constexpr uint256 operator|(const uint256& a, const uint256& b) noexcept {
        return fromWords(a.w[0] | b.w[0], a.w[1] | b.w[1], a.w[2] | b.w[2], a.w[3] | b.w[3]);
    }
    friend constexpr uint256 operator^(const uint256& a, const uint256& b) noexcept {
        return fromWords(a.w[0] ^ b.w[0], a.w[1] ^ b.w[1], a.w[2] ^ b.w[2], a.w[3] ^ b.w[3]);
    }

    // Shifts are branch-free below 256: the bit shift runs on every word (the neighbour's
    // bits come in through (y >> 1) >> (63 - bits), which is y >> (64 - bits) without the
    // undefined shift by 64 when bits == 0), then whole words move in two masked steps (by
    // two words, then by one). Shift amounts in contract code are data, so a branch on the
    // word count would mispredict.

    /// Left shift by a bit count; counts >= 256 give 0.
    static constexpr uint256 shlBits(const uint256& x, std::uint64_t n) noexcept {
        if (n >= 256)
            return {};
        const unsigned bits = static_cast<unsigned>(n % 64);
        std::uint64_t t0 = x.w[0] << bits;
        std::uint64_t t1 = (x.w[1] << bits) | ((x.w[0] >> 1) >> (63 - bits));
        std::uint64_t t2 = (x.w[2] << bits) | ((x.w[1] >> 1) >> (63 - bits));
        std::uint64_t t3 = (x.w[3] << bits) | ((x.w[2] >> 1) >> (63 - bits));
        const std::uint64_t m2 = 0 - ((n >> 7) & 1);
        t3 = (t3 & ~m2) | (t1 & m2);
        t2 = (t2 & ~m2) | (t0 & m2);
        t1 &= ~m2;
        t0 &= ~m2;
        const std::uint64_t m1 = 0 - ((n >> 6) & 1);
        return fromWords(t0 & ~m1, (t1 & ~m1) | (t0 & m1), (t2 & ~m1) | (t1 & m1),
                         (t3 & ~m1) | (t2 & m1));
    }
    /// Logical right shift by a bit count; counts >= 256 give 0.
    static constexpr uint256 shrBits(const uint256& x, std::uint64_t n) noexcept {
        if (n >= 256)
            return {};
        const unsigned bits = static_cast<unsigned>(n % 64);
        std::uint64_t t0 = (x.w[0] >> bits) | ((x.w[1] << 1) << (63 - bits));
        std::uint64_t t1 = (x.w[1] >> bits) | ((x.w[2] << 1) << (63 - bits));
        std::uint64_t t2 = (x.w[2] >> bits) | ((x.w[3] << 1) << (63 - bits));
        std::uint64_t t3 = x.w[3] >> bits;
        const std::uint64_t m2 = 0 - ((n >> 7) & 1);
        t0 = (t0 & ~m2) | (t2 & m2);
        t1 = (t1 & ~m2) | (t3 & m2);
        t2 &= ~m2;
        t3 &= ~m2;
        const std::uint64_t m1 = 0 - ((n >> 6) & 1);
        return fromWords((t0 & ~m1) | (t1 & m1), (t1 & ~m1) | (t2 & m1), (t2 & ~m1) | (t3 & m1),
                         t3 & ~m1);
    }

    /// Shift count as a plain number; anything at or above 256 saturates (gives 0).
    static constexpr std::uint64_t shiftCount(const uint256& n) noexcept {
        return n.fitsUint64() ? n.w[0] : ~std::uint64_t{0};
    }
    template <std::integral T>
    static constexpr std::uint64_t shiftCount(T n) noexcept {
        if constexpr (std::is_signed_v<T>) {
            if (n < 0)
                return ~std::uint64_t{0};
        }
        return static_cast<std::uint64_t>(n);
    }

    friend constexpr uint256 operator<<(const uint256& x, const uint256& n) noexcept {
        return shlBits(x, shiftCount(n));
    }
    friend constexpr uint256 operator>>(const uint256& x, const uint256& n) noexcept {
        return shrBits(x, shiftCount(n));
    }
    /// Shift by a built-in integer (a negative count gives 0, like a huge one).
    template <std::integral T>
    friend constexpr uint256 operator<<(const uint256& x, T n) noexcept {
        return shlBits(x, shiftCount(n));
    }
    template <std::integral T>
    friend constexpr uint256 operator>>(const uint256& x, T n) noexcept {
        return shrBits(x, shiftCount(n));
    }

    // --- comparisons ---

    friend constexpr bool operator==(const uint256& a, const uint256& b) noexcept {
        return ((a.w[0] ^ b.w[0]) | (a.w[1] ^ b.w[1]) | (a.w[2] ^ b.w[2]) |
                (a.w[3] ^ b.w[3])) == 0;
    }
    friend constexpr bool operator<(const uint256& a, const uint256& b) noexcept {
        // a < b exactly when a - b borrows out of the top word.
        unsigned char c = 0;
        for (int i = 0; i < 4; ++i)
            (void)u256detail::subBorrow(a.w[i], b.w[i], c);
        return c != 0;
    }
    friend constexpr bool operator>(const uint256& a, const uint256& b) noexcept { return b < a; }
    friend constexpr bool operator<=(const uint256& a, const uint256& b) noexcept {
        return !(b < a);
    }
    friend constexpr bool operator>=(const uint256& a, const uint256& b) noexcept {
        return !(a < b);
    }
    friend constexpr std::strong_ordering operator<=>(const uint256& a,
                                                      const uint256& b) noexcept {
        for (int i = 3; i >= 0; --i)
            if (a.w[i] != b.w[i])
                return a.w[i] < b.w[i] ? std::strong_ordering::less
                                       : std::strong_ordering::greater;
        return std::strong_ordering::equal;
    }

    // --- compound assignment ---

    constexpr uint256& operator+=(const uint256& b) noexcept { return *this = *this + b; }
    constexpr uint256& operator-=(const uint256& b) noexcept { return *this = *this - b; }
    constexpr uint256& operator*=(const uint256& b) noexcept { return *this = *this * b; }
    uint256& operator/=(const uint256& b) noexcept;
    uint256& operator%=(const uint256& b) noexcept;
    constexpr uint256& operator&=(const uint256& b) noexcept { return *this = *this & b; }
    constexpr uint256& operator|=(const uint256& b) noexcept { return *this = *this | b; }
    constexpr uint256& operator^=(const uint256& b) noexcept { return *this = *this ^ b; }
    constexpr uint256& operator<<=(const uint256& n) noexcept { return *this = *this << n; }
    constexpr uint256& operator>>=(const uint256& n) noexcept { return *this = *this >> n; }
    template <std::integral T>
    constexpr uint256& operator<<=(T n) noexcept {
        return *this = shlBits(*this, shiftCount(n));
    }
    template <std::integral T>
    constexpr uint256& operator>>=(T n) noexcept {
        return *this = shrBits(*this, shiftCount(n));
    }
    constexpr uint256& operator++() noexcept { return *this += uint256{1}; }
    constexpr uint256& operator--() noexcept { return *this -= uint256{1}; }
    constexpr uint256 operator++(int) noexcept {
        const uint256 old = *this;
        ++*this;
        return old;
    }
    constexpr uint256 operator--(int) noexcept {
        const uint256 old = *this;
        --*this;
        return old;
    }
};

static_assert(sizeof(uint256) == 32);
static_assert(std::is_trivially_copyable_v<uint256>);
static_assert(std::is_standard_layout_v<uint256>);

struct UDivRem {
    uint256 quot;
    uint256 rem;
};

namespace u256detail {

/// Division for the cases the inline fast path leaves over (divisor > 0, a >= b, not both
/// within 64 bits).
UDivRem udivremSlow(const uint256& a, const uint256& b) noexcept;

/// Remainder of an n-word little-endian number (n <= 8; 5 and 8 are the fast shapes, the
/// sum of ADDMOD and the product of MULMOD) by m != 0.
uint256 modWords(const std::uint64_t* num, int n, const uint256& m) noexcept;

}  // namespace u256detail

/// Quotient and remainder at once; a division by zero gives {0, 0}.
inline UDivRem udivrem(const uint256& a, const uint256& b) noexcept {
    if (((a.w[1] | a.w[2] | a.w[3]) | (b.w[1] | b.w[2] | b.w[3])) == 0) [[likely]] {
        if (b.w[0] == 0)
            return {};
        return {uint256{a.w[0] / b.w[0]}, uint256{a.w[0] % b.w[0]}};
    }
    if (b.isZero())
        return {};
    if (a < b)
        return {uint256{}, a};
    return u256detail::udivremSlow(a, b);
}

inline uint256 operator/(const uint256& a, const uint256& b) noexcept {
    return udivrem(a, b).quot;
}
inline uint256 operator%(const uint256& a, const uint256& b) noexcept {
    return udivrem(a, b).rem;
}
inline uint256& uint256::operator/=(const uint256& b) noexcept {
    return *this = *this / b;
}
inline uint256& uint256::operator%=(const uint256& b) noexcept {
    return *this = *this % b;
}

namespace u256detail {

#if defined(__x86_64__)
/// One partial product x[i] * y[j] added into the three-word column sum (A, B, C).
#define ORVEX_MUL_ADD(i, j, A, B, C)                 \
    "movq " #i "*8(%[x]), %%rax\n\t"                 \
    "mulq " #j "*8(%[y])\n\t"                        \
    "addq %%rax, %[" #A "]\n\t"                      \
    "adcq %%rdx, %[" #B "]\n\t"                      \
    "adcq $0, %[" #C "]\n\t"

/// The 512-bit product column by column, the column sum in three registers that take turns as
/// its low word. The compiler, given the same in C++, kept the running product in memory and
/// spilled the high halves of its 128-bit sums beside it, at two to three times the time.
inline void mulFullAsm(const std::uint64_t* x, const std::uint64_t* y,
                       std::uint64_t* out) noexcept {
    std::uint64_t t0;
    std::uint64_t t1;
    std::uint64_t t2;
    asm("movq (%[x]), %%rax\n\t"
        "mulq (%[y])\n\t"
        "movq %%rax, 0(%[o])\n\t"
        "movq %%rdx, %[t0]\n\t"
        "xorl %k[t1], %k[t1]\n\t"
        "xorl %k[t2], %k[t2]\n\t"
        ORVEX_MUL_ADD(0, 1, t0, t1, t2)
        ORVEX_MUL_ADD(1, 0, t0, t1, t2)
        "movq %[t0], 8(%[o])\n\t"
        "xorl %k[t0], %k[t0]\n\t"
        ORVEX_MUL_ADD(0, 2, t1, t2, t0)
        ORVEX_MUL_ADD(1, 1, t1, t2, t0)
        ORVEX_MUL_ADD(2, 0, t1, t2, t0)
        "movq %[t1], 16(%[o])\n\t"
        "xorl %k[t1], %k[t1]\n\t"
        ORVEX_MUL_ADD(0, 3, t2, t0, t1)
        ORVEX_MUL_ADD(1, 2, t2, t0, t1)
        ORVEX_MUL_ADD(2, 1, t2, t0, t1)
        ORVEX_MUL_ADD(3, 0, t2, t0, t1)
        "movq %[t2], 24(%[o])\n\t"
        "xorl %k[t2], %k[t2]\n\t"
        ORVEX_MUL_ADD(1, 3, t0, t1, t2)
        ORVEX_MUL_ADD(2, 2, t0, t1, t2)
        ORVEX_MUL_ADD(3, 1, t0, t1, t2)
        "movq %[t0], 32(%[o])\n\t"
        "xorl %k[t0], %k[t0]\n\t"
        ORVEX_MUL_ADD(2, 3, t1, t2, t0)
        ORVEX_MUL_ADD(3, 2, t1, t2, t0)
        "movq %[t1], 40(%[o])\n\t"
        // The top column cannot carry out of the product's 512 bits.
        "movq 24(%[x]), %%rax\n\t"
        "mulq 24(%[y])\n\t"
        "addq %%rax, %[t2]\n\t"
        "adcq %%rdx, %[t0]\n\t"
        "movq %[t2], 48(%[o])\n\t"
        "movq %[t0], 56(%[o])"
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2),
          "=m"(*reinterpret_cast<std::uint64_t(*)[8]>(out))
        : [x] "r"(x), [y] "r"(y), [o] "r"(out),
          "m"(*reinterpret_cast<const std::uint64_t(*)[4]>(x)),
          "m"(*reinterpret_cast<const std::uint64_t(*)[4]>(y))
        : "rax", "rdx", "cc");
}
#undef ORVEX_MUL_ADD
#endif

}  // namespace u256detail

/// The full 512-bit product, little-endian words.
constexpr std::array<std::uint64_t, 8> mulFull(const uint256& a, const uint256& b) noexcept {
    using u256detail::u128;
    using u256detail::u64;
#if defined(__x86_64__)
    if !consteval {
        std::array<u64, 8> out;
        u256detail::mulFullAsm(a.w, b.w, out.data());
        return out;
    }
#endif
    std::array<u64, 8> r{};
    for (int i = 0; i < 4; ++i) {
        u64 carry = 0;
        for (int j = 0; j < 4; ++j) {
            const u128 t = u128{a.w[i]} * b.w[j] + r[static_cast<std::size_t>(i + j)] + carry;
            r[static_cast<std::size_t>(i + j)] = u256detail::lo(t);
            carry = u256detail::hi(t);
        }
        r[static_cast<std::size_t>(i + 4)] = carry;
    }
    return r;
}

namespace u256detail {

/// The 512-bit product into out[0..8), for callers that reduce it in place.
inline void mulFullInto(const uint256& a, const uint256& b, std::uint64_t* out) noexcept {
#if defined(__x86_64__)
    mulFullAsm(a.w, b.w, out);
#else
    const auto p = mulFull(a, b);
    for (std::size_t i = 0; i < 8; ++i)
        out[i] = p[i];
#endif
}

}  // namespace u256detail

constexpr std::pair<uint256, bool> addOverflow(const uint256& a, const uint256& b) noexcept {
    uint256 r;
    unsigned char c = 0;
    for (int i = 0; i < 4; ++i)
        r.w[i] = u256detail::addCarry(a.w[i], b.w[i], c);
    return {r, c != 0};
}

constexpr std::pair<uint256, bool> subUnderflow(const uint256& a, const uint256& b) noexcept {
    uint256 r;
    unsigned char c = 0;
    for (int i = 0; i < 4; ++i)
        r.w[i] = u256detail::subBorrow(a.w[i], b.w[i], c);
    return {r, c != 0};
}

constexpr std::pair<uint256, bool> mulOverflow(const uint256& a, const uint256& b) noexcept {
    // Both within 128 bits: the product fits, and the truncated multiply is exact.
    if (((a.w[2] | a.w[3]) | (b.w[2] | b.w[3])) == 0)
        return {a * b, false};
    const auto p = mulFull(a, b);
    return {uint256::fromWords(p[0], p[1], p[2], p[3]), (p[4] | p[5] | p[6] | p[7]) != 0};
}

namespace u256detail {

/// -x when neg, else x; no branch, the sign of a data value is unpredictable.
constexpr uint256 negateIf(const uint256& x, bool neg) noexcept {
    const std::uint64_t m = 0 - static_cast<std::uint64_t>(neg);
    return (x ^ uint256::fromWords(m, m, m, m)) + uint256{static_cast<std::uint64_t>(neg)};
}

/// x * y for a one-word y: four multiplications instead of ten.
constexpr uint256 mulWord(const uint256& x, std::uint64_t y) noexcept {
    uint256 r;
    u64 carry = 0;
    for (int i = 0; i < 3; ++i) {
        const u128 t = u128{x.w[i]} * y + carry;
        r.w[i] = lo(t);
        carry = hi(t);
    }
    r.w[3] = x.w[3] * y + carry;
    return r;
}

}  // namespace u256detail

/// x * x modulo 2^256: the cross products once, doubled; six multiplications instead of ten.
constexpr uint256 sqr(const uint256& x) noexcept {
    using namespace u256detail;
    const u128 p01 = u128{x.w[0]} * x.w[1];
    const u128 p02 = u128{x.w[0]} * x.w[2];
    const u64 p03 = x.w[0] * x.w[3] + x.w[1] * x.w[2];
    u64 c1 = lo(p01);
    const u128 t = u128{hi(p01)} + lo(p02);
    u64 c2 = lo(t);
    u64 c3 = hi(t) + hi(p02) + p03;
    c3 = (c3 << 1) | (c2 >> 63);
    c2 = (c2 << 1) | (c1 >> 63);
    c1 <<= 1;
    const u128 d0 = u128{x.w[0]} * x.w[0];
    const u128 d1 = u128{x.w[1]} * x.w[1];
    unsigned char c = 0;
    uint256 r;
    r.w[0] = lo(d0);
    r.w[1] = addCarry(c1, hi(d0), c);
    r.w[2] = addCarry(c2, lo(d1), c);
    r.w[3] = addCarry(c3, hi(d1), c);
    return r;
}

/// Signed division, two's complement, truncating toward zero; x/0 == 0 and
/// -2^255 / -1 == -2^255.
inline uint256 sdiv(const uint256& a, const uint256& b) noexcept {
    const bool na = a.isNegative();
    const bool nb = b.isNegative();
    const uint256 q = u256detail::negateIf(a, na) / u256detail::negateIf(b, nb);
    return u256detail::negateIf(q, na != nb);
}

/// Signed remainder: the sign follows the dividend; x%0 == 0.
inline uint256 smod(const uint256& a, const uint256& b) noexcept {
    const bool na = a.isNegative();
    const uint256 r = u256detail::negateIf(a, na) % u256detail::negateIf(b, b.isNegative());
    return u256detail::negateIf(r, na);
}

/// (a + b) mod m with the 257-bit sum; m == 0 gives 0.
inline uint256 addmod(const uint256& a, const uint256& b, const uint256& m) noexcept {
    if (m.isZero())
        return {};
    if (a < m && b < m) {
        // Already reduced: at most one subtraction.
        const auto [s, carry] = addOverflow(a, b);
        return (carry || s >= m) ? s - m : s;
    }
    const auto [s, carry] = addOverflow(a, b);
    const std::uint64_t num[5] = {s.w[0], s.w[1], s.w[2], s.w[3], carry ? 1u : 0u};
    return u256detail::modWords(num, 5, m);
}

/// (a * b) mod m with the 512-bit product; m == 0 gives 0.
inline uint256 mulmod(const uint256& a, const uint256& b, const uint256& m) noexcept {
    if (m.isZero())
        return {};
    // Straight into the buffer the reduction reads: through a returned array the compiler
    // copied the product with 16-byte moves right after its 8-byte stores, and stalled there.
    std::uint64_t p[8];
    u256detail::mulFullInto(a, b, p);
    return u256detail::modWords(p, 8, m);
}

/// base^exponent modulo 2^256, square-and-multiply from the top bit down.
constexpr uint256 exp(uint256 base, const uint256& exponent) noexcept {
    // Powers of two (2, 16, 256 are common in contract code) are a shift.
    if (base.fitsUint64() && std::has_single_bit(base.w[0])) {
        const auto k = static_cast<std::uint64_t>(std::countr_zero(base.w[0]));
        if (k == 0)
            return uint256{1};
        if (!exponent.fitsUint64() || exponent.w[0] >= 256)
            return {};
        return uint256::shlBits(uint256{1}, k * exponent.w[0]);
    }
    const unsigned bits = exponent.bitLength();
    if (bits == 0)
        return uint256{1};
    uint256 result = base;
    const bool smallBase = base.fitsUint64();
    for (unsigned i = bits - 1; i-- > 0;) {
        result = sqr(result);
        // An even base vanishes after eight squarings, and stays zero.
        if (result.isZero())
            return {};
        if ((exponent.w[i / 64] >> (i % 64)) & 1)
            result = smallBase ? u256detail::mulWord(result, base.w[0]) : result * base;
    }
    return result;
}

constexpr bool slt(const uint256& a, const uint256& b) noexcept {
    const bool na = a.isNegative();
    const bool nb = b.isNegative();
    return na != nb ? na : a < b;
}
constexpr bool sgt(const uint256& a, const uint256& b) noexcept {
    return slt(b, a);
}

constexpr uint256 shl(const uint256& value, const uint256& shift) noexcept {
    return value << shift;
}
constexpr uint256 shr(const uint256& value, const uint256& shift) noexcept {
    return value >> shift;
}
/// Arithmetic right shift; counts >= 256 give 0 or all ones by the sign.
constexpr uint256 sar(const uint256& value, const uint256& shift) noexcept {
    // Negative values shift their complement, which brings in ones; no branch on the sign.
    const std::uint64_t m = 0 - (value.w[3] >> 63);
    const uint256 mask = uint256::fromWords(m, m, m, m);
    return ((value ^ mask) >> shift) ^ mask;
}

/// Extends the sign of the low (byteIndex + 1) bytes; byteIndex >= 31 leaves the value as is.
constexpr uint256 signextend(const uint256& byteIndex, const uint256& value) noexcept {
    if (!byteIndex.fitsUint64() || byteIndex.w[0] >= 31)
        return value;
    const unsigned signBit = static_cast<unsigned>(byteIndex.w[0]) * 8 + 7;
    const unsigned word = signBit / 64;
    const unsigned bit = signBit % 64;
    // Bits strictly above the sign bit within its word (two steps: bit may be 63).
    const std::uint64_t above = (~std::uint64_t{0} << bit) << 1;
    const std::uint64_t sign = 0 - ((value.w[word] >> bit) & 1);  // all ones when negative
    // Each word picked without a branch or a store at a computed index: the result is read back
    // at once by the next instruction, and a word stored at a computed offset then loaded with
    // its neighbours stalls the store forwarding.
    uint256 r;
    for (unsigned i = 0; i < 4; ++i) {
        const std::uint64_t keep = i < word ? ~std::uint64_t{0} : i == word ? ~above : 0;
        r.w[i] = (value.w[i] & keep) | (sign & ~keep);
    }
    return r;
}

/// The BYTE opcode: byte `index` counted from the most significant end; index >= 32 gives 0.
constexpr uint256 byteAt(const uint256& index, const uint256& value) noexcept {
    if (!index.fitsUint64() || index.w[0] >= 32)
        return {};
    const unsigned fromLow = 31 - static_cast<unsigned>(index.w[0]);
    return uint256{(value.w[fromLow / 8] >> (8 * (fromLow % 8))) & 0xff};
}

/// "0x0", "0x1f": lower case, no leading zeros.
std::string toHexQuantity(const uint256& v);
std::string toDecimal(const uint256& v);
/// Decimal digits, or hex digits after "0x"/"0X". Empty input, a missing digit, a bad digit
/// or a value at or above 2^256 is an error.
Result<uint256> parseUint256(std::string_view text);

/// Compile-time constants: 0xff_u256, 1000_u256 (digit separators allowed).
consteval uint256 operator""_u256(const char* s) {
    uint256 r;
    bool hex = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char* p = hex ? s + 2 : s;
    if (*p == '\0')
        throw "uint256 literal without digits";
    for (; *p != '\0'; ++p) {
        const char c = *p;
        if (c == '\'')
            continue;
        std::uint64_t d;
        if (c >= '0' && c <= '9')
            d = static_cast<std::uint64_t>(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            d = static_cast<std::uint64_t>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            d = static_cast<std::uint64_t>(c - 'A' + 10);
        else
            throw "bad digit in uint256 literal";
        const uint256 base{hex ? 16u : 10u};
        const auto [m, o1] = mulOverflow(r, base);
        const auto [a, o2] = addOverflow(m, uint256{d});
        if (o1 || o2)
            throw "uint256 literal overflows 256 bits";
        r = a;
    }
    return r;
}

}  // namespace orvex

template <>
struct std::hash<orvex::uint256> {
    std::size_t operator()(const orvex::uint256& v) const noexcept {
        std::uint64_t h = v.w[0];
        h = (h ^ (h >> 31)) * 0x9E3779B97F4A7C15ULL ^ v.w[1];
        h = (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ULL ^ v.w[2];
        h = (h ^ (h >> 32)) * 0x94D049BB133111EBULL ^ v.w[3];
        h = (h ^ (h >> 31)) * 0x9E3779B97F4A7C15ULL;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};
