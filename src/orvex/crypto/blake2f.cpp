/*
 * Implements the BLAKE2b compression function with a round count taken from the input, and the
 * 213-byte wire format around it. blake2f checks the length and final flag, reads h, m and the
 * counter as little-endian words, and hands them to blake2bCompress, which runs mix over a 16-word
 * working vector using the kIv words and the kSigma message schedule. The result is the new h
 * written back little-endian.
 */
#include "orvex/crypto/blake2f.hpp"

#include <bit>

namespace orvex::crypto {
namespace {

constexpr std::array<std::uint64_t, 8> kIv = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

constexpr std::uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// Adds and XORs with wraparound mod 2^64 and rotates right by 32, 24, 16 and 63; one call updates
// four of the sixteen state words.
inline void mix(std::uint64_t* v, int a, int b, int c, int d, std::uint64_t x, std::uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = std::rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = std::rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = std::rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = std::rotr(v[b] ^ v[c], 63);
}

// Reads from p[7] down to p[0], so p[0] ends as the lowest byte: bytes 01 00 00 00 00 00 00 00
// give 1.
std::uint64_t loadLe64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// The inverse of loadLe64: byte i gets bits 8i to 8i+7.
void storeLe64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

void blake2bCompress(std::array<std::uint64_t, 8>& h,
                     const std::array<std::uint64_t, 16>& m,
                     std::uint64_t t0,
                     std::uint64_t t1,
                     bool lastBlock,
                     std::uint32_t rounds) {
    // The first eight words are the state, the last eight the kIv words; the counter and the final
    // flag are then folded into words 12 to 14.
    std::uint64_t v[16];
    for (int i = 0; i < 8; ++i) {
        v[i] = h[static_cast<std::size_t>(i)];
        v[i + 8] = kIv[static_cast<std::size_t>(i)];
    }
    v[12] ^= t0;
    v[13] ^= t1;
    if (lastBlock)
        v[14] = ~v[14];
    // Row r % 10 picks the message words, so rounds past ten reuse the schedule: round 10 uses row
    // 0, round 11 row 1. With zero rounds v is untouched, and h becomes v[8..15], the kIv words
    // with counter and flag applied. Time grows linearly with rounds, up to 2^32 - 1.
    for (std::uint32_t r = 0; r < rounds; ++r) {
        const std::uint8_t* s = kSigma[r % 10];
        // The first four calls work on columns of the 4x4 state, the next four on its diagonals.
        mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
        mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
        mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
        mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
        mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
        mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
        mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
        mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (std::size_t i = 0; i < 8; ++i)
        h[i] ^= v[i] ^ v[i + 8];
}

// Unlike every other field this one is big-endian; it does not check the length, so the caller
// must supply at least four bytes.
std::uint32_t blake2fRounds(BytesView input) {
    return (std::uint32_t{input[0]} << 24) | (std::uint32_t{input[1]} << 16) |
           (std::uint32_t{input[2]} << 8) | std::uint32_t{input[3]};
}

Result<std::array<std::uint8_t, 64>> blake2f(BytesView input) {
    // The size check comes first, so input[212] and the four-byte read in blake2fRounds stay in
    // range.
    if (input.size() != kBlake2fInputSize)
        return fail("blake2f: input must be 213 bytes");
    const std::uint8_t flag = input[212];
    if (flag > 1)
        return fail("blake2f: final flag must be 0 or 1");
    std::array<std::uint64_t, 8> h;
    std::array<std::uint64_t, 16> m;
    // Layout after the 4 rounds bytes: h at offsets 4 to 67, m at 68 to 195, t0 at 196, t1 at 204,
    // flag at 212; p is at 196 after the two loops.
    const std::uint8_t* p = input.data() + 4;
    for (auto& w : h) {
        w = loadLe64(p);
        p += 8;
    }
    for (auto& w : m) {
        w = loadLe64(p);
        p += 8;
    }
    const std::uint64_t t0 = loadLe64(p);
    const std::uint64_t t1 = loadLe64(p + 8);
    blake2bCompress(h, m, t0, t1, flag == 1, blake2fRounds(input));
    std::array<std::uint8_t, 64> out;
    for (std::size_t i = 0; i < 8; ++i)
        storeLe64(out.data() + 8 * i, h[i]);
    return out;
}

}  // namespace orvex::crypto
