#include "orvex/app/trace.hpp"

#include <gtest/gtest.h>

#include "orvex/app/da.hpp"
#include "orvex/crypto/keccak.hpp"

namespace orvex::app {
namespace {

Hash K(const Hash& a, const Hash& b) {
    Bytes buf(a.begin(), a.end());
    buf.insert(buf.end(), b.begin(), b.end());
    return crypto::keccak256(buf);
}

Hash leaf(std::uint8_t n) {
    Hash h;
    h[0] = n;
    return h;
}

TEST(TraceRoot, PairsAnOddLastNodeWithItself) {
    const Hash a = leaf(1), b = leaf(2), c = leaf(3);
    EXPECT_EQ(deriveTraceRoot({}), crypto::keccak256(BytesView{}));
    EXPECT_EQ(deriveTraceRoot({a}), a);
    EXPECT_EQ(deriveTraceRoot({a, b}), K(a, b));
    EXPECT_EQ(deriveTraceRoot({a, b, c}), K(K(a, b), K(c, c)));
    EXPECT_EQ(combineAppHash(a, b), K(a, b));
}

TEST(DACommitment, XorErasure) {
    // Empty block.
    const auto empty = erasureCommitment({}, 1024, 2, {});
    EXPECT_EQ(empty.commitment, crypto::keccak256(BytesView{}));
    EXPECT_EQ(empty.params.K, 0);
    EXPECT_EQ(empty.params.N, 2);
    EXPECT_EQ(empty.params.ChunkCount, 0);

    // Three bytes in chunks of 2: data [1,2] [3,0]; X = [2,2]; parity 0 = X, parity 1 = X<<1.
    const auto c = erasureCommitment({Bytes{1, 2}, Bytes{3}}, 2, 2, {"p"});
    const Hash d0 = crypto::keccak256(Bytes{1, 2});
    const Hash d1 = crypto::keccak256(Bytes{3, 0});
    const Hash p0 = crypto::keccak256(Bytes{2, 2});
    EXPECT_EQ(c.commitment, K(K(d0, d1), K(p0, p0)));
    EXPECT_EQ(c.params.K, 2);
    EXPECT_EQ(c.params.N, 4);
    EXPECT_EQ(c.params.ChunkSize, 2);
    EXPECT_EQ(c.params.Scheme, "xor-erasure-v1");
    EXPECT_EQ(c.params.Providers, std::vector<std::string>{"p"});
    EXPECT_EQ(c.params.BlobID.size(), 66u);

    // Bad sizes fall back.
    EXPECT_EQ(erasureCommitment({Bytes{1}}, 0, -1, {}).params.ChunkSize, 1024);
    EXPECT_FALSE(fetchDACommitmentFromService("", {}).has_value());
}

}  // namespace
}  // namespace orvex::app
