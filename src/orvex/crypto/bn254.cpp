#include "orvex/crypto/bn254.hpp"

#include <bit>
#include <cstring>
#include <vector>

// Arithmetic notes. Fp elements live in Montgomery form (a·2^256 mod p) over four 64-bit limbs,
// always fully reduced, so equality is limb equality. The tower is
//   Fp2  = Fp[u]  / (u^2 + 1)
//   Fp6  = Fp2[v] / (v^3 - xi),  xi = 9 + u
//   Fp12 = Fp6[w] / (w^2 - v)
// G2 lives on the sextic twist y^2 = x^3 + 3/xi over Fp2; psi(x, y) = (x·w^2, y·w^3) maps it
// into E(Fp12). Since p < 2^254, sums of two reduced elements never carry out of 256 bits.

namespace orvex::crypto::bn254 {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

// ---------------------------------------------------------------------------------------------
// Fp

constexpr u64 kP[4] = {0x3c208c16d87cfd47, 0x97816a916871ca8d, 0xb85045b68181585d,
                       0x30644e72e131a029};
// The curve's BN parameter x; the ate loop runs over 6x + 2.
constexpr u64 kBnX = 0x44e992b44a6909f1;
constexpr u64 kSixXSquared[2] = {0xf83e9682e87cfd46, 0x6f4d8248eeb859fb};  // 6x^2 = p - r
// 6x + 2 = 29793968203157093288 in non-adjacent form, most significant digit first, without
// its leading 1: 22 additions in the Miller loop instead of 36 for the binary form.
constexpr std::int8_t kAteLoopNaf[] = {
    0, -1, 0, 1, 0, 0, 0, -1, 0, -1, 0, 0, 0, -1, 0, 1, 0, -1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0,
    -1, 0, 1, 0, 0, -1, 0, 0, 0, 0, -1, 0, 1, 0, 0, 0, -1, 0, -1, 0, 0, 1, 0, 0, 0, -1, 0, 0,
    -1, 0, 1, 0, 1, 0, 0, 0
};

constexpr u64 computeNegInv() {
    u64 inv = 1;
    for (int i = 0; i < 6; ++i)
        inv *= 2 - kP[0] * inv;
    return 0 - inv;
}
constexpr u64 kNegPInv = computeNegInv();

struct Fp {
    u64 v[4];
};

constexpr bool geqP(const u64 a[4]) {
    for (int i = 3; i >= 0; --i) {
        if (a[i] != kP[i])
            return a[i] > kP[i];
    }
    return true;
}

constexpr void subP(u64 a[4]) {
    u64 borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 d = static_cast<u128>(a[i]) - kP[i] - borrow;
        a[i] = static_cast<u64>(d);
        borrow = static_cast<u64>(d >> 64) & 1;
    }
}

