#include "orvex/common/bytes.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace orvex {
namespace {

template <std::size_t N>
void compareLikeMemcmp(std::mt19937& rng) {
    // Pairs differing in one byte, at every position (word boundaries and the tail included),
    // and equal pairs: == and <=> must agree with a byte-wise compare.
    for (std::size_t at = 0; at <= N; ++at) {
        FixedBytes<N> a;
        for (auto& b : a.bytes)
            b = static_cast<std::uint8_t>(rng());
        FixedBytes<N> b = a;
        if (at < N)
            b.bytes[at] = static_cast<std::uint8_t>(b.bytes[at] ^ (1u + rng() % 255));
        const int want = std::memcmp(a.data(), b.data(), N);
        EXPECT_EQ(a == b, want == 0) << N << " at " << at;
        EXPECT_EQ(a < b, want < 0) << N << " at " << at;
        EXPECT_EQ(a > b, want > 0) << N << " at " << at;
    }
}

TEST(FixedBytes, CompareLikeMemcmp) {
    std::mt19937 rng(5);
    for (int round = 0; round < 20; ++round) {
        compareLikeMemcmp<20>(rng);
        compareLikeMemcmp<32>(rng);
        compareLikeMemcmp<8>(rng);
        compareLikeMemcmp<65>(rng);
    }
    static_assert(FixedBytes<20>{} == FixedBytes<20>{});  // still usable in constant expressions
}

}  // namespace
}  // namespace orvex
