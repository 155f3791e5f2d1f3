#include "orvex/common/uint256.hpp"

#include "orvex/common/hex.hpp"

// Long division over 64-bit words: Knuth's algorithm D (TAOCP vol. 2, 4.3.1) on a normalised
// divisor, with the quotient digits taken by division with precomputed reciprocals (Moller and
// Granlund, "Improved division by invariant integers", IEEE Trans. Computers, 2011): a 2-by-1
// step for one-word divisors and a 3-by-2 step otherwise, which leaves at most one add-back.

namespace orvex {
namespace u256detail {
namespace {

/// floor((2^128 - 1) / d) - 2^64 for a normalised d (top bit set).
u64 reciprocal2by1(u64 d) noexcept {
#if defined(__x86_64__)
    // (~d : ~0) / d: the high word ~d is below d, so the quotient fits one word.
    u64 q;
    u64 r;
    asm("divq %4" : "=a"(q), "=d"(r) : "a"(~u64{0}), "d"(~d), "r"(d));
    (void)r;
    return q;
#else
    return lo(((u128{~d} << 64) | ~u64{0}) / d);
#endif
}

/// The reciprocal of the two-word normalised divisor (d1, d0): floor((2^192 - 1) / d) - 2^64.
u64 reciprocal3by2(u64 d1, u64 d0) noexcept {
    u64 v = reciprocal2by1(d1);
    u64 p = d1 * v;
    p += d0;
    if (p < d0) {
        --v;
        if (p >= d1) {
            --v;
            p -= d1;
        }
        p -= d1;
    }
    const u128 t = u128{v} * d0;
    p += hi(t);
    if (p < hi(t)) {
        --v;
        if (p > d1 || (p == d1 && lo(t) >= d0))
            --v;
    }
    return v;
}

/// The reciprocal of the last two-word divisor top seen by this thread. Field arithmetic
/// (MULMOD, ADDMOD, MOD by a prime) divides by the same modulus again and again, and the
/// reciprocal costs a hardware division, dearer than the rest of a 512-by-256 reduction.
u64 cachedReciprocal3by2(u64 d1, u64 d0) noexcept {
    struct Last {
        u64 d1 = 0;  // normalised: a real divisor has the top bit set, so 0 never matches
        u64 d0 = 0;
        u64 v = 0;
    };
    thread_local Last last;
    if (last.d1 != d1 || last.d0 != d0) [[unlikely]]
        last = {d1, d0, reciprocal3by2(d1, d0)};
    return last.v;
}

struct QR64 {
    u64 q;
    u64 r;
};

/// (u1, u0) / d with u1 < d, d normalised, v its reciprocal.
inline QR64 udivrem2by1(u64 u1, u64 u0, u64 d, u64 v) noexcept {
    u128 q = u128{v} * u1;
    q += (u128{u1} << 64) | u0;
    u64 q1 = hi(q) + 1;
    const u64 q0 = lo(q);
    u64 r = u0 - q1 * d;
    if (r > q0) {
        --q1;
        r += d;
    }
    if (r >= d) [[unlikely]] {
        ++q1;
        r -= d;
    }
    return {q1, r};
}

struct QR128 {
    u64 q;
    u128 r;
};

/// (u2, u1, u0) / (d1, d0) with (u2, u1) < (d1, d0), the divisor normalised, v its reciprocal.
inline QR128 udivrem3by2(u64 u2, u64 u1, u64 u0, u64 d1, u64 d0, u64 v) noexcept {
    const u128 d = (u128{d1} << 64) | d0;
    u128 q = u128{v} * u2;
    q += (u128{u2} << 64) | u1;
    u64 q1 = hi(q);
    const u64 q0 = lo(q);
    const u64 r1 = u1 - q1 * d1;
    const u128 t = u128{d0} * q1;
    u128 r = ((u128{r1} << 64) | u0) - t - d;
    ++q1;
    // A branch, not a mask: on random operands it goes either way, but in field arithmetic
    // (the one heavy user) it is predicted well enough that the shorter dependency chain wins.
    if (hi(r) >= q0) {
        --q1;
        r += d;
    }
    if (r >= d) [[unlikely]] {
        ++q1;
        r -= d;
    }
    return {q1, r};
}

/// u[0..n) -= q * d[0..n); returns the word still to subtract from u[n].
inline u64 subMul(u64* u, const u64* d, int n, u64 q) noexcept {
    u64 borrow = 0;
    for (int i = 0; i < n; ++i) {
        const u128 p = u128{d[i]} * q + borrow;
        const u64 s = u[i] - lo(p);
        borrow = hi(p) + (u[i] < lo(p) ? 1 : 0);
        u[i] = s;
    }
    return borrow;
}

/// u[0..n) += d[0..n); the carry out is dropped (it cancels the borrow of the subtraction).
inline void addBack(u64* u, const u64* d, int n) noexcept {
    unsigned char c = 0;
    for (int i = 0; i < n; ++i)
        u[i] = addCarry(u[i], d[i], c);
}

/// One step of the long division: takes the quotient digit of u[j..j+dn] by the normalised
/// d[0..dn) (dn >= 2, v the reciprocal of its top two words) and leaves the partial remainder
/// in u[j..j+dn).
[[gnu::always_inline]] inline u64 divideStep(u64* u, int j, const u64* d, int dn,
                                             u64 v) noexcept {
    const u64 d1 = d[dn - 1];
    const u64 d0 = d[dn - 2];
    const u64 u2 = u[j + dn];
    const u64 u1 = u[j + dn - 1];
    const u64 u0 = u[j + dn - 2];
    u64 qhat;
    if (u2 == d1 && u1 == d0) [[unlikely]] {
        // The 3-by-2 step needs (u2, u1) < (d1, d0); the digit is at most 2^64 - 1 and at
        // most one above the true digit.
        qhat = ~u64{0};
        const u64 borrow = subMul(u + j, d, dn, qhat);
        if (u2 < borrow) {
            --qhat;
            addBack(u + j, d, dn);
        }
    } else {
        const auto [qd, r] = udivrem3by2(u2, u1, u0, d1, d0, v);
        qhat = qd;
        // The top two words of the partial remainder are known; fold in the rest.
        const u64 borrow = subMul(u + j, d, dn - 2, qhat);
        unsigned char b = 0;
        u[j + dn - 2] = subBorrow(lo(r), borrow, b);
        u[j + dn - 1] = subBorrow(hi(r), 0, b);
        if (b) [[unlikely]] {
            --qhat;
            addBack(u + j, d, dn);
        }
    }
    return qhat;
}

/// Divides the normalised u[0..un] (un + 1 words, the top one below the divisor's top word)
/// by the normalised d[0..dn), dn >= 2. Quotient digits go to q[0..un-dn], the remainder
/// stays in u[0..dn).
void knuthDivide(u64* q, u64* u, int un, const u64* d, int dn) noexcept {
    const u64 v = cachedReciprocal3by2(d[dn - 1], d[dn - 2]);
    for (int j = un - dn; j >= 0; --j)
        q[j] = divideStep(u, j, d, dn, v);
}

int significantWords(const u64* x, int n) noexcept {
    while (n > 0 && x[n - 1] == 0)
        --n;
    return n;
}

/// (high, low) >> s, the low word of it, without the undefined shift by 64 when s == 0.
inline u64 pairDown(u64 high, u64 low, int s) noexcept {
    return (low >> s) | ((high << 1) << (63 - s));
}

/// x[0..N) shifted left by s (0..63) into out[0..N]. Fixed sizes keep this straight scalar
/// code: a vectorised loop would read operands the caller has just stored, with wider loads
/// than the stores, and stall on store forwarding.
template <std::size_t N>
inline void shiftLeftInto(u64* out, const u64* x, int s) noexcept {
    // (y >> 1) >> (63 - s) is y >> (64 - s) without the undefined shift by 64 when s == 0.
    out[N] = (x[N - 1] >> 1) >> (63 - s);
#pragma GCC unroll 8
    for (std::size_t i = N - 1; i > 0; --i)
        out[i] = (x[i] << s) | ((x[i - 1] >> 1) >> (63 - s));
    out[0] = x[0] << s;
}

/// num[0..N) (zero above nn significant words) divided by den[0..4) (dn significant words),
/// nn >= dn >= 1. Writes nn - dn + 1 quotient words to q when q is not null; returns the
/// remainder.
template <std::size_t N>
uint256 divideWords(u64* q, const u64* num, int nn, const u64* den, int dn) noexcept {
    const int shift = std::countl_zero(den[dn - 1]);
    u64 d[5];
    shiftLeftInto<4>(d, den, shift);
    u64 u[N + 1];
    shiftLeftInto<N>(u, num, shift);

    u64 qbuf[N];
    u64* qout = q ? q : qbuf;
    uint256 rem;
    if (dn == 1) {
        const u64 v = reciprocal2by1(d[0]);
        u64 r = u[nn];
        for (int j = nn - 1; j >= 0; --j) {
            const auto [qd, rd] = udivrem2by1(r, u[j], d[0], v);
            qout[j] = qd;
            r = rd;
        }
        rem.w[0] = r >> shift;
        return rem;
    }

    knuthDivide(qout, u, nn, d, dn);
    // The remainder is u[0..dn); the words above hold leftovers of the division.
    const u64 r0 = u[0];
    const u64 r1 = u[1];
    const u64 r2 = dn > 2 ? u[2] : 0;
    const u64 r3 = dn > 3 ? u[3] : 0;
    rem.w[0] = pairDown(r1, r0, shift);
    rem.w[1] = pairDown(r2, r1, shift);
    rem.w[2] = pairDown(r3, r2, shift);
    rem.w[3] = r3 >> shift;
    return rem;
}

}  // namespace

UDivRem udivremSlow(const uint256& a, const uint256& b) noexcept {
    // Contracts shift by dividing by a power of two (2^8, 2^32, 2^96 ...): a shift and a mask.
    if ((b & (b - uint256{1})).isZero()) {
        const unsigned k = b.bitLength() - 1;
        return {uint256::shrBits(a, k), a & (b - uint256{1})};
    }
#if defined(__x86_64__)
    // A two-word dividend over a one-word divisor (fixed-point arithmetic in contracts) is
    // one or two hardware divisions, cheaper than normalising and taking the reciprocal.
    if (((a.w[2] | a.w[3]) | (b.w[1] | b.w[2] | b.w[3])) == 0) {
        const u64 d = b.w[0];  // non-zero: the caller handles division by zero
        const u64 q1 = a.w[1] / d;
        u64 q0;
        u64 r;
        asm("divq %4" : "=a"(q0), "=d"(r) : "a"(a.w[0]), "d"(a.w[1] % d), "r"(d));
        return {uint256::fromWords(q0, q1, 0, 0), uint256{r}};
    }
#endif
    const int nn = significantWords(a.w, 4);
    const int dn = significantWords(b.w, 4);
    UDivRem out;
    out.rem = divideWords<4>(out.quot.w, a.w, nn, b.w, dn);
    return out;
}

/// One step of the long division by the normalised four-word divisor (d3..d0), with the five
/// words of the partial remainder (r4..r0) in registers: leaves the remainder in r3..r0.
/// `divideStep` for four words, its common case written out on named words; the rare one (top
/// words equal to the divisor's) goes through it.
[[gnu::always_inline]] inline void divideStep4(u64& r4, u64& r3, u64& r2, u64& r1, u64& r0,
                                               u64 d3, u64 d2, u64 d1, u64 d0,
                                               u64 v) noexcept {
    if (r4 == d3 && r3 == d2) [[unlikely]] {
        u64 u[5] = {r0, r1, r2, r3, r4};
        const u64 d[4] = {d0, d1, d2, d3};
        (void)divideStep(u, 0, d, 4, v);
        r3 = u[3];
        r2 = u[2];
        r1 = u[1];
        r0 = u[0];
        return;
    }
    const auto [q, r] = udivrem3by2(r4, r3, r2, d3, d2, v);
    // (hi(r), lo(r), r1, r0) - q * (d1, d0)
    const u128 p0 = u128{d0} * q;
    const u128 p1 = u128{d1} * q + hi(p0);
    unsigned char b = 0;
    const u64 s0 = subBorrow(r0, lo(p0), b);
    const u64 s1 = subBorrow(r1, lo(p1), b);
    const u64 s2 = subBorrow(lo(r), hi(p1), b);
    const u64 s3 = subBorrow(hi(r), 0, b);
    if (b) [[unlikely]] {
        // One too many: add the divisor back (the carry out cancels the borrow).
        unsigned char c = 0;
        r0 = addCarry(s0, d0, c);
        r1 = addCarry(s1, d1, c);
        r2 = addCarry(s2, d2, c);
        r3 = addCarry(s3, d3, c);
        return;
    }
    r3 = s3;
    r2 = s2;
    r1 = s1;
    r0 = s0;
}

/// num[0..8) mod m for a modulus of four significant words: the shape of MULMOD in field
/// arithmetic. Sizes fixed at compile time keep the five division steps unrolled and the
/// partial remainder in registers. Built twice, chosen at load time: with BMI2 the normalising
/// shifts need no shift count in cl (about a tenth fewer instructions).
[[gnu::target_clones("bmi2", "default")]] uint256 mod8by4(const u64* num,
                                                            const uint256& m) noexcept {
    const int shift = std::countl_zero(m.w[3]);
    // (y >> 1) >> (63 - s) is y >> (64 - s) without the undefined shift by 64 when s == 0.
    const auto normal = [shift](u64 high, u64 low) {
        return (high << shift) | ((low >> 1) >> (63 - shift));
    };
    const u64 d3 = normal(m.w[3], m.w[2]);
    const u64 d2 = normal(m.w[2], m.w[1]);
    const u64 d1 = normal(m.w[1], m.w[0]);
    const u64 d0 = m.w[0] << shift;
    const u64 v = cachedReciprocal3by2(d3, d2);
    u64 r4 = (num[7] >> 1) >> (63 - shift);
    u64 r3 = normal(num[7], num[6]);
    u64 r2 = normal(num[6], num[5]);
    u64 r1 = normal(num[5], num[4]);
    u64 r0 = normal(num[4], num[3]);
    // The top digit is zero when the top two words show the top five below the divisor: nearly
    // always so for the product of two values below the modulus.
    if (r4 != 0 || r3 >= d3)
        divideStep4(r4, r3, r2, r1, r0, d3, d2, d1, d0, v);
#pragma GCC unroll 4
    for (int j = 3; j >= 0; --j) {
        r4 = r3;
        r3 = r2;
        r2 = r1;
        r1 = r0;
        r0 = j == 0 ? num[0] << shift : normal(num[j], num[j - 1]);
        divideStep4(r4, r3, r2, r1, r0, d3, d2, d1, d0, v);
    }
    uint256 rem;
    rem.w[0] = pairDown(r1, r0, shift);
    rem.w[1] = pairDown(r2, r1, shift);
    rem.w[2] = pairDown(r3, r2, shift);
    rem.w[3] = r3 >> shift;
    return rem;
}

namespace {

/// Barrett's reduction (HAC 14.42, on bits) for a modulus met again and again: with
/// mu = floor(2^2k / m) for m of k bits, the quotient of x < 2^2k comes from two
/// multiplications, at most two below the true one. Its multiplications are independent of each
/// other where the long division's steps are a chain, so a product in field arithmetic reduces
/// in about half the time. For moduli of 224 to 254 bits: at least 224 so that a product folds
/// in one step, at most 254 so that the remainder before correction (below 4m) fits four words.
/// That covers the alt_bn128 field (254 bits) of the contracts computing on that curve; the
/// secp256k1 field and order (256 bits) keep the division.
struct Barrett {
    uint256 m;
    uint256 mu;
    uint256 fold;  // 2^2k mod m
    int bits = 0;  // k; 0 while mu is not derived, -1 when m does not qualify
};

/// The modulus of the last reduction by four words on this thread.
thread_local Barrett lastModulus;

/// Notes `m` as the last modulus; returns its parameters when they are at hand. mu costs a long
/// division, so it is derived only when the same modulus comes twice in a row: code alternating
/// between moduli pays a comparison per reduction, not a division.
[[gnu::noinline]] const Barrett* noteModulus(const uint256& m) noexcept {
    Barrett& b = lastModulus;
    if (b.m != m) {
        b = {m, {}, {}, 0};
        return nullptr;
    }
    const int k = static_cast<int>(m.bitLength());
    if (b.bits < 0 || k < 224 || k > 254 || (m & (m - uint256{1})).isZero()) {
        b.bits = -1;
        return nullptr;
    }
    u64 pow[8] = {};
    pow[(2 * k) / 64] = u64{1} << ((2 * k) % 64);
    u64 q[8] = {};
    b.fold = divideWords<8>(q, pow, (2 * k) / 64 + 1, m.w, 4);
    b.mu = uint256::fromWords(q[0], q[1], q[2], q[3]);
    b.bits = k;
    return &b;
}

/// x[0..8) mod b.m. Below 2^2k the quotient estimate is at most two short. A product of
/// operands left partly reduced (lazy reduction keeps them below a few m) goes up to 2^512: its
/// bits from 2k up (less than a word, k >= 224) fold down first as a multiple of 2^2k mod m,
/// and the estimate is then at most three short; 4m still fits four words.
/// The words are read one by one into registers: the product was just stored word by word,
/// and wider loads of it would wait for those stores to reach the cache.
uint256 barrettReduce(const u64* x, const Barrett& b) noexcept {
    const int k = b.bits;
    u64 x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3], x4 = x[4], x5 = x[5], x6 = x[6], x7 = x[7];
    // 2^2k is in the top word (k >= 224): x = high * 2^2k + low.
    const int s = 2 * k - 448;
    if (const u64 high = x7 >> s; high != 0) {
        x7 &= (u64{1} << s) - 1;
        const u128 f0 = u128{b.fold.w[0]} * high;
        const u128 f1 = u128{b.fold.w[1]} * high;
        const u128 f2 = u128{b.fold.w[2]} * high;
        const u128 f3 = u128{b.fold.w[3]} * high;
        unsigned char c = 0;
        const u64 p1 = addCarry(hi(f0), lo(f1), c);
        const u64 p2 = addCarry(hi(f1), lo(f2), c);
        const u64 p3 = addCarry(hi(f2), lo(f3), c);
        const u64 p4 = hi(f3) + c;
        c = 0;
        x0 = addCarry(x0, lo(f0), c);
        x1 = addCarry(x1, p1, c);
        x2 = addCarry(x2, p2, c);
        x3 = addCarry(x3, p3, c);
        x4 = addCarry(x4, p4, c);
        x5 = addCarry(x5, 0, c);
        x6 = addCarry(x6, 0, c);
        x7 += c;
    }
    // q1 = x >> (k - 1), q3 = (q1 * mu) >> (k + 1): both below 2^256.
    const int s1 = k - 1 - 192;
    const uint256 q1 = uint256::fromWords(pairDown(x4, x3, s1), pairDown(x5, x4, s1),
                                          pairDown(x6, x5, s1), pairDown(x7, x6, s1));
    u64 q2[8];
    mulFullInto(q1, b.mu, q2);
    const int s3 = k + 1 - 192;
    const uint256 q3 = uint256::fromWords(pairDown(q2[4], q2[3], s3), pairDown(q2[5], q2[4], s3),
                                          pairDown(q2[6], q2[5], s3), pairDown(q2[7], q2[6], s3));
    // x - q3 * m is below 4m < 2^256: its low four words are the whole of it.
    uint256 r = uint256::fromWords(x0, x1, x2, x3) - q3 * b.m;
    while (r >= b.m)
        r -= b.m;
    return r;
}

/// A reduction by four words whose modulus is not the last one's, or has no Barrett form.
[[gnu::noinline]] uint256 mod8Slow(const u64* num, const uint256& m) noexcept {
    if (const Barrett* b = noteModulus(m))
        return barrettReduce(num, *b);
    return mod8by4(num, m);
}

[[gnu::noinline]] uint256 modWordsGeneral(const std::uint64_t* num, int n,
                                          const uint256& m) noexcept {
    const int nn = significantWords(num, n);
    const int dn = significantWords(m.w, 4);
    if (nn <= 4) {
        const uint256 x = uint256::fromWords(nn > 0 ? num[0] : 0, nn > 1 ? num[1] : 0,
                                             nn > 2 ? num[2] : 0, nn > 3 ? num[3] : 0);
        return x % m;
    }
    if (n == 5)
        return divideWords<5>(nullptr, num, nn, m.w, dn);
    if (n == 8)
        return divideWords<8>(nullptr, num, nn, m.w, dn);
    u64 padded[8]{};
    for (int i = 0; i < nn; ++i)
        padded[i] = num[i];
    return divideWords<8>(nullptr, padded, nn, m.w, dn);
}

}  // namespace

uint256 modWords(const std::uint64_t* num, int n, const uint256& m) noexcept {
    // The shape of MULMOD in field arithmetic first, with nothing else to set up for it.
    if (n == 8 && m.w[3] != 0) {
        if (const Barrett& last = lastModulus; last.bits > 0 && last.m == m) [[likely]]
            return barrettReduce(num, last);
        return mod8Slow(num, m);
    }
    return modWordsGeneral(num, n, m);
}

}  // namespace u256detail

