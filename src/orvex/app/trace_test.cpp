/*
 * Unit tests for the trace tree, its proofs and slices, the pooled slice buffer and the
 * data-availability commitment. Expected values come from a hand-written K that hashes two
 * concatenated hashes. Small cases compare roots and proofs with trees built by hand, and larger
 * ones sweep sizes around odd and power-of-two boundaries, checking every leaf's proof by
 * recomputing the root.
 */
#include "orvex/app/trace.hpp"

#include <unordered_set>

#include <gtest/gtest.h>

#include "orvex/app/da.hpp"
#include "orvex/common/pool.hpp"
#include "orvex/crypto/keccak.hpp"
#include "orvex/net/http_client.hpp"

namespace orvex::app {
namespace {

// An independent reference for the parent rule that concatenates into a Bytes instead of going
// through hashPair, so an order or layout slip in trace.cpp shows up.
Hash K(const Hash& a, const Hash& b) {
    Bytes buf(a.begin(), a.end());
    buf.insert(buf.end(), b.begin(), b.end());
    return crypto::keccak256(buf);
}

// Only byte 0 is set, which gives distinct nonzero leaves for small n.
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

// The index goes into bytes 0 and 1, so up to 65536 leaves are distinct, and byte 31 is 0x5a, so
// even leaf 0 is not all zeros.
std::vector<Hash> leaves(std::size_t n) {
    std::vector<Hash> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i][0] = static_cast<std::uint8_t>(i);
        out[i][1] = static_cast<std::uint8_t>(i >> 8);
        out[i][31] = 0x5a;
    }
    return out;
}

TEST(TraceProof, ThreeLeavesByHand) {
    const Hash a = leaf(1), b = leaf(2), c = leaf(3);
    // Index 2 is the odd last leaf: its level-0 sibling is itself, and its level-1 sibling is K(a,
    // b), which matches the root K(K(a, b), K(c, c)).
    const auto p = traceProof({a, b, c}, 2);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->proof, (std::vector<Hash>{c, K(a, b)}));
    EXPECT_EQ(p->leaf, c);
    EXPECT_EQ(p->root, K(K(a, b), K(c, c)));

    const auto single = traceProof({a}, 0);
    ASSERT_TRUE(single);
    EXPECT_TRUE(single->proof.empty());
    EXPECT_EQ(single->root, a);

    EXPECT_FALSE(traceProof({}, 0));
    EXPECT_FALSE(traceProof({a, b, c}, 3));
    EXPECT_FALSE(traceProof({a, b, c}, -1));
    // Empty and out-of-range inputs give no proof; the index is not clamped into range.
    EXPECT_TRUE(buildTraceLevels({}).empty());
}

// Every leaf of trees around the odd/even and power-of-two boundaries proves against the root.
TEST(TraceProof, EveryLeafVerifiesAgainstTheRoot) {
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 33u, 300u}) {
        const auto hs = leaves(n);
        const Hash root = deriveTraceRoot(hs);
        const auto levels = buildTraceLevels(hs);
        ASSERT_EQ(levels.back().size(), 1u);
        for (std::size_t i = 0; i < n; ++i) {
            const auto p = traceProofFromLevels(levels, static_cast<std::int64_t>(i));
            ASSERT_TRUE(p) << n << " " << i;
            EXPECT_EQ(p->root, root);
            // Every proof has one node per level below the root, including the odd last leaf's
            // proof, which lists that leaf itself.
            EXPECT_EQ(p->proof.size(), levels.size() - 1);
            EXPECT_EQ(traceRootFromProof(p->leaf, static_cast<std::int64_t>(i), p->proof), root)
                << "n=" << n << " i=" << i;
            // The same proof must not verify another position's leaf.
            if ((i ^ 1) < n) {
                // Flipping the lowest bit names the sibling position and reverses the level-0
                // hashing order, which must change the root.
                EXPECT_NE(traceRootFromProof(p->leaf, static_cast<std::int64_t>(i ^ 1), p->proof),
                          root);
            }
        }
    }
}

TEST(TraceSlice, SharesUpperProofNodesAndResolvesIndices) {
    const auto hs = leaves(300);
    const auto levels = buildTraceLevels(hs);
    traceSliceOutput buf;
    // 300 leaves give ten levels (300, 150, 75, 38, 19, 10, 5, 3, 2, 1), so each proof has nine
    // nodes.
    ASSERT_TRUE(fillTraceSlice(levels, 0, 256, buf));
    ASSERT_EQ(buf.items.size(), 256u);
    for (const auto& item : buf.items) {
        ASSERT_EQ(item.ProofIdx.size(), item.Proof.size());
        for (std::size_t k = 0; k < item.Proof.size(); ++k)
            EXPECT_EQ(buf.unique[static_cast<std::size_t>(item.ProofIdx[k])], item.Proof[k]);
        EXPECT_EQ(traceRootFromProof(item.Leaf, item.Index, item.Proof), item.Root);
        EXPECT_EQ(item.hash, hs[static_cast<std::size_t>(item.Index)]);
    }
    // Leaves 0 and 1 are siblings: each other's level-0 node, then the same nodes above.
    const auto& i0 = buf.items[0];
    const auto& i1 = buf.items[1];
    EXPECT_NE(i0.ProofIdx[0], i1.ProofIdx[0]);
    EXPECT_EQ(std::vector(i0.ProofIdx.begin() + 1, i0.ProofIdx.end()),
              std::vector(i1.ProofIdx.begin() + 1, i1.ProofIdx.end()));
    // Each distinct node is listed once.
    std::unordered_set<Hash, FixedBytesHasher> distinct(buf.unique.begin(), buf.unique.end());
    EXPECT_EQ(distinct.size(), buf.unique.size());

    // Refilling starts from empty.
    ASSERT_TRUE(fillTraceSlice(levels, 299, 300, buf));
    ASSERT_EQ(buf.items.size(), 1u);
    // All nine nodes of one proof are distinct, and nothing from the 256-item fill survives, so
    // unique holds exactly this proof.
    EXPECT_EQ(buf.unique.size(), buf.items[0].Proof.size());
    // 301 passes the leaf count, so the fill fails on reaching index 300.
    EXPECT_FALSE(fillTraceSlice(levels, 299, 301, buf));
}

// A pool built with 1 hands back the same buffer after it is returned, emptied but with its item
// capacity kept.
TEST(BufferPool, ReusesAnEmptiedBuffer) {
    BufferPool<traceSliceOutput> pool(1);
    const traceSliceOutput* first = nullptr;
    {
        auto a = pool.get();
        first = &*a;
        a->unique.push_back(leaf(1));
        a->indexMap[leaf(1)] = 0;
        a->items.resize(300);
    }
    {
        auto again = pool.get();
        EXPECT_EQ(&*again, first);
        EXPECT_TRUE(again->items.empty() && again->unique.empty() && again->indexMap.empty());
        EXPECT_GE(again->items.capacity(), 300u);
        auto second = pool.get();  // the pool is empty: a new buffer
        EXPECT_NE(&*second, first);
    }
    EXPECT_EQ(pool.idle(), 1u);  // one kept, the other freed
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
    net::HttpClient http;
    EXPECT_FALSE(fetchDACommitmentFromService(http, "", {}, {}).has_value());
}

}  // namespace
}  // namespace orvex::app
