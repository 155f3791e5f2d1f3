#include "orvex/crypto/keccak.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace orvex::crypto {
namespace {

constexpr std::size_t kRate = Keccak256::kRate;

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

inline std::uint64_t rotl(std::uint64_t v, int n) {
    return std::rotl(v, n);
}

/// Lanes are little-endian in the byte stream; unaligned input is read through memcpy.
inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        v = std::byteswap(v);
    return v;
}

inline void store64(std::uint8_t* p, std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::big)
        v = std::byteswap(v);
    std::memcpy(p, &v, 8);
}

/// XORs `blocks` consecutive rate-sized blocks starting at `block` into the state, running
/// Keccak-f[1600] after each. The state stays in locals across blocks, so a long input touches
/// `st` only at the start and the end. Lane aXY is lane x + 5*y of the state.
[[gnu::always_inline]] inline void absorbBlocksImpl(std::uint64_t* st, const std::uint8_t* block,
                                                   std::size_t blocks) {
    std::uint64_t a00 = st[0];
    std::uint64_t a10 = st[1];
    std::uint64_t a20 = st[2];
    std::uint64_t a30 = st[3];
    std::uint64_t a40 = st[4];
    std::uint64_t a01 = st[5];
    std::uint64_t a11 = st[6];
    std::uint64_t a21 = st[7];
    std::uint64_t a31 = st[8];
    std::uint64_t a41 = st[9];
    std::uint64_t a02 = st[10];
    std::uint64_t a12 = st[11];
    std::uint64_t a22 = st[12];
    std::uint64_t a32 = st[13];
    std::uint64_t a42 = st[14];
    std::uint64_t a03 = st[15];
    std::uint64_t a13 = st[16];
    std::uint64_t a23 = st[17];
    std::uint64_t a33 = st[18];
    std::uint64_t a43 = st[19];
    std::uint64_t a04 = st[20];
    std::uint64_t a14 = st[21];
    std::uint64_t a24 = st[22];
    std::uint64_t a34 = st[23];
    std::uint64_t a44 = st[24];
    std::uint64_t e00, e10, e20, e30, e40;
    std::uint64_t e01, e11, e21, e31, e41;
    std::uint64_t e02, e12, e22, e32, e42;
    std::uint64_t e03, e13, e23, e33, e43;
    std::uint64_t e04, e14, e24, e34, e44;
    for (; blocks != 0; --blocks, block += kRate) {
        a00 ^= load64(block + 0);
        a10 ^= load64(block + 8);
        a20 ^= load64(block + 16);
        a30 ^= load64(block + 24);
        a40 ^= load64(block + 32);
        a01 ^= load64(block + 40);
        a11 ^= load64(block + 48);
        a21 ^= load64(block + 56);
        a31 ^= load64(block + 64);
        a41 ^= load64(block + 72);
        a02 ^= load64(block + 80);
        a12 ^= load64(block + 88);
        a22 ^= load64(block + 96);
        a32 ^= load64(block + 104);
        a42 ^= load64(block + 112);
        a03 ^= load64(block + 120);
        a13 ^= load64(block + 128);
        for (int round = 0; round < 24; ++round) {
            const std::uint64_t c0 = a00 ^ a01 ^ a02 ^ a03 ^ a04;
            const std::uint64_t c1 = a10 ^ a11 ^ a12 ^ a13 ^ a14;
            const std::uint64_t c2 = a20 ^ a21 ^ a22 ^ a23 ^ a24;
            const std::uint64_t c3 = a30 ^ a31 ^ a32 ^ a33 ^ a34;
            const std::uint64_t c4 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
            const std::uint64_t d0 = c4 ^ rotl(c1, 1);
            const std::uint64_t d1 = c0 ^ rotl(c2, 1);
            const std::uint64_t d2 = c1 ^ rotl(c3, 1);
            const std::uint64_t d3 = c2 ^ rotl(c4, 1);
            const std::uint64_t d4 = c3 ^ rotl(c0, 1);
            {
                const std::uint64_t b0 = a00 ^ d0;
                const std::uint64_t b1 = rotl(a11 ^ d1, 44);
                const std::uint64_t b2 = rotl(a22 ^ d2, 43);
                const std::uint64_t b3 = rotl(a33 ^ d3, 21);
                const std::uint64_t b4 = rotl(a44 ^ d4, 14);
                e00 = b0 ^ (~b1 & b2) ^ kRoundConstants[round];
                e10 = b1 ^ (~b2 & b3);
                e20 = b2 ^ (~b3 & b4);
                e30 = b3 ^ (~b4 & b0);
                e40 = b4 ^ (~b0 & b1);
            }
            {
                const std::uint64_t b0 = rotl(a30 ^ d3, 28);
                const std::uint64_t b1 = rotl(a41 ^ d4, 20);
                const std::uint64_t b2 = rotl(a02 ^ d0, 3);
                const std::uint64_t b3 = rotl(a13 ^ d1, 45);
                const std::uint64_t b4 = rotl(a24 ^ d2, 61);
                e01 = b0 ^ (~b1 & b2);
                e11 = b1 ^ (~b2 & b3);
                e21 = b2 ^ (~b3 & b4);
                e31 = b3 ^ (~b4 & b0);
                e41 = b4 ^ (~b0 & b1);
            }
            {
                const std::uint64_t b0 = rotl(a10 ^ d1, 1);
                const std::uint64_t b1 = rotl(a21 ^ d2, 6);
                const std::uint64_t b2 = rotl(a32 ^ d3, 25);
                const std::uint64_t b3 = rotl(a43 ^ d4, 8);
                const std::uint64_t b4 = rotl(a04 ^ d0, 18);
                e02 = b0 ^ (~b1 & b2);
                e12 = b1 ^ (~b2 & b3);
                e22 = b2 ^ (~b3 & b4);
                e32 = b3 ^ (~b4 & b0);
                e42 = b4 ^ (~b0 & b1);
            }
            {
                const std::uint64_t b0 = rotl(a40 ^ d4, 27);
                const std::uint64_t b1 = rotl(a01 ^ d0, 36);
                const std::uint64_t b2 = rotl(a12 ^ d1, 10);
                const std::uint64_t b3 = rotl(a23 ^ d2, 15);
                const std::uint64_t b4 = rotl(a34 ^ d3, 56);
                e03 = b0 ^ (~b1 & b2);
                e13 = b1 ^ (~b2 & b3);
                e23 = b2 ^ (~b3 & b4);
                e33 = b3 ^ (~b4 & b0);
                e43 = b4 ^ (~b0 & b1);
            }
            {
                const std::uint64_t b0 = rotl(a20 ^ d2, 62);
                const std::uint64_t b1 = rotl(a31 ^ d3, 55);
                const std::uint64_t b2 = rotl(a42 ^ d4, 39);
                const std::uint64_t b3 = rotl(a03 ^ d0, 41);
                const std::uint64_t b4 = rotl(a14 ^ d1, 2);
                e04 = b0 ^ (~b1 & b2);
                e14 = b1 ^ (~b2 & b3);
                e24 = b2 ^ (~b3 & b4);
                e34 = b3 ^ (~b4 & b0);
                e44 = b4 ^ (~b0 & b1);
            }
            a00 = e00; a10 = e10; a20 = e20; a30 = e30; a40 = e40;
            a01 = e01; a11 = e11; a21 = e21; a31 = e31; a41 = e41;
            a02 = e02; a12 = e12; a22 = e22; a32 = e32; a42 = e42;
            a03 = e03; a13 = e13; a23 = e23; a33 = e33; a43 = e43;
            a04 = e04; a14 = e14; a24 = e24; a34 = e34; a44 = e44;

        }
    }
    st[0] = a00;
    st[1] = a10;
    st[2] = a20;
    st[3] = a30;
    st[4] = a40;
    st[5] = a01;
    st[6] = a11;
    st[7] = a21;
    st[8] = a31;
    st[9] = a41;
    st[10] = a02;
    st[11] = a12;
    st[12] = a22;
    st[13] = a32;
    st[14] = a42;
    st[15] = a03;
    st[16] = a13;
    st[17] = a23;
    st[18] = a33;
    st[19] = a43;
    st[20] = a04;
    st[21] = a14;
    st[22] = a24;
    st[23] = a34;
    st[24] = a44;
}