// 2^(256·k) mod p by doubling, for the Montgomery constants.
constexpr Fp powerOfTwoModP(int bits) {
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
constexpr Fp kOne = powerOfTwoModP(256);  // R mod p: Montgomery form of 1
constexpr Fp kR2 = powerOfTwoModP(512);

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
Fp pow(const Fp& a, const u64 (&e)[N]) {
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

constexpr Fp kR3 = powerOfTwoModP(768);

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
Fp inv(const Fp& a) {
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

Fp fromU64(u64 x) {
    return mul(Fp{{x, 0, 0, 0}}, kR2);
}

/// Parses a big-endian field element; fails when it is not below p.
bool fpFromBytes(const std::uint8_t* p, Fp& out) {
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

void fpToBytes(const Fp& a, std::uint8_t* out) {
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
Fp2 inv(const Fp2& a) {
    const Fp t = inv(add(sqr(a.c0), sqr(a.c1)));
    return {mul(a.c0, t), neg(mul(a.c1, t))};
}

template <std::size_t N>
Fp2 pow(const Fp2& a, const u64 (&e)[N]) {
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
    return {add(t0, mulXi(mul(a.c2, b1))),
            sub(sub(mul(add(a.c0, a.c1), add(b0, b1)), t0), t1), add(t1, mul(a.c2, b0))};
}
inline Fp6 mulFp2(const Fp6& a, const Fp2& b) {
    return {mul(a.c0, b), mul(a.c1, b), mul(a.c2, b)};
}
Fp6 inv(const Fp6& a) {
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

const Fp12 kFp12One{{{kOne, {}}, {}, {}}, {}};

inline bool operator==(const Fp12& a, const Fp12& b) {
    return a.c0.c0 == b.c0.c0 && a.c0.c1 == b.c0.c1 && a.c0.c2 == b.c0.c2 &&
           a.c1.c0 == b.c1.c0 && a.c1.c1 == b.c1.c1 && a.c1.c2 == b.c1.c2;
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
Fp12 inv(const Fp12& a) {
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
    Fp b;         // 3
    Fp2 twistB;   // 3 / xi
    Fp2 gamma[6]; // xi^(i(p-1)/6): (g·w^i)^p = conj(g)·gamma[i]·w^i
};

const Constants& constants() {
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

Fp12 frobenius(const Fp12& a) {
    const Fp2* g = constants().gamma;
    return {{conj(a.c0.c0), mul(conj(a.c0.c1), g[2]), mul(conj(a.c0.c2), g[4])},
            {mul(conj(a.c1.c0), g[1]), mul(conj(a.c1.c1), g[3]), mul(conj(a.c1.c2), g[5])}};
}

// ---------------------------------------------------------------------------------------------
// Curve points in Jacobian coordinates (x = X/Z^2, y = Y/Z^3); Z = 0 is infinity. Shared by G1
// (over Fp) and the twist G2 (over Fp2).

template <typename F>
struct Jac {
    F x, y, z;
};

template <typename F>
struct Affine {
    F x, y;
    bool infinity = false;
};

template <typename F>
Jac<F> jacDouble(const Jac<F>& p) {
    if (isZero(p.z) || isZero(p.y))
        return {p.x, p.y, F{}};
    const F a = sqr(p.x);
    const F b = sqr(p.y);
    const F c = sqr(b);
    const F d = dbl(sub(sub(sqr(add(p.x, b)), a), c));
    const F e = add(dbl(a), a);
    const F f = sqr(e);
    const F x3 = sub(f, dbl(d));
    const F y3 = sub(mul(e, sub(d, x3)), dbl(dbl(dbl(c))));
    const F z3 = dbl(mul(p.y, p.z));
    return {x3, y3, z3};
}

template <typename F>
Jac<F> jacAdd(const Jac<F>& p, const Jac<F>& q) {
    if (isZero(p.z))
        return q;
    if (isZero(q.z))
        return p;
    const F z1z1 = sqr(p.z);
    const F z2z2 = sqr(q.z);
    const F u1 = mul(p.x, z2z2);
    const F u2 = mul(q.x, z1z1);
    const F s1 = mul(mul(p.y, q.z), z2z2);
    const F s2 = mul(mul(q.y, p.z), z1z1);
    const F h = sub(u2, u1);
    const F rr = dbl(sub(s2, s1));
    if (isZero(h)) {
        if (isZero(rr))
            return jacDouble(p);
        return {p.x, p.y, F{}};
    }
    const F i = sqr(dbl(h));
    const F j = mul(h, i);
    const F v = mul(u1, i);
    const F x3 = sub(sub(sqr(rr), j), dbl(v));
    const F y3 = sub(mul(rr, sub(v, x3)), dbl(mul(s1, j)));
    const F z3 = mul(sub(sub(sqr(add(p.z, q.z)), z1z1), z2z2), h);
    return {x3, y3, z3};
}

/// Width-5 NAF digits of a scalar, least significant first: odd digits in [-15, 15] with at
/// least four zeros after each nonzero one. Returns the digit count.
template <std::size_t N>
int wnaf(const u64 (&scalar)[N], std::int8_t (&digits)[64 * N + 1]) {
    u64 k[N + 1];
    for (std::size_t i = 0; i < N; ++i)
        k[i] = scalar[i];
    k[N] = 0;
    auto nonZero = [&] {
        for (auto w : k)
            if (w != 0)
                return true;
        return false;
    };
    int n = 0;
    while (nonZero()) {
        int d = 0;
        if (k[0] & 1) {
            d = static_cast<int>(k[0] & 31);
            if (d >= 16)
                d -= 32;
            // k -= d, which leaves k divisible by 32.
            if (d > 0) {
                u64 borrow = static_cast<u64>(d);
                for (std::size_t i = 0; i <= N && borrow != 0; ++i) {
                    const u64 prev = k[i];
                    k[i] -= borrow;
                    borrow = prev < borrow ? 1 : 0;
                }
            } else {
                u64 carry = static_cast<u64>(-d);
                for (std::size_t i = 0; i <= N && carry != 0; ++i) {
                    k[i] += carry;
                    carry = k[i] < carry ? 1 : 0;
                }
            }
        }
        digits[n++] = static_cast<std::int8_t>(d);
        for (std::size_t i = 0; i < N; ++i)
            k[i] = (k[i] >> 1) | (k[i + 1] << 63);
        k[N] >>= 1;
    }
    return n;
}

/// scalar·p by a width-5 NAF: a table of the odd multiples p..15p, then one addition per
/// nonzero digit (about one in six) instead of one per set bit.
template <typename F, std::size_t N>
Jac<F> jacMul(const Jac<F>& p, const u64 (&scalar)[N]) {
    std::int8_t digits[64 * N + 1];
    const int n = wnaf(scalar, digits);
    Jac<F> table[8];
    table[0] = p;
    const Jac<F> twice = jacDouble(p);
    for (int i = 1; i < 8; ++i)
        table[i] = jacAdd(table[i - 1], twice);
    Jac<F> r{p.x, p.y, F{}};
    for (int i = n - 1; i >= 0; --i) {
        r = jacDouble(r);
        const int d = digits[i];
        if (d > 0) {
            r = jacAdd(r, table[d / 2]);
        } else if (d < 0) {
            const Jac<F>& t = table[-d / 2];
            r = jacAdd(r, Jac<F>{t.x, neg(t.y), t.z});
        }
    }
    return r;
}

template <typename F>
Jac<F> toJac(const Affine<F>& a, const F& one) {
    if (a.infinity)
        return {F{}, F{}, F{}};
    return {a.x, a.y, one};
}

template <typename F>
Affine<F> toAffine(const Jac<F>& p) {
    if (isZero(p.z))
        return {F{}, F{}, true};
    const F zi = inv(p.z);
    const F zi2 = sqr(zi);
    return {mul(p.x, zi2), mul(p.y, mul(zi2, zi)), false};
}

/// y^2 == x^3 + b
template <typename F>
bool onCurve(const F& x, const F& y, const F& b) {
    return sqr(y) == add(mul(sqr(x), x), b);
}

// ---------------------------------------------------------------------------------------------
// Wire decoding

Affine<Fp2> twistFrobenius(const Affine<Fp2>& q);

/// Copies up to `n` bytes of input into a zeroed buffer of n bytes.
template <std::size_t N>
std::array<std::uint8_t, N> padded(BytesView input) {
    std::array<std::uint8_t, N> buf{};
    if (!input.empty())
        std::memcpy(buf.data(), input.data(), std::min(N, input.size()));
    return buf;
}

/// Membership of a twist point (not infinity) in the order-r subgroup. On G2 the endomorphism
/// psi (untwist, Frobenius, twist) acts as multiplication by p = 6x^2 mod r. Conversely psi
/// satisfies psi^2 - t·psi + p = 0 with trace t = 6x^2 + 1, so psi(Q) = [6x^2]Q forces
/// (36x^4 - t·6x^2 + p)·Q = (p - 6x^2)·Q = r·Q = 0. A 128-bit multiplication instead of the
/// 254-bit r·Q.
bool inG2(const Affine<Fp2>& q) {
    const Affine<Fp2> psiQ = twistFrobenius(q);
    const Jac<Fp2> m = jacMul(toJac(q, Fp2{kOne, {}}), kSixXSquared);
    if (isZero(m.z))
        return false;
    const Fp2 zz = sqr(m.z);
    return mul(psiQ.x, zz) == m.x && mul(psiQ.y, mul(zz, m.z)) == m.y;
}

Result<Affine<Fp>> decodeG1(const std::uint8_t* p) {
    Affine<Fp> a;
    if (!fpFromBytes(p, a.x) || !fpFromBytes(p + 32, a.y))
        return fail("bn254: G1 coordinate not below the field modulus");
    if (isZero(a.x) && isZero(a.y)) {
        a.infinity = true;
        return a;
    }
    if (!onCurve(a.x, a.y, constants().b))
        return fail("bn254: G1 point not on the curve");
    return a;
}

Result<Affine<Fp2>> decodeG2(const std::uint8_t* p) {
    Affine<Fp2> a;
    if (!fpFromBytes(p, a.x.c1) || !fpFromBytes(p + 32, a.x.c0) ||
        !fpFromBytes(p + 64, a.y.c1) || !fpFromBytes(p + 96, a.y.c0))
        return fail("bn254: G2 coordinate not below the field modulus");
    if (isZero(a.x) && isZero(a.y)) {
        a.infinity = true;
        return a;
    }
    if (!onCurve(a.x, a.y, constants().twistB))
        return fail("bn254: G2 point not on the curve");
    if (!inG2(a))
        return fail("bn254: G2 point not in the subgroup");
    return a;
}

G1Bytes encodeG1(const Jac<Fp>& p) {
    G1Bytes out{};
    const Affine<Fp> a = toAffine(p);
    if (!a.infinity) {
        fpToBytes(a.x, out.data());
        fpToBytes(a.y, out.data() + 32);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Pairing

struct Line {
    Fp2 l0, l1, l3;  // coefficients of w^0, w^1, w^3
};

/// Doubles T and returns the tangent line at T evaluated at P, scaled by an Fp2 factor that the
/// final exponentiation removes.
Line doublingStep(Jac<Fp2>& t, const Fp& xP, const Fp& yP) {
    const Fp2 a = sqr(t.x);
    const Fp2 b = sqr(t.y);
    const Fp2 c = sqr(b);
    const Fp2 d = dbl(sub(sub(sqr(add(t.x, b)), a), c));
    const Fp2 e = add(dbl(a), a);
    const Fp2 f = sqr(e);
    const Fp2 zz = sqr(t.z);
    const Fp2 x3 = sub(f, dbl(d));
    const Fp2 y3 = sub(mul(e, sub(d, x3)), dbl(dbl(dbl(c))));
    const Fp2 z3 = dbl(mul(t.y, t.z));
    Line l{mulFp(mul(z3, zz), yP), neg(mulFp(mul(e, zz), xP)), sub(mul(e, t.x), dbl(b))};
    t = {x3, y3, z3};
    return l;
}

/// Adds affine Q to T and returns the line through them evaluated at P (scaled as above).
Line additionStep(Jac<Fp2>& t, const Affine<Fp2>& q, const Fp& xP, const Fp& yP) {
    const Fp2 zz = sqr(t.z);
    const Fp2 u2 = mul(q.x, zz);
    const Fp2 s2 = mul(mul(q.y, zz), t.z);
    const Fp2 h = sub(u2, t.x);
    const Fp2 r = sub(s2, t.y);
    const Fp2 hh = sqr(h);
    const Fp2 hhh = mul(h, hh);
    const Fp2 v = mul(t.x, hh);
    const Fp2 x3 = sub(sub(sqr(r), hhh), dbl(v));
    const Fp2 y3 = sub(mul(r, sub(v, x3)), mul(t.y, hhh));
    const Fp2 z3 = mul(t.z, h);
    Line l{mulFp(z3, yP), neg(mulFp(r, xP)), sub(mul(r, q.x), mul(z3, q.y))};
    t = {x3, y3, z3};
    return l;
}

/// The p-power Frobenius carried back onto the twist.
Affine<Fp2> twistFrobenius(const Affine<Fp2>& q) {
    const Fp2* g = constants().gamma;
    return {mul(conj(q.x), g[2]), mul(conj(q.y), g[3]), false};
}

struct Pair {
    Affine<Fp> p;
    Affine<Fp2> q;
};

Fp12 millerLoop(const std::vector<Pair>& pairs) {
    std::vector<Jac<Fp2>> ts;
    ts.reserve(pairs.size());
    const Fp2 one{kOne, {}};
    for (const auto& pr : pairs)
        ts.push_back(toJac(pr.q, one));
    std::vector<Affine<Fp2>> negQs;
    negQs.reserve(pairs.size());
    for (const auto& pr : pairs)
        negQs.push_back({pr.q.x, neg(pr.q.y), false});
    Fp12 f = kFp12One;
    // T starts at Q for the leading digit.
    bool first = true;
    for (const std::int8_t digit : kAteLoopNaf) {
        if (!first)
            f = sqr(f);
        first = false;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const Line l = doublingStep(ts[i], pairs[i].p.x, pairs[i].p.y);
            f = mulByLine(f, l.l0, l.l1, l.l3);
        }
        if (digit != 0) {
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                const Affine<Fp2>& q = digit > 0 ? pairs[i].q : negQs[i];
                const Line l = additionStep(ts[i], q, pairs[i].p.x, pairs[i].p.y);
                f = mulByLine(f, l.l0, l.l1, l.l3);
            }
        }
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const Affine<Fp2> q1 = twistFrobenius(pairs[i].q);
        Affine<Fp2> q2 = twistFrobenius(q1);
        q2.y = neg(q2.y);
        Line l = additionStep(ts[i], q1, pairs[i].p.x, pairs[i].p.y);
        f = mulByLine(f, l.l0, l.l1, l.l3);
        l = additionStep(ts[i], q2, pairs[i].p.x, pairs[i].p.y);
        f = mulByLine(f, l.l0, l.l1, l.l3);
    }
    return f;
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
Fp12 cyclotomicSqr(const Fp12& f) {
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
Fp12 powX(const Fp12& a) {
    Fp12 r = a;
    for (int b = std::bit_width(kBnX) - 2; b >= 0; --b) {
        r = cyclotomicSqr(r);
        if ((kBnX >> b) & 1)
            r = mul(r, a);
    }
    return r;
}

/// f^((p^12 - 1) / r).
Fp12 finalExponentiation(const Fp12& f) {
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

}  // namespace

Result<G1Bytes> add(BytesView input) {
    const auto buf = padded<128>(input);
    auto a = decodeG1(buf.data());
    if (!a)
        return fail(a.error());
    auto b = decodeG1(buf.data() + 64);
    if (!b)
        return fail(b.error());
    return encodeG1(jacAdd(toJac(*a, kOne), toJac(*b, kOne)));
}

Result<G1Bytes> mul(BytesView input) {
    const auto buf = padded<96>(input);
    auto a = decodeG1(buf.data());
    if (!a)
        return fail(a.error());
    u64 scalar[4];
    for (int i = 0; i < 4; ++i) {
        u64 w = 0;
        for (int j = 0; j < 8; ++j)
            w = (w << 8) | buf[static_cast<std::size_t>(64 + (3 - i) * 8 + j)];
        scalar[i] = w;
    }
    return encodeG1(jacMul(toJac(*a, kOne), scalar));
}

Result<bool> pairingCheck(BytesView input) {
    if (input.size() % kPairSize != 0)
        return fail("bn254: pairing input length not a multiple of 192");
    std::vector<Pair> pairs;
    pairs.reserve(input.size() / kPairSize);
    for (std::size_t off = 0; off < input.size(); off += kPairSize) {
        auto p = decodeG1(input.data() + off);
        if (!p)
            return fail(p.error());
        auto q = decodeG2(input.data() + off + 64);
        if (!q)
            return fail(q.error());
        // A pair with infinity on either side contributes the factor one.
        if (!p->infinity && !q->infinity)
            pairs.push_back({*p, *q});
    }
    if (pairs.empty())
        return true;
    return finalExponentiation(millerLoop(pairs)) == kFp12One;
}

}  // namespace orvex::crypto::bn254
