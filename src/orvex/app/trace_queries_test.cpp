/*
 * Runs the trace endpoints against an app built from a minimal chain-1 London genesis, finalizing
 * and committing blocks of signed transactions from key 1. One test covers an empty block, heights
 * not held, a proof for each leaf and slice start/count validation. The other pages 300 leaves at
 * the 256-item cap, then reads slices from four threads at once to show that pooled buffers do not
 * mix requests.
 */
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "orvex/app/app.hpp"
#include "support/test_app.hpp"
#include "support/test_tx.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"
#include "orvex/crypto/keccak.hpp"

namespace orvex::app {
namespace {

using testing::signedTx;
using testing::testAddress;

// Chain 1 with key 1 funded at nonce 0.
std::string genesisFile() {
    // Written once per process to a temp file whose name includes the pid, so concurrent test
    // processes do not overwrite each other's genesis.
    static const std::string path = [] {
        const auto p = std::filesystem::temp_directory_path() /
                       ("orvex-trace-test-genesis-" + std::to_string(::getpid()) + ".json");
        std::ofstream out(p);
        out << R"({"config": {"chainId": 1, "homesteadBlock": 0, "eip150Block": 0,
          "eip155Block": 0, "eip158Block": 0, "byzantiumBlock": 0, "constantinopleBlock": 0,
          "petersburgBlock": 0, "istanbulBlock": 0, "berlinBlock": 0, "londonBlock": 0},
          "gasLimit": "0x1c9c380", "difficulty": "0x0", "baseFeePerGas": 1000,
          "alloc": {")"
            << hexData(testAddress(1)) << R"(": {"balance": "1000000000000000000000"}}})";
        return p.string();
    }();
    return path;
}

struct TraceFixture {
    // A default member initializer declared before app, so the variables are set before the
    // constructor builds the app.
    testing::ScopedEnv env{testing::appVars(genesisFile())};
    std::unique_ptr<OrvexApp> app;
    TraceFixture() {
        ScopedLogCapture quiet;
        app = OrvexApp::NewOrvexApp();
    }
    void finalize(std::int64_t height, std::vector<Bytes> txs) {
        abci::FinalizeBlockRequest req;
        req.height = height;
        req.txs = std::move(txs);
        // Both the hash bytes and the time derive from the height, so each block differs and block
        // times increase with height.
        req.hash = Bytes(32, static_cast<std::uint8_t>(height));
        req.time.seconds = 1'700'000'000 + height;
        ScopedLogCapture quiet;
        // An ASSERT in this void helper only returns from finalize; the calling test keeps running
        // after a failed block.
        ASSERT_TRUE(app->FinalizeBlock(req));
        app->Commit({});
    }
};