void absorbBlocksGeneric(std::uint64_t* st, const std::uint8_t* block, std::size_t blocks) {
    absorbBlocksImpl(st, block, blocks);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same code with ANDN (chi in one instruction) and RORX (rotations that keep their source).
[[gnu::target("bmi,bmi2")]] void absorbBlocksBmi(std::uint64_t* st, const std::uint8_t* block,
                                                 std::size_t blocks) {
    absorbBlocksImpl(st, block, blocks);
}

using AbsorbFn = void (*)(std::uint64_t*, const std::uint8_t*, std::size_t);
AbsorbFn pickAbsorb() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2"))
        return absorbBlocksBmi;
    return absorbBlocksGeneric;
}
// Chosen on first use rather than during static initialisation, so hashing from another
// file's static initialiser is safe.
void absorbBlocks(std::uint64_t* st, const std::uint8_t* block, std::size_t blocks) {
    static const AbsorbFn fn = pickAbsorb();
    fn(st, block, blocks);
}
#else
void absorbBlocks(std::uint64_t* st, const std::uint8_t* block, std::size_t blocks) {
    absorbBlocksGeneric(st, block, blocks);
}
#endif

/// The final block: the last `len` (< kRate) bytes at `tail` with Ethereum's padding.
void padLastBlock(const std::uint8_t* tail, std::size_t len, std::uint8_t last[kRate]) {
    if (len != 0)
        std::memcpy(last, tail, len);
    std::memset(last + len, 0, kRate - len);
    last[len] ^= 0x01;
    last[kRate - 1] ^= 0x80;
}