Bytes uint256::toMinimalBigEndian() const {
    const auto full = toBytes32();
    const unsigned n = countSignificantBytes();
    return Bytes(full.end() - n, full.end());
}

std::string toHexQuantity(const uint256& v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const unsigned bits = v.bitLength();
    if (bits == 0)
        return "0x0";
    const unsigned nibbles = (bits + 3) / 4;
    std::string out(2 + nibbles, '0');
    out[1] = 'x';
    for (unsigned i = 0; i < nibbles; ++i) {
        const unsigned k = nibbles - 1 - i;  // nibble index from the low end
        out[2 + i] = kDigits[(v.w[k / 16] >> (4 * (k % 16))) & 0xf];
    }
    return out;
}

std::string toDecimal(const uint256& v) {
    // Peel off chunks of 19 digits, the largest power of ten in a word.
    constexpr std::uint64_t kChunk = 10'000'000'000'000'000'000ULL;
    std::uint64_t chunks[5];
    int n = 0;
    uint256 x = v;
    while (!x.fitsUint64()) {
        const auto [q, r] = udivrem(x, uint256{kChunk});
        chunks[n++] = r.w[0];
        x = q;
    }
    std::string out = std::to_string(x.w[0]);
    for (int i = n - 1; i >= 0; --i) {
        char buf[19];
        std::uint64_t c = chunks[i];
        for (int k = 18; k >= 0; --k) {
            buf[k] = static_cast<char>('0' + c % 10);
            c /= 10;
        }
        out.append(buf, 19);
    }
    return out;
}

Result<uint256> parseUint256(std::string_view text) {
    if (text.empty())
        return fail("empty number");
    uint256 r;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const std::string_view digits = text.substr(2);
        if (digits.empty())
            return fail("hex number without digits");
        for (const char c : digits) {
            const int d = hexDigitValue(c);
            if (d < 0)
                return fail("invalid hex digit in number");
            if (r.w[3] >> 60)
                return fail("number overflows 256 bits");
            r = (r << 4u) | uint256{static_cast<std::uint64_t>(d)};
        }
        return r;
    }
    for (const char c : text) {
        if (c < '0' || c > '9')
            return fail("invalid decimal digit in number");
        const auto [m, o1] = mulOverflow(r, uint256{10});
        const auto [s, o2] = addOverflow(m, uint256{static_cast<std::uint64_t>(c - '0')});
        if (o1 || o2)
            return fail("number overflows 256 bits");
        r = s;
    }
    return r;
}

}  // namespace orvex
