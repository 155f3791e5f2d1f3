/*
 * Checks the BN254 field code against plain definitions. GMP parses p and the group order r, and
 * the test exports p and (p^12 - 1) / r as 64-bit limbs. A simple square-and-multiply routine
 * raises Fp12 elements to those exponents, giving reference values for the Frobenius map and the
 * final exponentiation. Fixed seeds make every run draw the same values.
 */
#include "orvex/crypto/bn254_field.hpp"

#include <gmp.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace orvex::crypto::bn254::detail {
namespace {

constexpr const char* kModulusDec =
    "21888242871839275222246405745257275088696311157297823662689037894645226208583";
constexpr const char* kOrderDec =
    "21888242871839275222246405745257275088548364400416034343698204186575808495617";

Fp randomFp(std::mt19937_64& rng) {
    return fromU64(rng());
}

Fp12 randomFp12(std::mt19937_64& rng) {
    Fp12 a;
    for (Fp6* c : {&a.c0, &a.c1})
        for (Fp2* e : {&c->c0, &c->c1, &c->c2})
            *e = {mul(randomFp(rng), fromU64(rng())), randomFp(rng)};
    return a;
}

/// Little-endian 64-bit limbs of a GMP integer.
std::vector<u64> limbs(const mpz_t z) {
    // mpz_export stores the real limb count, which is zero when z is zero, so the resize trims the
    // one-limb allocation.
    std::vector<u64> out((mpz_sizeinbase(z, 2) + 63) / 64);
    std::size_t count = 0;
    mpz_export(out.data(), &count, -1, sizeof(u64), 0, 0, z);
    out.resize(count);
    return out;
}

Fp12 powSlow(const Fp12& a, const std::vector<u64>& e) {
    Fp12 r = kFp12One;
    // Uses generic sqr and mul with no cyclotomic shortcut, so it can serve as the reference;
    // leading zero bits only square the one.
    for (std::size_t i = e.size(); i-- > 0;)
        for (int b = 63; b >= 0; --b) {
            r = sqr(r);
            if ((e[i] >> b) & 1)
                r = mul(r, a);
        }
    return r;
}

TEST(Bn254Field, FpMontgomeryAndInverse) {
    std::mt19937_64 rng(1);
    for (int i = 0; i < 2000; ++i) {
        // The shift keeps the top limb below 2^61, which is under p's top limb.
        Fp a{{rng(), rng(), rng(), rng() >> 3}};
        if (geqP(a.v))
            continue;
        std::uint8_t bytes[32];
        fpToBytes(a, bytes);
        Fp back;
        ASSERT_TRUE(fpFromBytes(bytes, back));
        EXPECT_TRUE(back == a);
        if (!isZero(a)) {
            // a is read as a Montgomery value, so the product is kOne, which is R mod p, and not
            // raw 1.
            EXPECT_TRUE(mul(a, inv(a)) == kOne);
        }
    }
    EXPECT_TRUE(isZero(inv(Fp{})));
    EXPECT_TRUE(mul(fromU64(6), fromU64(7)) == fromU64(42));
    EXPECT_TRUE(add(neg(fromU64(5)), fromU64(5)) == Fp{});
    std::uint8_t p[32];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j)
            p[(3 - i) * 8 + j] = static_cast<std::uint8_t>(kP[i] >> (56 - 8 * j));
    Fp ignored;
    EXPECT_FALSE(fpFromBytes(p, ignored));  // p itself is not a field element
}

// The tower's shortcuts (Karatsuba, sparse line products, Frobenius constants, cyclotomic
// squaring, the final exponentiation's addition chain) against their plain definitions.
TEST(Bn254Field, TowerShortcutsMatchDefinitions) {
    std::mt19937_64 rng(2);
    mpz_t p, r, e;
    mpz_init_set_str(p, kModulusDec, 10);
    mpz_init_set_str(r, kOrderDec, 10);
    mpz_init(e);
    const std::vector<u64> pLimbs = limbs(p);
    // (p^12 - 1) / r
    mpz_pow_ui(e, p, 12);
    mpz_sub_ui(e, e, 1);
    mpz_divexact(e, e, r);
    const std::vector<u64> finalExp = limbs(e);
    for (int iter = 0; iter < 3; ++iter) {
        const Fp12 a = randomFp12(rng), b = randomFp12(rng);
        EXPECT_TRUE(mul(a, inv(a)) == kFp12One);
        EXPECT_TRUE(sqr(a) == mul(a, a));
        EXPECT_TRUE(frobenius(a) == powSlow(a, pLimbs));
        // b.c1.c1 sits at v·w, which is w^3, matching mulByLine's l3.
        const Fp12 line{{b.c0.c0, {}, {}}, {b.c1.c0, b.c1.c1, {}}};
        EXPECT_TRUE(mulByLine(a, b.c0.c0, b.c1.c0, b.c1.c1) == mul(a, line));
        // The easy part of the final exponentiation lands in the cyclotomic subgroup.
        Fp12 c = mul(conj(a), inv(a));
        c = mul(frobenius(frobenius(c)), c);
        // cyclotomicSqr agrees with sqr only inside the cyclotomic subgroup, so c is tested and a
        // is not.
        EXPECT_TRUE(cyclotomicSqr(c) == sqr(c));
        EXPECT_TRUE(finalExponentiation(a) == powSlow(a, finalExp));
    }
    mpz_clears(p, r, e, nullptr);
}

}  // namespace
}  // namespace orvex::crypto::bn254::detail
