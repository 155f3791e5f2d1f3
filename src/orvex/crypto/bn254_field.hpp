#pragma once

// Field arithmetic of BN254 (alt_bn128) for the curve operations and the pairing: the base field
// Fp and the tower up to Fp12, with the Frobenius map and the pairing's final exponentiation.
// Internal to the crypto library; bn254.hpp is the interface.
//
// Fp elements live in Montgomery form (a·2^256 mod p) over four 64-bit limbs, always fully
// reduced, so equality is limb equality. The tower is
//   Fp2  = Fp[u]  / (u^2 + 1)
//   Fp6  = Fp2[v] / (v^3 - xi),  xi = 9 + u
//   Fp12 = Fp6[w] / (w^2 - v)
// Since p < 2^254, sums of two reduced elements never carry out of 256 bits.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace orvex::crypto::bn254::detail {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

// ---------------------------------------------------------------------------------------------
// Fp

inline constexpr u64 kP[4] = {0x3c208c16d87cfd47, 0x97816a916871ca8d, 0xb85045b68181585d,
                              0x30644e72e131a029};
// The curve's BN parameter x.
inline constexpr u64 kBnX = 0x44e992b44a6909f1;

inline constexpr u64 computeNegInv() {
    u64 inv = 1;
    for (int i = 0; i < 6; ++i)
        inv *= 2 - kP[0] * inv;
    return 0 - inv;
}
inline constexpr u64 kNegPInv = computeNegInv();

struct Fp {
    u64 v[4];
};

inline constexpr bool geqP(const u64 a[4]) {
    for (int i = 3; i >= 0; --i) {
        if (a[i] != kP[i])
            return a[i] > kP[i];
    }
    return true;
}

inline constexpr void subP(u64 a[4]) {
    u64 borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 d = static_cast<u128>(a[i]) - kP[i] - borrow;
        a[i] = static_cast<u64>(d);
        borrow = static_cast<u64>(d >> 64) & 1;
    }
}

// 2^(256·k) mod p by doubling, for the Montgomery constants.
inline constexpr Fp powerOfTwoModP(int bits) {
    Fp r{{1, 0, 0, 0}};
    for (int b = 0; b < bits; ++b) {
        u64 carry = 0;
        for (int i = 0; i < 4; ++i) {
            const u64 next = r.v[i] >> 63;
            r.v[i] = (r.v[i] << 1) | carry;
            carry = next;
        }
        if (geqP(r.v))
            subP(r.v);
    }
    return r;
}
inline constexpr Fp kOne = powerOfTwoModP(256);  // R mod p: Montgomery form of 1
inline constexpr Fp kR2 = powerOfTwoModP(512);

inline bool isZero(const Fp& a) {
    return (a.v[0] | a.v[1] | a.v[2] | a.v[3]) == 0;
}
inline bool operator==(const Fp& a, const Fp& b) {
    return a.v[0] == b.v[0] && a.v[1] == b.v[1] && a.v[2] == b.v[2] && a.v[3] == b.v[3];
}

inline Fp add(const Fp& a, const Fp& b) {
    Fp r;
    u64 carry = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 s = static_cast<u128>(a.v[i]) + b.v[i] + carry;
        r.v[i] = static_cast<u64>(s);
        carry = static_cast<u64>(s >> 64);
    }
    if (geqP(r.v))
        subP(r.v);
    return r;
}

inline Fp sub(const Fp& a, const Fp& b) {
    Fp r;
    u64 borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 d = static_cast<u128>(a.v[i]) - b.v[i] - borrow;
        r.v[i] = static_cast<u64>(d);
        borrow = static_cast<u64>(d >> 64) & 1;
    }
    if (borrow) {
        u64 carry = 0;
        for (int i = 0; i < 4; ++i) {
            const u128 s = static_cast<u128>(r.v[i]) + kP[i] + carry;
            r.v[i] = static_cast<u64>(s);
            carry = static_cast<u64>(s >> 64);
        }
    }
    return r;
}

inline Fp neg(const Fp& a) {
    return isZero(a) ? a : sub(Fp{{0, 0, 0, 0}}, a);
}

inline Fp dbl(const Fp& a) {
    return add(a, a);
}

