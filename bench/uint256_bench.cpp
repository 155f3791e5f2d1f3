// Speed of the 256-bit arithmetic the interpreter leans on (MUL, DIV, MOD, ADDMOD, MULMOD, EXP).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "orvex/common/uint256.hpp"

namespace {

using orvex::uint256;

constexpr std::size_t kPool = 256;  // power of two: the index wraps with a mask

/// A value of exactly `bits` bits (the top one set), 0 for bits == 0.
uint256 randomOfBits(std::mt19937_64& rng, unsigned bits) {
    if (bits == 0)
        return {};
    uint256 v = uint256::fromWords(rng(), rng(), rng(), rng()) >> (256 - bits);
    return v | (uint256{1} << (bits - 1));
}

std::vector<uint256> pool(unsigned bits, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint256> v(kPool);
    for (auto& x : v)
        x = randomOfBits(rng, bits);
    return v;
}

template <typename Op>
void runBinary(benchmark::State& state, unsigned bitsA, unsigned bitsB, Op op) {
    const auto a = pool(bitsA, 1);
    const auto b = pool(bitsB, 2);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(op(a[i], b[i]));
        i = (i + 1) & (kPool - 1);
    }
}

template <typename Op>
void runTernary(benchmark::State& state, unsigned bitsA, unsigned bitsB, unsigned bitsM, Op op) {
    const auto a = pool(bitsA, 1);
    const auto b = pool(bitsB, 2);
    const auto m = pool(bitsM, 3);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(op(a[i], b[i], m[i]));
        i = (i + 1) & (kPool - 1);
    }
}

void BM_Add(benchmark::State& state) {
    runBinary(state, 256, 256, [](const uint256& a, const uint256& b) { return a + b; });
}
void BM_Mul(benchmark::State& state) {
    runBinary(state, 256, 256, [](const uint256& a, const uint256& b) { return a * b; });
}
/// Dividend of 256 bits by a divisor of range(0) bits.
void BM_Div(benchmark::State& state) {
    runBinary(state, 256, static_cast<unsigned>(state.range(0)),
              [](const uint256& a, const uint256& b) { return a / b; });
}
void BM_Mod(benchmark::State& state) {
    runBinary(state, 256, static_cast<unsigned>(state.range(0)),
              [](const uint256& a, const uint256& b) { return a % b; });
}
/// Both operands within 64 bits: the common case of small stack values.
void BM_DivSmall(benchmark::State& state) {
    runBinary(state, 64, 32, [](const uint256& a, const uint256& b) { return a / b; });
}
void BM_Sdiv(benchmark::State& state) {
    runBinary(state, 256, 128, [](const uint256& a, const uint256& b) { return sdiv(a, b); });
}
/// Full-width operands by a modulus of range(0) bits.
void BM_Mulmod(benchmark::State& state) {
    runTernary(state, 256, 256, static_cast<unsigned>(state.range(0)),
               [](const uint256& a, const uint256& b, const uint256& m) {
                   return mulmod(a, b, m);
               });
}
/// One modulus throughout: field arithmetic modulo a prime.
void BM_MulmodFixed(benchmark::State& state) {
    const uint256 p = uint256::fromWords(0x3c208c16d87cfd47, 0x97816a916871ca8d,
                                         0xb85045b68181585d, 0x30644e72e131a029);
    runBinary(state, 256, 256, [&p](const uint256& a, const uint256& b) {
        return mulmod(a, b, p);
    });
}
/// Field arithmetic as contracts do it: each product feeds the next, modulo the alt_bn128 prime.
/// range(0) 0: operands below the modulus; 1: left partly reduced (below 2p and 4p), so that
/// the product passes 2^508.
void BM_MulmodChain(benchmark::State& state) {
    const uint256 p = uint256::fromWords(0x3c208c16d87cfd47, 0x97816a916871ca8d,
                                         0xb85045b68181585d, 0x30644e72e131a029);
    const bool lazy = state.range(0) != 0;
    auto f = pool(256, 4);
    for (auto& v : f)
        v = v % (lazy ? p + p + p + p : p);
    const uint256 lift = lazy ? p : uint256{};
    uint256 x = f[0] % p;
    std::size_t i = 0;
    for (auto _ : state) {
        x = mulmod(x + lift, f[i], p);
        i = (i + 1) & (kPool - 1);
    }
    benchmark::DoNotOptimize(x);
}
void BM_Addmod(benchmark::State& state) {
    runTernary(state, 256, 256, static_cast<unsigned>(state.range(0)),
               [](const uint256& a, const uint256& b, const uint256& m) {
                   return addmod(a, b, m);
               });
}
/// Operands already below the modulus (the usual field arithmetic shape).
void BM_AddmodReduced(benchmark::State& state) {
    runTernary(state, 254, 254, 256, [](const uint256& a, const uint256& b, const uint256& m) {
        return addmod(a, b, m);
    });
}
/// Full-width base, exponent of range(0) bits.
void BM_Exp(benchmark::State& state) {
    runBinary(state, 256, static_cast<unsigned>(state.range(0)),
              [](const uint256& a, const uint256& e) { return exp(a, e); });
}
void BM_Shl(benchmark::State& state) {
    runBinary(state, 256, 8, [](const uint256& a, const uint256& s) { return a << s; });
}
void BM_Sar(benchmark::State& state) {
    runBinary(state, 256, 8, [](const uint256& a, const uint256& s) { return sar(a, s); });
}
void BM_Lt(benchmark::State& state) {
    runBinary(state, 256, 256, [](const uint256& a, const uint256& b) { return a < b; });
}
void BM_FromBigEndian(benchmark::State& state) {
    const auto a = pool(256, 1);
    std::vector<std::array<std::uint8_t, 32>> bytes;
    for (const auto& x : a)
        bytes.push_back(x.toBytes32());
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(uint256::fromBigEndian(bytes[i].data(), 32));
        i = (i + 1) & (kPool - 1);
    }
}

}  // namespace

BENCHMARK(BM_Add);
BENCHMARK(BM_Mul);
BENCHMARK(BM_Div)->Arg(64)->Arg(128)->Arg(192)->Arg(256);
BENCHMARK(BM_Mod)->Arg(64)->Arg(128)->Arg(192)->Arg(256);
BENCHMARK(BM_DivSmall);
BENCHMARK(BM_Sdiv);
BENCHMARK(BM_Mulmod)->Arg(64)->Arg(128)->Arg(256);
BENCHMARK(BM_MulmodFixed);
BENCHMARK(BM_MulmodChain)->Arg(0)->Arg(1);
BENCHMARK(BM_Addmod)->Arg(64)->Arg(256);
BENCHMARK(BM_AddmodReduced);
BENCHMARK(BM_Exp)->Arg(8)->Arg(64)->Arg(256);
BENCHMARK(BM_Shl);
BENCHMARK(BM_Sar);
BENCHMARK(BM_Lt);
BENCHMARK(BM_FromBigEndian);

BENCHMARK_MAIN();