// The undecodable byte string 0x05 is left out of the leaves, so block 2's tree has three leaves,
// in the order of the decodable transactions.
TEST(TraceQueries, ServeRecordedBlocks) {
    TraceFixture f;
    f.finalize(1, {});
    // A transaction that does not decode is no leaf.
    f.finalize(2, {signedTx(1, 0).encode(), Bytes{0x05}, signedTx(1, 1).encode(),
                   signedTx(1, 2).encode()});

    // Empty block: the root of nothing, no proofs.
    EXPECT_EQ(f.app->RPC_GetTraceRoot(1), crypto::keccak256(BytesView{}).toBytes());
    EXPECT_FALSE(f.app->RPC_GetTraceProof(1, 0));
    // An empty block has zero leaves, so even start 0 fails the start < n check.
    EXPECT_EQ(f.app->RPC_GetTraceSlice(1, 0, 1).error().message, "invalid start/count");

    // Heights not held.
    EXPECT_FALSE(f.app->RPC_GetTraceRoot(3));
    EXPECT_FALSE(f.app->RPC_GetTraceProof(3, 0));
    EXPECT_EQ(f.app->RPC_GetTraceSlice(3, 0, 1).error().message, "block not found");

    const auto root = f.app->RPC_GetTraceRoot(2);
    ASSERT_TRUE(root);
    const std::vector<Hash> txs = {signedTx(1, 0).hash(), signedTx(1, 1).hash(),
                                   signedTx(1, 2).hash()};
    EXPECT_EQ(*root, deriveTraceRoot(txs).toBytes());
    for (std::int64_t i = 0; i < 3; ++i) {
        const auto p = f.app->RPC_GetTraceProof(2, i);
        ASSERT_TRUE(p) << i;
        EXPECT_EQ(p->leaf, txs[static_cast<std::size_t>(i)]);
        EXPECT_EQ(p->root.toBytes(), *root);
        EXPECT_EQ(traceRootFromProof(p->leaf, i, p->proof).toBytes(), *root);
    }
    EXPECT_FALSE(f.app->RPC_GetTraceProof(2, 3));
    EXPECT_FALSE(f.app->RPC_GetTraceProof(2, -1));

    struct Case {
        std::int64_t start, count;
        std::size_t items;
        std::optional<std::int64_t> next;
        const char* error;
    };
    // {1, 1} stops at leaf 2 of 3 and so reports next 2, {2, 5} is clamped to the one leaf left,
    // and {3, 1} starts past the last leaf.
    const Case cases[] = {
        {0, 1000, 3, std::nullopt, nullptr}, {1, 1, 1, 2, nullptr},
        {2, 5, 1, std::nullopt, nullptr},    {-1, 1, 0, std::nullopt, "invalid start/count"},
        {0, 0, 0, std::nullopt, "invalid start/count"},
        {3, 1, 0, std::nullopt, "invalid start/count"},
    };
    for (const auto& c : cases) {
        const auto s = f.app->RPC_GetTraceSlice(2, c.start, c.count);
        if (c.error) {
            ASSERT_FALSE(s) << c.start << "," << c.count;
            EXPECT_EQ(s.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(s) << s.error().message;
        EXPECT_EQ(s->items.size(), c.items) << c.start << "," << c.count;
        EXPECT_EQ(s->next, c.next) << c.start << "," << c.count;
        for (const auto& item : s->items) {
            EXPECT_EQ(item.Root.toBytes(), *root);
            // Each proof node must resolve through ProofIdx to the same hash in the slice's shared
            // list.
            for (std::size_t k = 0; k < item.Proof.size(); ++k)
                EXPECT_EQ(s->shared.at(static_cast<std::size_t>(item.ProofIdx[k])), item.Proof[k]);
        }
    }
}

TEST(TraceQueries, SliceOf300PagesAt256) {
    TraceFixture f;
    std::vector<Bytes> txs;
    for (std::uint64_t n = 0; n < 300; ++n)
        txs.push_back(signedTx(1, n).encode());
    f.finalize(1, txs);

    const auto first = f.app->RPC_GetTraceSlice(1, 0, 1000);
    ASSERT_TRUE(first) << first.error().message;
    // 1000 is clamped to the 256-item cap, leaving 44 of the 300 leaves for the second page.
    EXPECT_EQ(first->items.size(), 256u);
    EXPECT_EQ(first->next, 256);
    const auto rest = f.app->RPC_GetTraceSlice(1, 256, 1000);
    ASSERT_TRUE(rest) << rest.error().message;
    EXPECT_EQ(rest->items.size(), 44u);
    EXPECT_FALSE(rest->next);
    EXPECT_EQ(rest->items.front().Index, 256);
    EXPECT_EQ(rest->items.back().Index, 299);
    // Every item of a slice proves against the block's root.
    const auto root = *f.app->RPC_GetTraceRoot(1);
    for (const auto* s : {&*first, &*rest})
        for (const auto& item : s->items)
            EXPECT_EQ(traceRootFromProof(item.Leaf, item.Index, item.Proof).toBytes(), root);

    // Concurrent requests each work in their own pooled buffer: same answers as alone.
    std::atomic<int> mismatches{0};
    // Four threads repeat the first slice ten times each. A difference in shared nodes, item count
    // or the last item's indices would mean one request saw another's pooled buffer.
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            for (int k = 0; k < 10; ++k) {
                const auto s = f.app->RPC_GetTraceSlice(1, 0, 1000);
                if (!s || s->shared != first->shared || s->items.size() != first->items.size() ||
                    s->items.back().ProofIdx != first->items.back().ProofIdx)
                    ++mismatches;
            }
        });
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace orvex::app