/// Montgomery product a·b·2^-256 mod p. CIOS with the multiply and reduce passes fused, which
/// is sound because p's top limb is below 2^63 - 1: the running sum never needs a fifth limb.
inline Fp mul(const Fp& a, const Fp& b) {
    u64 t[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        u128 s = static_cast<u128>(a.v[0]) * b.v[i] + t[0];
        u64 hiA = static_cast<u64>(s >> 64);
        const u64 lo = static_cast<u64>(s);
        const u64 m = lo * kNegPInv;
        u128 c = static_cast<u128>(m) * kP[0] + lo;
        u64 hiC = static_cast<u64>(c >> 64);
        for (int j = 1; j < 4; ++j) {
            s = static_cast<u128>(a.v[j]) * b.v[i] + t[j] + hiA;
            hiA = static_cast<u64>(s >> 64);
            c = static_cast<u128>(m) * kP[j] + static_cast<u64>(s) + hiC;
            t[j - 1] = static_cast<u64>(c);
            hiC = static_cast<u64>(c >> 64);
        }
        t[3] = hiA + hiC;
    }
    Fp r{{t[0], t[1], t[2], t[3]}};
    if (geqP(r.v))
        subP(r.v);
    return r;
}
static_assert(kP[3] < 0x7fffffffffffffff);

inline Fp sqr(const Fp& a) {
    return mul(a, a);
}

/// a^e for an exponent given as little-endian limbs.
template <std::size_t N>
inline Fp pow(const Fp& a, const u64 (&e)[N]) {
    Fp r = kOne;
    for (int i = static_cast<int>(N) - 1; i >= 0; --i) {
        for (int b = 63; b >= 0; --b) {
            r = sqr(r);
            if ((e[i] >> b) & 1)
                r = mul(r, a);
        }
    }
    return r;
}

inline constexpr Fp kR3 = powerOfTwoModP(768);

inline bool isOne(const u64 a[4]) {
    return a[0] == 1 && (a[1] | a[2] | a[3]) == 0;
}
inline bool geq(const u64 a[4], const u64 b[4]) {
    for (int i = 3; i >= 0; --i)
        if (a[i] != b[i])
            return a[i] > b[i];
    return true;
}
inline void subRaw(u64 a[4], const u64 b[4]) {
    u64 borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
        a[i] = static_cast<u64>(d);
        borrow = static_cast<u64>(d >> 64) & 1;
    }
}
inline void shr1(u64 a[4]) {
    a[0] = (a[0] >> 1) | (a[1] << 63);
    a[1] = (a[1] >> 1) | (a[2] << 63);
    a[2] = (a[2] >> 1) | (a[3] << 63);
    a[3] >>= 1;
}
/// x/2 mod p for x < p.
inline void halveModP(u64 a[4]) {
    if (a[0] & 1) {
        u64 carry = 0;
        for (int i = 0; i < 4; ++i) {
            const u128 s = static_cast<u128>(a[i]) + kP[i] + carry;
            a[i] = static_cast<u64>(s);
            carry = static_cast<u64>(s >> 64);
        }
    }
    shr1(a);
}

/// Inverse by the binary extended Euclidean algorithm (much cheaper than a Fermat power; the
/// operands are public, so its data-dependent timing does not matter). Zero maps to zero.
inline Fp inv(const Fp& a) {
    if (isZero(a))
        return a;
    // a holds x·R; the raw inverse of that is x^-1·R^-1, which a product with R^3 brings back to
    // the Montgomery form x^-1·R.
    u64 u[4] = {a.v[0], a.v[1], a.v[2], a.v[3]};
    u64 v[4] = {kP[0], kP[1], kP[2], kP[3]};
    Fp x1{{1, 0, 0, 0}}, x2{{0, 0, 0, 0}};
    while (!isOne(u) && !isOne(v)) {
        while ((u[0] & 1) == 0) {
            shr1(u);
            halveModP(x1.v);
        }
        while ((v[0] & 1) == 0) {
            shr1(v);
            halveModP(x2.v);
        }
        if (geq(u, v)) {
            subRaw(u, v);
            x1 = sub(x1, x2);
        } else {
            subRaw(v, u);
            x2 = sub(x2, x1);
        }
    }
    return mul(isOne(u) ? x1 : x2, kR3);
}

inline Fp fromU64(u64 x) {
    return mul(Fp{{x, 0, 0, 0}}, kR2);
}

/// Parses a big-endian field element; fails when it is not below p.
inline bool fpFromBytes(const std::uint8_t* p, Fp& out) {
    Fp raw;
    for (int i = 0; i < 4; ++i) {
        u64 w = 0;
        for (int j = 0; j < 8; ++j)
            w = (w << 8) | p[(3 - i) * 8 + j];
        raw.v[i] = w;
    }
    if (geqP(raw.v))
        return false;
    out = mul(raw, kR2);
    return true;
}