/// Absorbs the final partial block (`len` < kRate bytes) with Ethereum's padding and squeezes
/// the 32-byte digest.
void finish(std::uint64_t* st, const std::uint8_t* tail, std::size_t len, std::uint8_t out[32]) {
    std::uint8_t last[kRate];
    padLastBlock(tail, len, last);
    absorbBlocks(st, last, 1);
    for (int i = 0; i < 4; ++i)
        store64(out + 8 * i, st[i]);
}

#if defined(__x86_64__) && defined(__GNUC__)
/// Rotation of each word, indexed x + 5y.
constexpr int kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                          25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

/// W states side by side, word-major: word i of message j is st[i][j], so that a vector kernel
/// loads word i of all W messages as one register.
template <std::size_t W>
using Lanes = std::uint64_t[25][W];

/// Up to W messages at once through `permute`. Each is absorbed block by block with its own
/// padding; a lane whose message has ended goes on permuting unused state, its digest already
/// taken.
template <std::size_t W, void (*permute)(Lanes<W>&)>
void hashLanes(const KeccakJob* jobs, std::size_t count) {
    alignas(64) Lanes<W> st{};
    std::size_t blocks[W] = {};
    std::size_t most = 0;
    for (std::size_t l = 0; l < count; ++l) {
        blocks[l] = jobs[l].len / kRate + 1;  // the padding always starts a block or ends one
        most = std::max(most, blocks[l]);
    }
    for (std::size_t b = 0; b < most; ++b) {
        for (std::size_t l = 0; l < count; ++l) {
            if (b >= blocks[l])
                continue;
            const std::uint8_t* p = jobs[l].data + b * kRate;
            std::uint8_t last[kRate];
            if (b + 1 == blocks[l]) {
                padLastBlock(p, jobs[l].len - b * kRate, last);
                p = last;
            }
            for (std::size_t w = 0; w < 17; ++w)
                st[w][l] ^= load64(p + 8 * w);
        }
        permute(st);
        for (std::size_t l = 0; l < count; ++l) {
            if (blocks[l] == b + 1) {
                for (std::size_t w = 0; w < 4; ++w)
                    store64(jobs[l].out + 8 * w, st[w][l]);
            }
        }
    }
}

