#include "orvex/crypto/bn254.hpp"

#include <gmp.h>

#include <cstring>
#include <vector>

#include "orvex/crypto/bn254_field.hpp"

// G2 lives on the sextic twist y^2 = x^3 + 3/xi over Fp2; psi(x, y) = (x·w^2, y·w^3) maps it
// into E(Fp12) (see bn254_field.hpp for the tower).

namespace orvex::crypto::bn254 {
namespace {

using namespace detail;

constexpr u64 kSixXSquared[2] = {0xf83e9682e87cfd46, 0x6f4d8248eeb859fb};  // 6x^2 = p - r
// 6x + 2 = 29793968203157093288 in non-adjacent form, most significant digit first, without
// its leading 1: 22 additions in the Miller loop instead of 36 for the binary form.
constexpr std::int8_t kAteLoopNaf[] = {0,  -1, 0, 1,  0, 0,  0,  -1, 0, -1, 0, 0,  0,  -1, 0, 1, 0,
                                       -1, 0,  0, -1, 0, 0,  0,  0,  0, 1,  0, 0,  -1, 0,  1, 0, 0,
                                       -1, 0,  0, 0,  0, -1, 0,  1,  0, 0,  0, -1, 0,  -1, 0, 0, 1,
                                       0,  0,  0, -1, 0, 0,  -1, 0,  1, 0,  1, 0,  0,  0};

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
    if (!fpFromBytes(p, a.x.c1) || !fpFromBytes(p + 32, a.x.c0) || !fpFromBytes(p + 64, a.y.c1) ||
        !fpFromBytes(p + 96, a.y.c0))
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

// ---------------------------------------------------------------------------------------------
// G1 scalar multiplication with the GLV endomorphism phi(x, y) = (beta·x, y) = [lambda]P, which
// splits a 254-bit scalar into two of about 127 bits that share one chain of doublings.

constexpr const char* kGroupOrderHex =
    "30644e72e131a029b85045b68181585d2833e84879b9709143e1f593f0000001";
constexpr const char* kLambdaHex = "b3c4d79d41a917585bfc41088d8daaa78b17ea66b99c90dd";
// A reduced basis of the lattice {(a, b) : a + b·lambda = 0 mod r}: (a1, -b1), (a2, b2), with
// determinant r.
constexpr const char* kA1 = "9931322734385697763";
constexpr const char* kMinusB1 = "147946756881789319000765030803803410728";
constexpr const char* kA2 = "147946756881789319010696353538189108491";
constexpr const char* kB2 = "9931322734385697763";

/// The cube root of unity in Fp that goes with lambda.
const Fp& glvBeta() {
    static const Fp beta = [] {
        std::uint8_t b[32] = {};
        const u64 limbs[4] = {0x5763473177fffffe, 0xd4f263f1acdb5c4f, 0x59e26bcea0d48bac, 0};
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 8; ++j)
                b[(3 - i) * 8 + j] = static_cast<std::uint8_t>(limbs[i] >> (56 - 8 * j));
        Fp v;
        fpFromBytes(b, v);
        return v;
    }();
    return beta;
}

struct HalfScalar {
    u64 v[2];
    bool negative;
};

/// Splits k into k1 + k2·lambda (mod r) with |k1|, |k2| < 2^128 by rounding k onto the lattice
/// basis (Babai's nearest plane).
void glvSplit(const u64 (&k)[4], HalfScalar& k1, HalfScalar& k2) {
    struct Mpz {
        mpz_t v;
        Mpz() { mpz_init(v); }
        explicit Mpz(const char* s, int base) { mpz_init_set_str(v, s, base); }
        ~Mpz() { mpz_clear(v); }
        Mpz(const Mpz&) = delete;
        Mpz& operator=(const Mpz&) = delete;
    };
    static const Mpz r(kGroupOrderHex, 16);
    static const Mpz a1(kA1, 10), minusB1(kMinusB1, 10), a2(kA2, 10), b2(kB2, 10);
    Mpz kz, c1, c2, t, x1, x2;
    mpz_import(kz.v, 4, -1, sizeof(u64), 0, 0, k);
    mpz_mod(kz.v, kz.v, r.v);
    // c = round(coefficient·k / r) = floor((2·coefficient·k + r) / 2r)
    auto roundDiv = [&](mpz_t out, const mpz_t coefficient) {
        mpz_mul(t.v, coefficient, kz.v);
        mpz_mul_2exp(t.v, t.v, 1);
        mpz_add(t.v, t.v, r.v);
        mpz_fdiv_q(t.v, t.v, r.v);
        mpz_fdiv_q_2exp(out, t.v, 1);
    };
    roundDiv(c1.v, b2.v);
    roundDiv(c2.v, minusB1.v);
    // k1 = k - c1·a1 - c2·a2;  k2 = c1·(-b1) - c2·b2
    mpz_set(x1.v, kz.v);
    mpz_submul(x1.v, c1.v, a1.v);
    mpz_submul(x1.v, c2.v, a2.v);
    mpz_mul(x2.v, c1.v, minusB1.v);
    mpz_submul(x2.v, c2.v, b2.v);
    auto store = [](const mpz_t z, HalfScalar& out) {
        out.negative = mpz_sgn(z) < 0;
        out.v[0] = out.v[1] = 0;
        std::size_t count = 0;
        // Both halves stay below 2^127 for every k < r; the export cannot overflow two limbs.
        mpz_export(out.v, &count, -1, sizeof(u64), 0, 0, z);
    };
    store(x1.v, k1);
    store(x2.v, k2);
}

Jac<Fp> g1Mul(const Affine<Fp>& p, const u64 (&scalar)[4]) {
    if (p.infinity)
        return {Fp{}, Fp{}, Fp{}};
    HalfScalar k1, k2;
    glvSplit(scalar, k1, k2);
    std::int8_t d1[129], d2[129];
    const int n1 = wnaf(k1.v, d1);
    const int n2 = wnaf(k2.v, d2);
    // Tables of the odd multiples of P1 = ±P and of P2 = ±phi(P) = ±phi(P1).
    Jac<Fp> t1[8], t2[8];
    t1[0] = {p.x, k1.negative ? neg(p.y) : p.y, kOne};
    const Jac<Fp> twice = jacDouble(t1[0]);
    for (int i = 1; i < 8; ++i)
        t1[i] = jacAdd(t1[i - 1], twice);
    const bool flip = k1.negative != k2.negative;
    for (int i = 0; i < 8; ++i)
        t2[i] = {mul(t1[i].x, glvBeta()), flip ? neg(t1[i].y) : t1[i].y, t1[i].z};
    auto addDigit = [](Jac<Fp>& acc, const Jac<Fp>* table, int d) {
        if (d > 0) {
            acc = jacAdd(acc, table[d / 2]);
        } else if (d < 0) {
            const Jac<Fp>& t = table[-d / 2];
            acc = jacAdd(acc, Jac<Fp>{t.x, neg(t.y), t.z});
        }
    };
    Jac<Fp> acc{Fp{}, Fp{}, Fp{}};
    for (int i = std::max(n1, n2) - 1; i >= 0; --i) {
        acc = jacDouble(acc);
        if (i < n1)
            addDigit(acc, t1, d1[i]);
        if (i < n2)
            addDigit(acc, t2, d2[i]);
    }
    return acc;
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
    return encodeG1(g1Mul(*a, scalar));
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