inline void fpToBytes(const Fp& a, std::uint8_t* out) {
    const Fp raw = mul(a, Fp{{1, 0, 0, 0}});
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j)
            out[(3 - i) * 8 + j] = static_cast<std::uint8_t>(raw.v[i] >> (56 - 8 * j));
}

// ---------------------------------------------------------------------------------------------
// Fp2

struct Fp2 {
    Fp c0, c1;  // c0 + c1·u
};

inline bool isZero(const Fp2& a) {
    return isZero(a.c0) && isZero(a.c1);
}
inline bool operator==(const Fp2& a, const Fp2& b) {
    return a.c0 == b.c0 && a.c1 == b.c1;
}
inline Fp2 add(const Fp2& a, const Fp2& b) {
    return {add(a.c0, b.c0), add(a.c1, b.c1)};
}
inline Fp2 sub(const Fp2& a, const Fp2& b) {
    return {sub(a.c0, b.c0), sub(a.c1, b.c1)};
}
inline Fp2 neg(const Fp2& a) {
    return {neg(a.c0), neg(a.c1)};
}
inline Fp2 dbl(const Fp2& a) {
    return {dbl(a.c0), dbl(a.c1)};
}
inline Fp2 conj(const Fp2& a) {
    return {a.c0, neg(a.c1)};
}
inline Fp2 mul(const Fp2& a, const Fp2& b) {
    const Fp t0 = mul(a.c0, b.c0);
    const Fp t1 = mul(a.c1, b.c1);
    const Fp t2 = mul(add(a.c0, a.c1), add(b.c0, b.c1));
    return {sub(t0, t1), sub(sub(t2, t0), t1)};
}
inline Fp2 sqr(const Fp2& a) {
    const Fp t = mul(a.c0, a.c1);
    return {mul(add(a.c0, a.c1), sub(a.c0, a.c1)), dbl(t)};
}
inline Fp2 mulFp(const Fp2& a, const Fp& b) {
    return {mul(a.c0, b), mul(a.c1, b)};
}
/// a·(9 + u)
inline Fp2 mulXi(const Fp2& a) {
    const Fp a8 = dbl(dbl(dbl(a.c0)));
    const Fp b8 = dbl(dbl(dbl(a.c1)));
    return {sub(add(a8, a.c0), a.c1), add(add(b8, a.c1), a.c0)};
}
inline Fp2 inv(const Fp2& a) {
    const Fp t = inv(add(sqr(a.c0), sqr(a.c1)));
    return {mul(a.c0, t), neg(mul(a.c1, t))};
}

