/*
 * Checks the 256-bit unsigned integer type and its free functions in two ways: fixed tables of
 * edge cases with hand-worked answers, and differential runs that compare each operation on seeded
 * pseudo-random operands with the same operation done in GMP's unbounded integers. Mpz wraps a GMP
 * integer. It converts a uint256 in by its four 64-bit words and back out modulo 2^256, so GMP's
 * exact results can be compared with the wrapping ones, and signedOf gives the two's complement
 * reading for signed operations. Gen supplies operands skewed toward carry and borrow boundaries,
 * and checkBinary ties a Gen, an operation and a GMP reference together for binary operators.
 * Fixed seeds make every failure reproducible.
 */
#include "orvex/common/uint256.hpp"

#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <string>
#include <unordered_set>

namespace orvex {
namespace {

// The largest value, with all 256 bits set.
constexpr uint256 kMax = uint256::max();
// Only the top bit is set, 2^255; read as two's complement it is the most negative value, so
// signed cases use it as the minimum.
constexpr uint256 kMin = 0x8000000000000000000000000000000000000000000000000000000000000000_u256;
// All ones is -1 in two's complement, so this has the same bits as kMax, named for the signed
// cases.
constexpr uint256 kMinusOne = kMax;

// Builds the two's complement encoding of -v, so neg(7) is 2^256 - 7; this lets signed cases be
// written with small numbers.
constexpr uint256 neg(std::uint64_t v) {
    return -uint256{v};
}

// A few properties pinned at compile time so that the constexpr paths stay constexpr.
static_assert(uint256{2} * uint256{3} == uint256{6});
static_assert(kMax + uint256{1} == uint256{} && uint256{} - uint256{1} == kMax);
// kMax is congruent to -1 modulo 2^256, so its square wraps to 1, both through the general product
// and through sqr.
static_assert(kMax * kMax == uint256{1} && sqr(kMax) == uint256{1});
// slt reads the top bit as a sign, so kMin compares below zero although it is the larger unsigned
// value.
static_assert(uint256{} < uint256{1} && !(kMax < kMax) && slt(kMin, uint256{}));
static_assert((uint256{1} << 255) == kMin);
static_assert(exp(uint256{3}, uint256{5}) == uint256{243});
static_assert(0xff_u256 == uint256{255} && 1'000_u256 == uint256{1000});
static_assert(kMin.countLeadingZeroBits() == 0 && uint256{}.countLeadingZeroBits() == 256);

// Comparing hex strings makes a failing case print both values readably.
std::string hex(const uint256& v) {
    return toHexQuantity(v);
}

// --- GMP reference --------------------------------------------------------------------------

class Mpz {
public:
    Mpz() { mpz_init(v_); }
    // mpz_import reads four 64-bit words in native byte order with the least significant word
    // first (order -1), so w[0] holds bits 0..63.
    explicit Mpz(const uint256& x) {
        mpz_init(v_);
        mpz_import(v_, 4, -1, sizeof(std::uint64_t), 0, 0, x.w);
    }
    /// Two's complement reading of the 256 bits.
    static Mpz signedOf(const uint256& x) {
        Mpz m(x);
        // A value with the top bit set stands for x - 2^256, so kMinusOne becomes -1 and kMin
        // becomes -2^255.
        if (x.isNegative()) {
            Mpz two256;
            mpz_setbit(two256.v_, 256);
            mpz_sub(m.v_, m.v_, two256.v_);
        }
        return m;
    }
    // Initialising before the swap leaves the moved-from object holding a valid zero that its
    // destructor can clear.
    Mpz(Mpz&& o) noexcept {
        mpz_init(v_);
        mpz_swap(v_, o.v_);
    }
    // Copies are deleted because copying the mpz_t handle would let two destructors clear the same
    // limbs.
    Mpz(const Mpz&) = delete;
    Mpz& operator=(const Mpz&) = delete;
    ~Mpz() { mpz_clear(v_); }

    mpz_ptr get() { return v_; }
    mpz_srcptr get() const { return v_; }

    /// The value modulo 2^256 (negative values wrap).
    uint256 toUint256() const {
        Mpz r;
        // The floor remainder always lies in [0, 2^256), so a negative value such as -1 comes out
        // as 2^256 - 1, and at most four words are exported.
        mpz_fdiv_r_2exp(r.v_, v_, 256);
        uint256 out;
        std::size_t count = 0;
        mpz_export(out.w, &count, -1, sizeof(std::uint64_t), 0, 0, r.v_);
        return out;
    }
    // True exactly when the value lies in [0, 2^256); the tests use it to tell whether an exact
    // sum or product overflowed.
    bool fits256() const { return mpz_sgn(v_) >= 0 && mpz_sizeinbase(v_, 2) <= 256; }

private:
    mpz_t v_;
};

// --- random operands ------------------------------------------------------------------------

class Gen {
public:
    // A fixed seed makes the operand sequence repeatable, and with it any reported failure.
    explicit Gen(std::uint64_t seed) : rng_(seed) {}

    std::uint64_t word() { return rng_(); }

    /// A value of a random bit length 0..256; every fourth one built from special words
    /// (0, 1, all ones, the top bit) so that carries, borrows and the rare division
    /// corrections are exercised.
    uint256 operand() {
        // One call in four takes the special-word branch.
        if (rng_() % 4 == 0) {
            uint256 v;
            for (auto& x : v.w) {
                static constexpr std::uint64_t kSpecial[] = {
                    0, 1, 2, ~0ULL, ~0ULL - 1, 1ULL << 63, (1ULL << 63) - 1, (1ULL << 63) + 1};
                // Each word is a fresh random word one time in three, and one of the special words
                // otherwise.
                x = rng_() % 3 == 0 ? rng_() : kSpecial[rng_() % std::size(kSpecial)];
            }
            // Shifting right by 0..256 shortens the value, so the special patterns also appear at
            // every smaller length.
            return v >> static_cast<unsigned>(rng_() % 257);
        }
        uint256 v = uint256::fromWords(rng_(), rng_(), rng_(), rng_());
        // Picks a bit length; shifting right by 256 - bits keeps that many of the random top bits,
        // so bits = 1 gives 0 or 1 and bits = 256 keeps all four words.
        const unsigned bits = static_cast<unsigned>(rng_() % 257);
        // A length of zero yields zero directly rather than shifting by the full 256.
        return bits == 0 ? uint256{} : v >> (256 - bits);
    }

    /// Shift counts and byte indices: mostly around the interesting range, sometimes huge.
    uint256 smallOrHuge(std::uint64_t range) {
        // Six draws in eight fall below range, one lands in range..range+7 just past it, and one
        // is a full operand that may be far wider than 64 bits.
        switch (rng_() % 8) {
            case 0: return operand();
            case 1: return uint256{range + rng_() % 8};
            default: return uint256{rng_() % range};
        }
    }

private:
    std::mt19937_64 rng_;
};

// The number of iterations in each differential check.
constexpr int kRounds = 4000;

using BinRef = std::function<void(Mpz& out, const Mpz& a, const Mpz& b, const uint256& ua,
                                  const uint256& ub)>;

// --- edge-case table ------------------------------------------------------------------------

TEST(Uint256, EdgeCases) {
    // Each case stores the computed value next to the hand-worked answer, and name labels a
    // failure.
    struct Case {
        const char* name;
        uint256 got;
        uint256 want;
    };
    const uint256 one{1};
    // Division and modulo by zero yield zero, signed division truncates toward zero, and the
    // signed remainder takes the dividend's sign: -7 / 2 is -3 with remainder -1, and -8 % -3 is
    // -2. In addmod, kMax is congruent to 1 modulo kMax - 1, so the answer 2 shows that the full
    // 257-bit sum is reduced; reducing its wrapped value would give 0. In mulmod, 2^256 leaves 4
    // modulo 12, so kMax leaves 3 and its square leaves 9.
    const Case cases[] = {
        {"max + 1", kMax + one, 0},
        {"0 - 1", uint256{} - one, kMax},
        {"max * max", kMax * kMax, 1},
        {"2^128 * 2^128", (one << 128) * (one << 128), 0},
        {"x / 0", kMax / uint256{}, 0},
        {"x % 0", kMax % uint256{}, 0},
        {"0 / 0", uint256{} / uint256{}, 0},
        {"max / max", kMax / kMax, 1},
        {"max / 1", kMax / one, kMax},
        {"max % 2^64", kMax % (one << 64), 0xffffffffffffffff_u256},
        {"max / 2^255", kMax / kMin, 1},
        {"sdiv min / -1", sdiv(kMin, kMinusOne), kMin},
        {"sdiv min / 1", sdiv(kMin, one), kMin},
        {"sdiv -1 / min", sdiv(kMinusOne, kMin), 0},
        {"sdiv min / min", sdiv(kMin, kMin), 1},
        {"sdiv -7 / 2", sdiv(neg(7), 2), neg(3)},
        {"sdiv 7 / -2", sdiv(7, neg(2)), neg(3)},
        {"sdiv -7 / -2", sdiv(neg(7), neg(2)), 3},
        {"sdiv x / 0", sdiv(neg(7), 0), 0},
        {"smod min % -1", smod(kMin, kMinusOne), 0},
        {"smod -7 % 2", smod(neg(7), 2), neg(1)},
        {"smod 7 % -2", smod(7, neg(2)), 1},
        {"smod -8 % -3", smod(neg(8), neg(3)), neg(2)},
        {"smod x % 0", smod(neg(8), 0), 0},
        {"addmod m=0", addmod(5, 6, 0), 0},
        {"addmod max+max % max-1", addmod(kMax, kMax, kMax - one), 2},
        {"addmod max+1 % 7", addmod(kMax, 1, 7), (kMax % uint256{7} + one) % uint256{7}},
        {"mulmod m=0", mulmod(5, 6, 0), 0},
        {"mulmod max*max % max", mulmod(kMax, kMax, kMax), 0},
        {"mulmod max*max % 12", mulmod(kMax, kMax, 12), 9},
        {"mulmod max*max % max-1", mulmod(kMax, kMax, kMax - one), 1},
        {"exp 0^0", exp(0, 0), 1},
        {"exp 0^5", exp(0, 5), 0},
        {"exp 2^255", exp(2, 255), kMin},
        {"exp 2^256", exp(2, 256), 0},
        {"exp 2^max", exp(2, kMax), 0},
        {"exp 3^max", exp(3, kMax),
         0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab_u256},
        {"exp max^max", exp(kMax, kMax), kMax},
        {"exp max^2", exp(kMax, 2), 1},
        {"exp 10^77", exp(10, 77),
         100000000000000000000000000000000000000000000000000000000000000000000000000000_u256},
        {"exp 6^256", exp(6, 256), 0},
        {"exp 256^31", exp(256, 31), one << 248},
        {"exp 256^32", exp(256, 32), 0},
        {"exp 1^max", exp(1, kMax), 1},
        {"exp 2^63^4", exp(one << 63, 4), one << 252},
        {"exp 16^2^64", exp(16, one << 64), 0},
        {"exp 2^64^2", exp(one << 64, 2), one << 128},
        {"shl by 0", kMax << 0u, kMax},
        {"shl by 255", kMax << 255u, kMin},
        {"shl by 256", kMax << 256u, 0},
        {"shl by huge", kMax << kMax, 0},
        {"shl by 2^64", one << (one << 64), 0},
        {"shr by 0", kMax >> 0u, kMax},
        {"shr by 255", kMax >> 255u, 1},
        {"shr by 256", kMax >> 256u, 0},
        {"shr by huge", kMax >> (one << 200), 0},
        {"shr by 64", kMax >> 64u, kMax >> 64u},
        {"sar min by 255", sar(kMin, 255), kMinusOne},
        {"sar min by 256", sar(kMin, 256), kMinusOne},
        {"sar min by huge", sar(kMin, kMax), kMinusOne},
        {"sar max-pos by 256", sar(kMin - one, 256), 0},
        {"sar -2 by 1", sar(neg(2), 1), kMinusOne},
        {"sar min by 0", sar(kMin, 0), kMin},
        {"sar min by 64", sar(kMin, 64), ~(kMax >> 1u >> 64u)},
        {"signextend 0 of 0xff", signextend(0, 0xff), kMinusOne},
        {"signextend 0 of 0x7f", signextend(0, 0x17f), 0x7f},
        {"signextend 30", signextend(30, one << 247), kMax << 247u},
        {"signextend 30 positive", signextend(30, (kMax >> 9u) | (one << 250)), kMax >> 9u},
        {"signextend 31", signextend(31, 0xff), 0xff},
        {"signextend 32", signextend(32, 0xff), 0xff},
        {"signextend huge", signextend(kMax, 0xff), 0xff},
        {"signextend 7 (word edge)", signextend(7, 0x8000000000000000_u256), kMinusOne << 63u},
        {"signextend 8", signextend(8, 0x1ff00000000000000_u256), 0x1ff00000000000000_u256},
        {"byte 0", byteAt(0, kMin), 0x80},
        {"byte 31", byteAt(31, 0x1234), 0x34},
        {"byte 32", byteAt(32, kMax), 0},
        {"byte huge", byteAt(kMax, kMax), 0},
        {"byte 30", byteAt(30, 0x1234), 0x12},
        {"-0", -uint256{}, 0},
        {"-min", -kMin, kMin},
    };
    // Every case is checked even after one fails, and each failure names its case.
    for (const auto& c : cases)
        EXPECT_EQ(hex(c.got), hex(c.want)) << c.name;

    // Each row gives the expected unsigned and signed less-than results for a pair.
    struct Cmp {
        uint256 a, b;
        bool lt, slt;
    };
    // The kMin against kMin - 1 row separates the two orders: unsigned, 2^255 is the larger, but
    // signed it is the most negative value and lies below the largest positive one.
    const Cmp cmps[] = {
        {0, 0, false, false},
        {0, 1, true, true},
        {1, 0, false, false},
        {kMin, kMin - one, false, true},
        {kMinusOne, 0, false, true},
        {0, kMinusOne, true, false},
        {kMin, kMinusOne, true, true},
        {kMax, kMax, false, false},
        {one << 64, (one << 64) - one, false, false},
    };
    // Each row also checks the mirrored and negated operators and the three-way comparison against
    // the same expectation.
    for (const auto& c : cmps) {
        EXPECT_EQ(c.a < c.b, c.lt) << hex(c.a) << " < " << hex(c.b);
        EXPECT_EQ(c.b > c.a, c.lt);
        EXPECT_EQ(c.a >= c.b, !c.lt);
        EXPECT_EQ(slt(c.a, c.b), c.slt) << hex(c.a) << " slt " << hex(c.b);
        EXPECT_EQ(sgt(c.b, c.a), c.slt);
        EXPECT_EQ((c.a <=> c.b) < 0, c.lt);
    }

    // A value needs as many bytes as its highest set bit reaches: 2^248 sets bit 248 and so needs
    // all 32 bytes, while one less fits in 31.
    EXPECT_EQ(uint256{}.countSignificantBytes(), 0u);
    EXPECT_EQ(uint256{1}.countSignificantBytes(), 1u);
    EXPECT_EQ(uint256{256}.countSignificantBytes(), 2u);
    EXPECT_EQ(kMax.countSignificantBytes(), 32u);
    EXPECT_EQ((one << 248).countSignificantBytes(), 32u);
    EXPECT_EQ(((one << 248) - one).countSignificantBytes(), 31u);

    // Each pair is the wrapped result plus a flag for whether the exact result left the 256-bit
    // range; 2^128 * 2^127 = 2^255 still fits, while 2^128 * 2^128 wraps to zero and sets the
    // flag.
    EXPECT_EQ(addOverflow(kMax, one), std::make_pair(uint256{}, true));
    EXPECT_EQ(addOverflow(kMax, uint256{}), std::make_pair(kMax, false));
    EXPECT_EQ(subUnderflow(uint256{}, one), std::make_pair(kMax, true));
    EXPECT_EQ(subUnderflow(one, one), std::make_pair(uint256{}, false));
    EXPECT_EQ(mulOverflow(one << 128, one << 127), std::make_pair(kMin, false));
    EXPECT_EQ(mulOverflow(one << 128, one << 128), std::make_pair(uint256{}, true));
    EXPECT_EQ(mulOverflow(kMax, uint256{}), std::make_pair(uint256{}, false));
}

TEST(Uint256, Bytes) {
    const Bytes be{0x01, 0x02, 0x03};
    // Input is big-endian, so the first byte is the most significant.
    EXPECT_EQ(uint256::fromBigEndian(be), uint256{0x010203});
    // Empty input and a null pointer with length zero both decode to zero.
    EXPECT_EQ(uint256::fromBigEndian(BytesView{}), uint256{});
    EXPECT_EQ(uint256::fromBigEndian(nullptr, 0), uint256{});

    Bytes long40(40, 0);
    long40[7] = 0xaa;  // dropped: beyond the last 32 bytes
    long40[8] = 0x80;
    long40[39] = 0x01;
    // Only the last 32 bytes count, so byte 8 becomes the top byte (0x80 there gives 2^255) and
    // byte 39 becomes the lowest.
    EXPECT_EQ(uint256::fromBigEndian(long40), kMin + uint256{1});

    const uint256 v = 0x0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20_u256;
    const auto b32 = v.toBytes32();
    // toBytes32 writes big-endian, so byte i holds i + 1.
    for (std::size_t i = 0; i < 32; ++i)
        EXPECT_EQ(b32[i], i + 1);
    std::uint8_t raw[32];
    v.toBigEndian(raw);
    EXPECT_EQ(uint256::fromBigEndian(raw, 32), v);

    // The minimal form drops leading zero bytes only, so zero encodes as no bytes and 0x0400 keeps
    // its low zero byte.
    EXPECT_EQ(uint256{}.toMinimalBigEndian(), Bytes{});
    EXPECT_EQ(uint256{0x0400}.toMinimalBigEndian(), (Bytes{0x04, 0x00}));
    EXPECT_EQ(kMax.toMinimalBigEndian(), Bytes(32, 0xff));
}

TEST(Uint256, Text) {
    // Hex quantities have no leading zeros, and zero is written as 0x0.
    EXPECT_EQ(toHexQuantity(uint256{}), "0x0");
    EXPECT_EQ(toHexQuantity(uint256{0x1f}), "0x1f");
    EXPECT_EQ(toHexQuantity(kMax), "0x" + std::string(64, 'f'));
    EXPECT_EQ(toDecimal(uint256{}), "0");
    EXPECT_EQ(toDecimal(uint256{10'000'000'000'000'000'000ULL}), "10000000000000000000");
    EXPECT_EQ(toDecimal(kMax),
              "115792089237316195423570985008687907853269984665640564039457584007913129639935");

    struct Parse {
        std::string_view text;
        bool ok;
        uint256 want;
    };
    // Accepted input is decimal, or hex with a 0x or 0X prefix, with any number of leading zeros
    // as long as the value fits. Rejected input includes values of 2^256 or more in either base,
    // empty digits, signs, whitespace, exponents and stray characters.
    const Parse cases[] = {
        {"0", true, 0},
        {"007", true, 7},
        {"0x0", true, 0},
        {"0X1F", true, 0x1f},
        {"0x0000000000000000000000000000000000000000000000000000000000000000000001", true, 1},
        {"115792089237316195423570985008687907853269984665640564039457584007913129639935", true,
         kMax},
        {"115792089237316195423570985008687907853269984665640564039457584007913129639936", false,
         0},
        {"0x10000000000000000000000000000000000000000000000000000000000000000", false, 0},
        {"0x" "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", true, kMax},
        {"", false, 0},
        {"0x", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {" 1", false, 0},
        {"12a", false, 0},
        {"0xfg", false, 0},
        {"1e3", false, 0},
        {"0x-1", false, 0},
    };
    for (const auto& c : cases) {
        const auto r = parseUint256(c.text);
        // ASSERT stops the test at the first case whose success disagrees, since the checks that
        // follow on r would then be meaningless.
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        // A failed parse must carry a nonempty error message.
        if (r)
            EXPECT_EQ(*r, c.want) << c.text;
        else
            EXPECT_FALSE(r.error().message.empty());
    }
}

TEST(Uint256, HashSpreadsValues) {
    std::unordered_set<uint256> set;
    // Inserts 1000 small values and the same values moved into the top word.
    for (std::uint64_t i = 0; i < 1000; ++i) {
        set.insert(uint256{i});
        set.insert(uint256{i} << 192u);
    }
    EXPECT_EQ(set.size(), 1999u);  // 0 << 192 == 0
    // These two values differ only in which word holds the bit, so they must hash differently; a
    // hash that ignored word position would fail this.
    EXPECT_NE(std::hash<uint256>{}(uint256{1}), std::hash<uint256>{}(uint256{1} << 64u));
}

// --- differential tests against GMP ----------------------------------------------------------

void checkBinary(const char* name,
                 const std::function<uint256(const uint256&, const uint256&)>& op,
                 const BinRef& ref,
                 std::uint64_t seed,
                 bool secondIsShift = false) {
    // The seed differs per operation, so each operation sees its own operand stream.
    Gen g(seed);
    int failures = 0;
    // Stops after five mismatches to keep the output bounded.
    for (int i = 0; i < kRounds && failures < 5; ++i) {
        const uint256 a = g.operand();
        // Shift counts come from smallOrHuge(260): 0..259 most of the time, 260..267 sometimes,
        // and now and then a full-width value.
        const uint256 b = secondIsShift ? g.smallOrHuge(260) : g.operand();
        const Mpz ma(a), mb(b);
        // want starts at zero, so a reference that skips a zero divisor leaves zero, which matches
        // the divide-by-zero result.
        Mpz want;
        ref(want, ma, mb, a, b);
        const uint256 got = op(a, b);
        // GMP's exact result is reduced modulo 2^256 before the comparison, so wrapping operations
        // match.
        if (got != want.toUint256()) {
            ++failures;
            ADD_FAILURE() << name << "(" << hex(a) << ", " << hex(b) << ") = " << hex(got)
                          << ", want " << hex(want.toUint256());
        }
    }
}

TEST(Uint256Gmp, Arithmetic) {
    checkBinary(
        "add", [](auto& a, auto& b) { return a + b; },
        [](Mpz& o, const Mpz& a, const Mpz& b, auto&, auto&) {
            mpz_add(o.get(), a.get(), b.get());
        },
        1);
    checkBinary(
        "sub", [](auto& a, auto& b) { return a - b; },
        [](Mpz& o, const Mpz& a, const Mpz& b, auto&, auto&) {
            mpz_sub(o.get(), a.get(), b.get());
        },
        2);
    checkBinary(
        "mul", [](auto& a, auto& b) { return a * b; },
        [](Mpz& o, const Mpz& a, const Mpz& b, auto&, auto&) {
            mpz_mul(o.get(), a.get(), b.get());
        },
        3);
    // Folds several bitwise operators and negation into one value that is compared against GMP.
    checkBinary(
        "and or xor not neg",
        [](auto& a, auto& b) { return ((a & b) * 3) ^ ((a | b) * 5) ^ ((a ^ b) * 7) ^ ~a ^ -b; },
        [](Mpz& o, const Mpz& a, const Mpz& b, auto&, auto&) {
            Mpz t;
            mpz_and(t.get(), a.get(), b.get());
            mpz_mul_ui(o.get(), t.get(), 3);
            // Each term is reduced to 256 bits before the xor, for two reasons: GMP products grow
            // past 256 bits, and mpz_com and mpz_neg give negative values. The floor remainder
            // turns each term into its 256-bit two's complement form.
            mpz_fdiv_r_2exp(o.get(), o.get(), 256);
            mpz_ior(t.get(), a.get(), b.get());
            mpz_mul_ui(t.get(), t.get(), 5);
            mpz_fdiv_r_2exp(t.get(), t.get(), 256);
            mpz_xor(o.get(), o.get(), t.get());
            mpz_xor(t.get(), a.get(), b.get());
            mpz_mul_ui(t.get(), t.get(), 7);
            mpz_fdiv_r_2exp(t.get(), t.get(), 256);
            mpz_xor(o.get(), o.get(), t.get());
            mpz_com(t.get(), a.get());
            mpz_fdiv_r_2exp(t.get(), t.get(), 256);
            mpz_xor(o.get(), o.get(), t.get());
            mpz_neg(t.get(), b.get());
            mpz_fdiv_r_2exp(t.get(), t.get(), 256);
            mpz_xor(o.get(), o.get(), t.get());
        },
        18);
    checkBinary(
        "sqr", [](auto& a, auto&) { return sqr(a); },
        [](Mpz& o, const Mpz& a, const Mpz&, auto&, auto&) { mpz_mul(o.get(), a.get(), a.get()); },
        17);
    checkBinary(
        "div", [](auto& a, auto& b) { return a / b; },
        [](Mpz& o, const Mpz& a, const Mpz& b, auto&, auto&) {
            // tdiv truncates, which is the same as floor division for the nonnegative operands
            // used here.
            if (mpz_sgn(b.get()) != 0)
                mpz_tdiv_q(o.get(), a.get(), b.get());
        },
        4);
    checkBinary(
        "mod", [](auto& a, auto& b) { return a % b; },
        [](Mpz& o, const Mpz& a, const Mpz& b, auto&, auto&) {
            if (mpz_sgn(b.get()) != 0)
                mpz_tdiv_r(o.get(), a.get(), b.get());
        },
        5);
    checkBinary(
        "sdiv", [](auto& a, auto& b) { return sdiv(a, b); },
        [](Mpz& o, const Mpz&, const Mpz&, const uint256& a, const uint256& b) {
            // Signed references reread the raw uint256 arguments as two's complement. GMP's
            // truncating quotient and remainder round toward zero and give the remainder the
            // dividend's sign, which matches sdiv and smod.
            const Mpz sa = Mpz::signedOf(a), sb = Mpz::signedOf(b);
            if (mpz_sgn(sb.get()) != 0)
                mpz_tdiv_q(o.get(), sa.get(), sb.get());
        },
        6);
    checkBinary(
        "smod", [](auto& a, auto& b) { return smod(a, b); },
        [](Mpz& o, const Mpz&, const Mpz&, const uint256& a, const uint256& b) {
            const Mpz sa = Mpz::signedOf(a), sb = Mpz::signedOf(b);
            if (mpz_sgn(sb.get()) != 0)
                mpz_tdiv_r(o.get(), sa.get(), sb.get());
        },
        7);
    checkBinary(
        "exp", [](auto& a, auto& b) { return exp(a, b); },
        [](Mpz& o, const Mpz& a, const Mpz& b, auto&, auto&) {
            // Powering modulo 2^256 gives the wrapped result directly; an exponent of zero gives
            // 1, which matches 0^0 = 1.
            Mpz m;
            mpz_setbit(m.get(), 256);
            mpz_powm(o.get(), a.get(), b.get(), m.get());
        },
        8);
}

TEST(Uint256Gmp, DivRemConsistency) {
    // udivrem must agree with / and %, and q * b + r == a with r < b.
    Gen g(9);
    // Checks quotient and remainder against each other without GMP.
    for (int i = 0; i < kRounds; ++i) {
        const uint256 a = g.operand();
        const uint256 b = g.operand();
        const auto [q, r] = udivrem(a, b);
        // A zero divisor yields zero for both parts instead of failing.
        if (b.isZero()) {
            EXPECT_TRUE(q.isZero() && r.isZero());
            continue;
        }
        ASSERT_TRUE(r < b) << hex(a) << " / " << hex(b);
        // For a correct quotient, q * b is at most a, so this sum does not wrap.
        ASSERT_EQ(q * b + r, a) << hex(a) << " / " << hex(b);
    }
}

TEST(Uint256Gmp, HardDivisions) {
    // Operands that drive long division into its rare branches: a quotient digit estimated
    // one too high (add-back) and a partial remainder whose top words equal the divisor's.
    struct Case {
        uint256 a, b;
    };
    const Case cases[] = {
        {0x800000000000000100000000000000007fffffffffffffff0000000000000002_u256,
         0x200000000000000040000000000000002_u256},
        {0x7fffffffffffffff7fffffffffffffff8000000000000001_u256,
         0x1fffffffffffffffdffffffffffffffffffffffff_u256},
        {0x8000000000000000000000000000000100000000000000018000000000000000_u256,
         0x20000000000000000000000000000000790678262c65_u256},
        {0xffffffffffffffff00000000000000018000000000000001ffffffffffffffff_u256,
         0x80000000000000000000_u256},
        {0x2228f96c5266998ec7fffffffffffffff414f616e53c32337_u256,
         0x1589f449454ae503000000_u256},
        {0x598f0695279cf97cd1e9e6f9c76bcf400000000000000018000000000000000_u256,
         0x3fffffffffffffffe00000000000000008e900475c7107db7202d4fc242c4_u256},
    };
    for (const auto& c : cases) {
        const Mpz ma(c.a), mb(c.b);
        Mpz q, r;
        // GMP gives the exact quotient and remainder in one call.
        mpz_tdiv_qr(q.get(), r.get(), ma.get(), mb.get());
        const auto got = udivrem(c.a, c.b);
        EXPECT_EQ(got.quot, q.toUint256()) << hex(c.a) << " / " << hex(c.b);
        EXPECT_EQ(got.rem, r.toUint256()) << hex(c.a) << " % " << hex(c.b);
        // The same shapes as the low half of a 512-bit product.
        Mpz p;
        mpz_mul(p.get(), ma.get(), ma.get());
        // mpz_mod gives a nonnegative remainder below b, the same range that mulmod returns.
        mpz_mod(p.get(), p.get(), mb.get());
        EXPECT_EQ(mulmod(c.a, c.a, c.b), p.toUint256()) << hex(c.a) << " " << hex(c.b);
    }
}

TEST(Uint256Gmp, PowerOfTwoDivisors) {
    // Division by 2^k takes a shift; every k, with dividends above and below the divisor.
    Gen g(11);
    // k runs over every bit position, so the divisor ranges from 1 to 2^255.
    for (unsigned k = 0; k < 256; ++k) {
        const uint256 b = uint256{1} << k;
        // The dividends are a random value, all ones, b - 1 (quotient 0, remainder b - 1) and b
        // itself (quotient 1, remainder 0); for k = 0, b - 1 is zero.
        for (const uint256& a : {g.operand(), ~uint256{}, b - uint256{1}, b}) {
            const Mpz ma(a), mb(b);
            Mpz q, r;
            mpz_tdiv_qr(q.get(), r.get(), ma.get(), mb.get());
            const auto got = udivrem(a, b);
            EXPECT_EQ(got.quot, q.toUint256()) << hex(a) << " / 2^" << k;
            EXPECT_EQ(got.rem, r.toUint256()) << hex(a) << " % 2^" << k;
        }
    }
}

TEST(Uint256Gmp, ModularArithmetic) {
    Gen g(10);
    int failures = 0;
    for (int i = 0; i < kRounds && failures < 5; ++i) {
        uint256 a = g.operand(), b = g.operand();
        // Moduli: random sizes, plus values right at the operands to hit the reduced paths,
        // and operands below the modulus (field arithmetic, whose products skip a digit).
        uint256 m = g.operand();
        // Every tenth round the modulus equals a, so a reduces to zero.
        if (i % 10 == 0)
            m = a;
        // In rounds ending in 5, both operands are first reduced below a nonzero modulus.
        if (i % 10 == 5 && !m.isZero()) {
            a = a % m;
            b = b % m;
        }
        const Mpz ma(a), mb(b), mm(m);
        Mpz sum, prod;
        // With a zero modulus the references stay zero, which is the expected addmod and mulmod
        // result.
        if (!m.isZero()) {
            mpz_add(sum.get(), ma.get(), mb.get());
            mpz_mod(sum.get(), sum.get(), mm.get());
            mpz_mul(prod.get(), ma.get(), mb.get());
            mpz_mod(prod.get(), prod.get(), mm.get());
        }
        const uint256 gotSum = addmod(a, b, m), gotProd = mulmod(a, b, m);
        if (gotSum != sum.toUint256() || gotProd != prod.toUint256()) {
            ++failures;
            ADD_FAILURE() << "a=" << hex(a) << " b=" << hex(b) << " m=" << hex(m)
                          << " addmod=" << hex(gotSum) << " want " << hex(sum.toUint256())
                          << " mulmod=" << hex(gotProd) << " want " << hex(prod.toUint256());
        }
    }
}

TEST(Uint256Gmp, MulmodByOneModulusAgainAndAgain) {
    // A modulus used over and over (field arithmetic) reduces by its precomputed reciprocal
    // once it has come twice in a row. Moduli of every width that takes that path and around
    // it, products from zero up to (m - 1)^2 and above m^2 (operands not reduced), and runs
    // interleaving two moduli.
    Gen g(12);
    const uint256 one{1};
    const uint256 bn254 = 0x30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47_u256;
    // A fixed named modulus, plus powers of two and their neighbours around the 192-, 224-, 254-
    // and 256-bit widths.
    std::vector<uint256> moduli = {bn254,
                                   (one << 192) + one,
                                   (one << 193) - one,
                                   (one << 254) - one,
                                   (one << 253) + one,
                                   (one << 255) - one,
                                   ~uint256{},
                                   one << 200,
                                   (one << 224) - one,
                                   (one << 223) + one};
    for (int i = 0; i < 24; ++i)
        moduli.push_back((g.operand() | (one << 192)) >> static_cast<unsigned>(g.word() % 64));
    int failures = 0;
    const auto check = [&](const uint256& a, const uint256& b, const uint256& m) {
        const Mpz ma(a), mb(b), mm(m);
        Mpz want;
        mpz_mul(want.get(), ma.get(), mb.get());
        mpz_mod(want.get(), want.get(), mm.get());
        // Counting continues after five failures, but only the first five are reported.
        if (const uint256 got = mulmod(a, b, m); got != want.toUint256() && failures++ < 5)
            ADD_FAILURE() << "a=" << hex(a) << " b=" << hex(b) << " m=" << hex(m)
                          << " mulmod=" << hex(got) << " want " << hex(want.toUint256());
    };
    for (std::size_t k = 0; k < moduli.size(); ++k) {
        const uint256& m = moduli[k];
        // The next modulus in the list, wrapping to the first; it is used to interrupt runs of a
        // single modulus.
        const uint256& other = moduli[(k + 1) % moduli.size()];
        const uint256 top = m - one;
        // (m - 1)^2 is the largest reduced product, and m * m reduces to zero. The all-ones
        // operands and m + 1 are not reduced at all.
        for (const auto& [a, b] : std::initializer_list<std::pair<uint256, uint256>>{
                 {top, top}, {top, one}, {uint256{}, top}, {m, m}, {~uint256{}, ~uint256{}},
                 {m + one, top}})
            check(a, b, m);
        for (int i = 0; i < 400; ++i) {
            uint256 a = g.operand(), b = g.operand();
            // Three rounds in four reduce the operands below m; every fourth keeps them raw, so
            // products can exceed m^2.
            if (i % 4 != 3) {
                a = a % m;
                b = b % m;
            }
            check(a, b, m);
            // Every fiftieth round repeats the pair under the other modulus, and the next round
            // returns to m.
            if (i % 50 == 49)
                check(a, b, other);
        }
    }
}

TEST(Uint256Gmp, ShiftsBytesAndSigns) {
    const auto shiftCount = [](const uint256& s) {
        // Counts of 1000 or more, or wider than 64 bits, are clamped to 1000. Any count of 256 or
        // more already shifts every bit out of a 256-bit result, so clamping changes no expected
        // value.
        return s.fitsUint64() && s.w[0] < 1000 ? static_cast<mp_bitcnt_t>(s.w[0]) : 1000;
    };
    checkBinary(
        "shl", [](auto& a, auto& s) { return a << s; },
        [&](Mpz& o, const Mpz& a, const Mpz&, auto&, const uint256& s) {
            // The product is exact here; checkBinary wraps it to 256 bits.
            mpz_mul_2exp(o.get(), a.get(), shiftCount(s));
        },
        11, true);
    checkBinary(
        "shr", [](auto& a, auto& s) { return a >> s; },
        [&](Mpz& o, const Mpz& a, const Mpz&, auto&, const uint256& s) {
            mpz_fdiv_q_2exp(o.get(), a.get(), shiftCount(s));
        },
        12, true);
    checkBinary(
        "sar", [](auto& a, auto& s) { return sar(a, s); },
        [&](Mpz& o, const Mpz&, const Mpz&, const uint256& a, const uint256& s) {
            const Mpz sa = Mpz::signedOf(a);
            mpz_fdiv_q_2exp(o.get(), sa.get(), shiftCount(s));  // floor: rounds toward -inf
        },
        13, true);
    // Shifts by the low word used as a plain integer: left by s.w[0], then right by half of it.
    checkBinary(
        "shift by built-in", [](auto& a, auto& s) { return a << s.w[0] >> (s.w[0] / 2); },
        [&](Mpz& o, const Mpz& a, const Mpz&, auto&, const uint256& s) {
            mpz_mul_2exp(o.get(), a.get(), s.w[0] < 1000 ? s.w[0] : 1000);
            // The left-shifted value is cut to 256 bits before the right shift, because the
            // uint256 shift drops the high bits first.
            mpz_fdiv_r_2exp(o.get(), o.get(), 256);
            mpz_fdiv_q_2exp(o.get(), o.get(), s.w[0] / 2 < 1000 ? s.w[0] / 2 : 1000);
        },
        14, true);

    // BYTE: index 0 is the most significant byte; SIGNEXTEND: sign of byte b spreads upward.
    Gen g(15);
    for (int i = 0; i < kRounds; ++i) {
        const uint256 x = g.operand();
        // Byte indices fall mostly in 0..33, sometimes in 34..41, and now and then take a
        // full-width value.
        const uint256 idx = g.smallOrHuge(34);
        const Mpz mx(x);
        const auto k = shiftCount(idx);
        std::uint64_t wantByte = 0;
        // Byte k counts from the most significant end, so it sits 8 * (31 - k) bits up; k = 31 is
        // the lowest byte, and k of 32 or more gives zero.
        if (k < 32) {
            Mpz t;
            mpz_fdiv_q_2exp(t.get(), mx.get(), 8 * (31 - k));
            wantByte = mpz_get_ui(t.get()) & 0xff;
        }
        ASSERT_EQ(byteAt(idx, x), uint256{wantByte}) << hex(idx) << " " << hex(x);

        Mpz ext;
        // For k below 31, the reference keeps the low 8 * (k + 1) bits and subtracts 2^bits when
        // the top kept bit is set. For example, k = 0 and x = 0xff give 255 - 256 = -1, which
        // wraps to kMax. Larger k leaves x unchanged.
        if (k < 31) {
            const mp_bitcnt_t bits = 8 * (k + 1);
            mpz_fdiv_r_2exp(ext.get(), mx.get(), bits);
            if (mpz_tstbit(mx.get(), bits - 1)) {
                Mpz top;
                mpz_setbit(top.get(), bits);
                mpz_sub(ext.get(), ext.get(), top.get());
            }
        } else {
            mpz_set(ext.get(), mx.get());
        }
        ASSERT_EQ(signextend(idx, x), ext.toUint256()) << hex(idx) << " " << hex(x);
    }

    // Checks random pairs for unsigned and signed order, bit length and the overflow flags.
    for (int i = 0; i < kRounds; ++i) {
        const uint256 a = g.operand(), b = g.operand();
        const Mpz ma(a), mb(b);
        const Mpz sa = Mpz::signedOf(a), sb = Mpz::signedOf(b);
        ASSERT_EQ(a < b, mpz_cmp(ma.get(), mb.get()) < 0);
        ASSERT_EQ(a == b, mpz_cmp(ma.get(), mb.get()) == 0);
        ASSERT_EQ(slt(a, b), mpz_cmp(sa.get(), sb.get()) < 0);
        ASSERT_EQ(sgt(a, b), mpz_cmp(sa.get(), sb.get()) > 0);
        // GMP reports one digit for zero, so zero is given bit length 0 separately.
        ASSERT_EQ(a.bitLength(), mpz_sgn(ma.get()) == 0 ? 0u : mpz_sizeinbase(ma.get(), 2));
        // The byte count rounds the bit length up to whole bytes, so 9 bits need 2 bytes.
        ASSERT_EQ(a.countSignificantBytes(), (a.bitLength() + 7) / 8);

        Mpz s, d, p;
        mpz_add(s.get(), ma.get(), mb.get());
        mpz_sub(d.get(), ma.get(), mb.get());
        mpz_mul(p.get(), ma.get(), mb.get());
        const auto [sv, so] = addOverflow(a, b);
        const auto [dv, du] = subUnderflow(a, b);
        const auto [pv, po] = mulOverflow(a, b);
        // Overflow holds when the exact sum or product left [0, 2^256), and underflow holds when
        // the exact difference is negative.
        ASSERT_EQ(so, !s.fits256());
        ASSERT_EQ(du, mpz_sgn(d.get()) < 0);
        ASSERT_EQ(po, !p.fits256()) << hex(a) << " * " << hex(b);
        ASSERT_EQ(sv, s.toUint256());
        ASSERT_EQ(dv, d.toUint256());
        ASSERT_EQ(pv, p.toUint256());
    }
}

TEST(Uint256Gmp, TextRoundTrip) {
    Gen g(16);
    for (int i = 0; i < kRounds; ++i) {
        const uint256 a = g.operand();
        const Mpz ma(a);
        // 100 characters hold 78 decimal digits, or a 0x prefix and 64 hex digits, plus the
        // terminator.
        char dec[100], hx[100];
        gmp_snprintf(dec, sizeof dec, "%Zd", ma.get());
        // GMP prints lowercase hex without leading zeros, the same format toHexQuantity uses.
        gmp_snprintf(hx, sizeof hx, "0x%Zx", ma.get());
        ASSERT_EQ(toDecimal(a), dec);
        ASSERT_EQ(toHexQuantity(a), hx);
        ASSERT_EQ(parseUint256(dec).value(), a);
        ASSERT_EQ(parseUint256(hx).value(), a);
        std::array<std::uint8_t, 32> be{};
        std::size_t count = 0;
        // mpz_export writes the count significant bytes big-endian at the front of the array, and
        // for zero it writes none.
        mpz_export(be.data(), &count, 1, 1, 1, 0, ma.get());
        // Rotating moves those bytes to the end so that the leading positions hold zero padding,
        // the layout toBytes32 produces.
        std::rotate(be.begin(), be.begin() + static_cast<std::ptrdiff_t>(count), be.end());
        ASSERT_EQ(a.toBytes32(), be);
        ASSERT_EQ(uint256::fromBigEndian(be.data(), 32), a);
        ASSERT_EQ(uint256::fromBigEndian(a.toMinimalBigEndian()), a);
        // The minimal encoding is exactly as long as countSignificantBytes says.
        ASSERT_EQ(a.toMinimalBigEndian().size(), a.countSignificantBytes());
    }
}

}  // namespace
}  // namespace orvex