// Eight states side by side: lane word i of message j is element j of register i, so each
// step of the permutation is one instruction for all eight.
// GCC 12's rotate intrinsics pass _mm512_undefined_epi32() as the unused merge source, which
// -Wmaybe-uninitialized (or -Wuninitialized) reports wherever they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
namespace x8 {

using V = __m512i;

/// One round from `a` into `e`. Word (X, Y) of the result comes, through pi, from word
/// (X + 3Y mod 5, X), rotated by rho after theta.
[[gnu::target("avx512f"), gnu::always_inline]] inline void round(const V* a, V* e,
                                                                 std::uint64_t rc) {
    V c[5];
    V d[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x)
        c[x] = _mm512_ternarylogic_epi64(
            _mm512_ternarylogic_epi64(a[x], a[x + 5], a[x + 10], 0x96), a[x + 15], a[x + 20],
            0x96);
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x)
        d[x] = _mm512_xor_si512(c[(x + 4) % 5], _mm512_rol_epi64(c[(x + 1) % 5], 1));
#pragma GCC unroll 5
    for (int y = 0; y < 5; ++y) {
        V b[5];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) {
            const int from = (x + 3 * y) % 5 + 5 * x;
            b[x] = _mm512_rolv_epi64(_mm512_xor_si512(a[from], d[(x + 3 * y) % 5]),
                                     _mm512_set1_epi64(kRho[from]));
        }
        // chi: b0 ^ (~b1 & b2), truth table 0xd2.
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x)
            e[x + 5 * y] = _mm512_ternarylogic_epi64(b[x], b[(x + 1) % 5], b[(x + 2) % 5], 0xd2);
    }
    e[0] = _mm512_xor_si512(e[0], _mm512_set1_epi64(static_cast<long long>(rc)));
}

[[gnu::target("avx512f")]] void permute(V* a) {
    V e[25];
    for (int r = 0; r < 24; r += 2) {
        round(a, e, kRoundConstants[r]);
        round(e, a, kRoundConstants[r + 1]);
    }
}

/// Loads the eight lanes, permutes them, stores them back.
[[gnu::target("avx512f")]] void permuteLanes(Lanes<8>& st) {
    V a[25];
    for (int i = 0; i < 25; ++i)
        a[i] = _mm512_load_si512(st[i]);
    permute(a);
    for (int i = 0; i < 25; ++i)
        _mm512_store_si512(st[i], a[i]);
}

}  // namespace x8
#pragma GCC diagnostic pop

// Four states side by side in AVX2 registers, written with GCC's vector operators: rotations
// are two shifts and an or, chi an and-not and a xor.
namespace x4 {

using V = std::uint64_t __attribute__((vector_size(32)));

template <int N>
[[gnu::target("avx2"), gnu::always_inline]] inline V rol(V v) {
    if constexpr (N == 0)
        return v;
    else
        return (v << N) | (v >> (64 - N));
}

/// Row Y of a round's result, from words (X + 3Y mod 5, X) rotated by rho after theta (`d`).
template <int Y, int... X>
[[gnu::target("avx2"), gnu::always_inline]] inline void row(const V* a, const V* d, V* e) {
    const V b[5] = {
        rol<kRho[(X + 3 * Y) % 5 + 5 * X]>(a[(X + 3 * Y) % 5 + 5 * X] ^ d[(X + 3 * Y) % 5])...};
    ((e[X + 5 * Y] = b[X] ^ (~b[(X + 1) % 5] & b[(X + 2) % 5])), ...);
}

/// One round from `a` into `e`, as the eight-lane one.
template <int... X>
[[gnu::target("avx2"), gnu::always_inline]] inline void round(const V* a, V* e,
                                                              std::uint64_t rc) {
    const V c[5] = {a[X] ^ a[X + 5] ^ a[X + 10] ^ a[X + 15] ^ a[X + 20]...};
    const V d[5] = {c[(X + 4) % 5] ^ rol<1>(c[(X + 1) % 5])...};
    (row<X, X...>(a, d, e), ...);
    e[0] ^= V{rc, rc, rc, rc};
}

[[gnu::target("avx2")]] void permuteLanes(Lanes<4>& st) {
    V a[25];
    V e[25];
    std::memcpy(a, st, sizeof a);
    for (int r = 0; r < 24; r += 2) {
        round<0, 1, 2, 3, 4>(a, e, kRoundConstants[r]);
        round<0, 1, 2, 3, 4>(e, a, kRoundConstants[r + 1]);
    }
    std::memcpy(st, a, sizeof a);
}

}  // namespace x4