template <std::size_t N>
inline Fp2 pow(const Fp2& a, const u64 (&e)[N]) {
    Fp2 r{kOne, {}};
    for (int i = static_cast<int>(N) - 1; i >= 0; --i) {
        for (int b = 63; b >= 0; --b) {
            r = sqr(r);
            if ((e[i] >> b) & 1)
                r = mul(r, a);
        }
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// Fp6

struct Fp6 {
    Fp2 c0, c1, c2;  // c0 + c1·v + c2·v^2
};

inline Fp6 add(const Fp6& a, const Fp6& b) {
    return {add(a.c0, b.c0), add(a.c1, b.c1), add(a.c2, b.c2)};
}
inline Fp6 sub(const Fp6& a, const Fp6& b) {
    return {sub(a.c0, b.c0), sub(a.c1, b.c1), sub(a.c2, b.c2)};
}
inline Fp6 neg(const Fp6& a) {
    return {neg(a.c0), neg(a.c1), neg(a.c2)};
}
/// a·v
inline Fp6 mulV(const Fp6& a) {
    return {mulXi(a.c2), a.c0, a.c1};
}
inline Fp6 mul(const Fp6& a, const Fp6& b) {
    // Karatsuba over the three coefficients: six Fp2 products.
    const Fp2 t0 = mul(a.c0, b.c0);
    const Fp2 t1 = mul(a.c1, b.c1);
    const Fp2 t2 = mul(a.c2, b.c2);
    const Fp2 m12 = sub(sub(mul(add(a.c1, a.c2), add(b.c1, b.c2)), t1), t2);  // a1b2 + a2b1
    const Fp2 m01 = sub(sub(mul(add(a.c0, a.c1), add(b.c0, b.c1)), t0), t1);  // a0b1 + a1b0
    const Fp2 m02 = sub(sub(mul(add(a.c0, a.c2), add(b.c0, b.c2)), t0), t2);  // a0b2 + a2b0
    return {add(t0, mulXi(m12)), add(m01, mulXi(t2)), add(m02, t1)};
}
/// a·(b0 + b1·v), the shape of a line's coefficients.
inline Fp6 mulBy01(const Fp6& a, const Fp2& b0, const Fp2& b1) {
    const Fp2 t0 = mul(a.c0, b0);
    const Fp2 t1 = mul(a.c1, b1);
    return {add(t0, mulXi(mul(a.c2, b1))), sub(sub(mul(add(a.c0, a.c1), add(b0, b1)), t0), t1),
            add(t1, mul(a.c2, b0))};
}
inline Fp6 mulFp2(const Fp6& a, const Fp2& b) {
    return {mul(a.c0, b), mul(a.c1, b), mul(a.c2, b)};
}
inline Fp6 inv(const Fp6& a) {
    const Fp2 c0 = sub(sqr(a.c0), mulXi(mul(a.c1, a.c2)));
    const Fp2 c1 = sub(mulXi(sqr(a.c2)), mul(a.c0, a.c1));
    const Fp2 c2 = sub(sqr(a.c1), mul(a.c0, a.c2));
    const Fp2 t = add(mul(a.c0, c0), mulXi(add(mul(a.c2, c1), mul(a.c1, c2))));
    return mulFp2(Fp6{c0, c1, c2}, inv(t));
}

// ---------------------------------------------------------------------------------------------
// Fp12

struct Fp12 {
    Fp6 c0, c1;  // c0 + c1·w
};

inline const Fp12 kFp12One{{{kOne, {}}, {}, {}}, {}};

inline bool operator==(const Fp12& a, const Fp12& b) {
    return a.c0.c0 == b.c0.c0 && a.c0.c1 == b.c0.c1 && a.c0.c2 == b.c0.c2 && a.c1.c0 == b.c1.c0 &&
           a.c1.c1 == b.c1.c1 && a.c1.c2 == b.c1.c2;
}
inline Fp12 mul(const Fp12& a, const Fp12& b) {
    const Fp6 t0 = mul(a.c0, b.c0);
    const Fp6 t1 = mul(a.c1, b.c1);
    const Fp6 c1 = sub(sub(mul(add(a.c0, a.c1), add(b.c0, b.c1)), t0), t1);
    return {add(t0, mulV(t1)), c1};
}
inline Fp12 sqr(const Fp12& a) {
    // (a0 + a1 w)^2 = a0^2 + a1^2 v + 2 a0 a1 w, with two Fp6 products.
    const Fp6 t = mul(a.c0, a.c1);
    const Fp6 c0 = sub(sub(mul(add(a.c0, a.c1), add(a.c0, mulV(a.c1))), t), mulV(t));
    return {c0, add(t, t)};
}
/// a^(p^6): the inverse on the cyclotomic subgroup.
inline Fp12 conj(const Fp12& a) {
    return {a.c0, neg(a.c1)};
}
inline Fp12 inv(const Fp12& a) {
    const Fp6 t = inv(sub(mul(a.c0, a.c0), mulV(mul(a.c1, a.c1))));
    return {mul(a.c0, t), neg(mul(a.c1, t))};
}
/// a·(l0 + (l1 + l3·v)·w): a line with coefficients at w^0, w^1 and w^3.
inline Fp12 mulByLine(const Fp12& a, const Fp2& l0, const Fp2& l1, const Fp2& l3) {
    const Fp6 t0 = mulFp2(a.c0, l0);
    const Fp6 t1 = mulBy01(a.c1, l1, l3);
    const Fp6 c1 = sub(sub(mulBy01(add(a.c0, a.c1), add(l0, l1), l3), t0), t1);
    return {add(t0, mulV(t1)), c1};
}

// ---------------------------------------------------------------------------------------------
// Constants derived at first use: the twist's b and the Frobenius coefficients.

struct Constants {
    Fp b;          // 3
    Fp2 twistB;    // 3 / xi
    Fp2 gamma[6];  // xi^(i(p-1)/6): (g·w^i)^p = conj(g)·gamma[i]·w^i
};

inline const Constants& constants() {
    static const Constants c = [] {
        Constants k;
        k.b = fromU64(3);
        const Fp2 xi{fromU64(9), kOne};
        k.twistB = mulFp(inv(xi), k.b);
        // (p - 1) / 6 by long division.
        u64 e[4];
        u128 rem = 0;
        const u64 pMinus1[4] = {kP[0] - 1, kP[1], kP[2], kP[3]};
        for (int i = 3; i >= 0; --i) {
            const u128 cur = (rem << 64) | pMinus1[i];
            e[i] = static_cast<u64>(cur / 6);
            rem = cur % 6;
        }
        const Fp2 g1 = pow(xi, e);
        k.gamma[0] = Fp2{kOne, {}};
        for (int i = 1; i < 6; ++i)
            k.gamma[i] = mul(k.gamma[i - 1], g1);
        return k;
    }();
    return c;
}

inline Fp12 frobenius(const Fp12& a) {
    const Fp2* g = constants().gamma;
    return {{conj(a.c0.c0), mul(conj(a.c0.c1), g[2]), mul(conj(a.c0.c2), g[4])},
            {mul(conj(a.c1.c0), g[1]), mul(conj(a.c1.c1), g[3]), mul(conj(a.c1.c2), g[5])}};
}

/// (a + b·s)^2 in Fp4 = Fp2[s] / (s^2 - xi).
inline void fp4Sqr(const Fp2& a, const Fp2& b, Fp2& c0, Fp2& c1) {
    const Fp2 t0 = sqr(a);
    const Fp2 t1 = sqr(b);
    c0 = add(t0, mulXi(t1));
    c1 = sub(sub(sqr(add(a, b)), t0), t1);
}

inline Fp2 triple(const Fp2& a) {
    return add(dbl(a), a);
}

/// Squaring for elements of the cyclotomic subgroup (Granger-Scott). Viewing Fp12 as
/// Fp4[w] / (w^3 - s) with s = w^3, f = A0 + A1·w + A2·w^2 squares to
/// (3·A0^2 - 2·conj(A0)) + (3·s·A2^2 + 2·conj(A1))·w + (3·A1^2 - 2·conj(A2))·w^2.
inline Fp12 cyclotomicSqr(const Fp12& f) {
    // A0 = g0 + g3·s, A1 = g1 + g4·s, A2 = g2 + g5·s, where g_i is the coefficient of w^i.
    const Fp2& g0 = f.c0.c0;
    const Fp2& g2 = f.c0.c1;
    const Fp2& g4 = f.c0.c2;
    const Fp2& g1 = f.c1.c0;
    const Fp2& g3 = f.c1.c1;
    const Fp2& g5 = f.c1.c2;
    Fp2 a0, a1, b0, b1, c0, c1;
    fp4Sqr(g0, g3, a0, a1);
    fp4Sqr(g1, g4, b0, b1);
    fp4Sqr(g2, g5, c0, c1);
    Fp12 r;
    r.c0.c0 = sub(triple(a0), dbl(g0));
    r.c1.c1 = add(triple(a1), dbl(g3));
    r.c1.c0 = add(triple(mulXi(c1)), dbl(g1));
    r.c0.c2 = sub(triple(c0), dbl(g4));
    r.c0.c1 = sub(triple(b0), dbl(g2));
    r.c1.c2 = add(triple(b1), dbl(g5));
    return r;
}

/// a^x for a in the cyclotomic subgroup.
inline Fp12 powX(const Fp12& a) {
    Fp12 r = a;
    for (int b = std::bit_width(kBnX) - 2; b >= 0; --b) {
        r = cyclotomicSqr(r);
        if ((kBnX >> b) & 1)
            r = mul(r, a);
    }
    return r;
}

/// f^((p^12 - 1) / r).
inline Fp12 finalExponentiation(const Fp12& f) {
    // Easy part: f^((p^6 - 1)(p^2 + 1)), which lands in the cyclotomic subgroup.
    Fp12 t = mul(conj(f), inv(f));
    t = mul(frobenius(frobenius(t)), t);
    // Hard part: (p^4 - p^2 + 1) / r written in base p with coefficients in x.
    const Fp12 fx = powX(t);
    const Fp12 fx2 = powX(fx);
    const Fp12 fx3 = powX(fx2);
    const Fp12 fp = frobenius(t);
    const Fp12 fp2 = frobenius(fp);
    const Fp12 fp3 = frobenius(fp2);
    const Fp12 y0 = mul(mul(fp, fp2), fp3);
    const Fp12 y1 = conj(t);
    const Fp12 y2 = frobenius(frobenius(fx2));
    const Fp12 y3 = conj(frobenius(fx));
    const Fp12 y4 = conj(mul(fx, frobenius(fx2)));
    const Fp12 y5 = conj(fx2);
    const Fp12 y6 = conj(mul(fx3, frobenius(fx3)));
    Fp12 t0 = mul(mul(cyclotomicSqr(y6), y4), y5);
    Fp12 t1 = mul(mul(y3, y5), t0);
    t0 = mul(t0, y2);
    t1 = cyclotomicSqr(mul(cyclotomicSqr(t1), t0));
    t0 = mul(t1, y1);
    t1 = mul(t1, y0);
    return mul(cyclotomicSqr(t0), t1);
}

}  // namespace orvex::crypto::bn254::detail