/// The widest kernel this processor runs, and the fewest messages for which it beats hashing
/// them one by one.
struct WideKernel {
    void (*hash)(const KeccakJob*, std::size_t) = nullptr;
    std::size_t lanes = 1;
    std::size_t least = SIZE_MAX;
};

WideKernel pickWide() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        return {hashLanes<8, x8::permuteLanes>, 8, 4};
    if (__builtin_cpu_supports("avx2"))
        return {hashLanes<4, x4::permuteLanes>, 4, 2};
    return {};
}
#endif

}  // namespace

void keccak256(const std::uint8_t* data, std::size_t len, std::uint8_t out[32]) {
    std::uint64_t st[25]{};
    const std::size_t full = len / kRate;
    if (full != 0)
        absorbBlocks(st, data, full);
    const std::size_t rest = len - full * kRate;
    finish(st, rest != 0 ? data + full * kRate : nullptr, rest, out);
}

void keccak256Batch(std::span<const KeccakJob> jobs) {
    std::size_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    static const WideKernel wide = pickWide();
    for (; jobs.size() - i >= wide.least; i += std::min(wide.lanes, jobs.size() - i))
        wide.hash(jobs.data() + i, std::min(wide.lanes, jobs.size() - i));
#endif
    for (; i < jobs.size(); ++i)
        keccak256(jobs[i].data, jobs[i].len, jobs[i].out);
}

Hash keccak256(BytesView data) {
    Hash h;
    keccak256(data.data(), data.size(), h.data());
    return h;
}

// A constant rather than computed, so it is ready before any static initialiser runs.
constexpr Hash kEmptyKeccak = [] {
    constexpr std::uint8_t k[32] = {
        0xc5, 0xd2, 0x46, 0x01, 0x86, 0xf7, 0x23, 0x3c, 0x92, 0x7e, 0x7d,
        0xb2, 0xdc, 0xc7, 0x03, 0xc0, 0xe5, 0x00, 0xb6, 0x53, 0xca, 0x82,
        0x27, 0x3b, 0x7b, 0xfa, 0xd8, 0x04, 0x5d, 0x85, 0xa4, 0x70};
    Hash h;
    for (std::size_t i = 0; i < 32; ++i)
        h[i] = k[i];
    return h;
}();

void Keccak256::update(BytesView data) {
    update(data.data(), data.size());
}

void Keccak256::update(const std::uint8_t* data, std::size_t len) {
    if (len == 0)
        return;
    if (buffered_ != 0) {
        const std::size_t take = len < kRate - buffered_ ? len : kRate - buffered_;
        std::memcpy(buffer_ + buffered_, data, take);
        buffered_ += take;
        data += take;
        len -= take;
        if (buffered_ < kRate)
            return;
        absorbBlocks(state_, buffer_, 1);
        buffered_ = 0;
    }
    const std::size_t full = len / kRate;
    if (full != 0) {
        absorbBlocks(state_, data, full);
        data += full * kRate;
        len -= full * kRate;
    }
    if (len != 0) {
        std::memcpy(buffer_, data, len);
        buffered_ = len;
    }
}

Hash Keccak256::finalize() {
    Hash h;
    finish(state_, buffer_, buffered_, h.data());
    reset();
    return h;
}

void Keccak256::reset() {
    std::memset(state_, 0, sizeof(state_));
    buffered_ = 0;
}

}  // namespace orvex::crypto
