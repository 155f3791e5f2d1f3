/*
 * Exercises OrvexApp's read accessors over a test application built from a generated London
 * genesis. It covers the chain id before and after the executor loads, state availability under
 * different retention settings, block and transaction lookups by number and by either hash, and
 * the finalized head as the challenge window closes and retention evicts it. Fixture.finalize runs
 * one FinalizeBlock followed by one Commit, so each call indexes one block.
 */
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "orvex/app/app.hpp"
#include "support/test_app.hpp"
#include "support/test_tx.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"

namespace orvex::app {
namespace {

using testing::signedTx;
using testing::testAddress;
using testing::Vars;

// Without a chain id the genesis is written with 0, which RPC_ChainID treats as absent and answers
// with the default.
std::string writeGenesis(bool withChainId) {
    return testing::writeLondonGenesis(
        withChainId ? "queries" : "queries-no-chain-id",
        "\"" + hexData(testAddress(1)) + R"(": {"balance": "1000000000000000000000", "nonce": "7"})",
        withChainId ? 1 : 0);
}

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Fixture : testing::TestApp {
    explicit Fixture(Vars vars = {}, bool withChainId = true)
        : TestApp(testing::appVars(writeGenesis(withChainId), std::move(vars))) {}
    void finalize(std::int64_t height, std::vector<Bytes> txs, Bytes hash, std::int64_t time) {
        abci::FinalizeBlockRequest req;
        req.height = height;
        req.txs = std::move(txs);
        req.hash = std::move(hash);
        req.time.seconds = time;
        // A failed FinalizeBlock stops this helper only. Commit still needs the block to have been
        // finalized first.
        ASSERT_TRUE(app->FinalizeBlock(req).has_value());
        app->Commit({});
    }
};

TEST(IndexQueries, ChainIdAndAvailability) {
    ScopedLogCapture quiet;
    {
        Fixture f;
        // Asking does not load the genesis on its own.
        EXPECT_EQ(f.app->RPC_ChainID(), BigInt(9601));
        (void)f.app->executor();
        EXPECT_EQ(f.app->RPC_ChainID(), BigInt(1));
        EXPECT_EQ(f.app->RPC_BlockNumber(), 0u);
    }
    {
        Fixture f(Vars{}, false);
        (void)f.app->executor();
        EXPECT_EQ(f.app->RPC_ChainID(), BigInt(9601));
    }
    struct Case {
        Vars vars;
        std::int64_t retention;
        bool archival;
    };
    // Default retention is 10000 blocks. Archival mode reports retention 0.
    const Case cases[] = {
        {{}, 10000, false},
        {{{"ORVEX_RPC_RETENTION", "5"}}, 5, false},
        {{{"ORVEX_RPC_ARCHIVAL", "true"}}, 0, true},
    };
    for (const auto& c : cases) {
        Fixture f(c.vars);
        const auto v = f.app->RPC_StateAvailability(12);
        EXPECT_FALSE(v.available);
        // With nothing indexed, the earliest height echoes the height asked for.
        EXPECT_EQ(v.earliest, 12);
        EXPECT_EQ(v.retention, c.retention);
        EXPECT_EQ(v.archival, c.archival);
    }
    Fixture f;
    f.finalize(3, {}, Bytes(32, 3), 1'700'000'000);
    f.finalize(4, {}, Bytes(32, 4), 1'700'000'001);
    const auto v = f.app->RPC_StateAvailability(4);
    EXPECT_TRUE(v.available);
    EXPECT_EQ(v.earliest, 3);
    EXPECT_FALSE(f.app->RPC_StateAvailability(2).available);
    // Blocks at heights 3 and 4 give a block number of 2, which counts commits, not the heights
    // given.
    EXPECT_EQ(f.app->RPC_BlockNumber(), 2u);  // two commits
}

TEST(IndexQueries, BlocksByNumberAndHash) {
    ScopedLogCapture quiet;
    Fixture f;
    const auto t = signedTx(1, 7);
    f.finalize(1, {t.encode()}, Bytes(32, 0xc1), 1'700'000'000);
    // A 20-byte hash cannot be looked up directly, but the block stays reachable by its 32-byte
    // EVM hash.
    f.finalize(2, {}, Bytes(20, 0xc2), 1'700'000'001);  // a CometBFT hash of the wrong size

    const auto b1 = f.app->RPC_GetBlockByNumber(1);
    ASSERT_TRUE(b1);
    ASSERT_EQ(b1->EVMHash.size(), 32u);
    const auto byComet = f.app->RPC_GetBlockByHash(Hash::fromRight(Bytes(32, 0xc1)));
    const auto byEvm = f.app->RPC_GetBlockByHash(Hash::fromRight(b1->EVMHash));
    ASSERT_TRUE(byComet && byEvm);
    EXPECT_EQ(byComet->Height, 1);
    EXPECT_EQ(byEvm->Height, 1);
    EXPECT_EQ(byComet->TxHashes, std::vector<Hash>{t.hash()});
    // Copies: changing one leaves the index alone.
    byComet->TxHashes.clear();
    EXPECT_EQ(f.app->RPC_GetBlockByNumber(1)->TxHashes.size(), 1u);

    const auto b2 = f.app->RPC_GetBlockByNumber(2);
    ASSERT_TRUE(b2);
    EXPECT_TRUE(f.app->RPC_GetBlockByHash(Hash::fromRight(b2->EVMHash)));
    EXPECT_FALSE(f.app->RPC_GetBlockByHash(Hash::fromRight(Bytes(20, 0xc2))));
    EXPECT_FALSE(f.app->RPC_GetBlockByNumber(3));

    EXPECT_EQ(f.app->RPC_GetStateRoot(1), b1->StateRoot);
    EXPECT_FALSE(f.app->RPC_GetStateRoot(9));
    const auto da = f.app->RPC_GetDACommitment(1);
    ASSERT_TRUE(da);
    EXPECT_EQ(da->commitment, b1->DACommitment);
    EXPECT_FALSE(f.app->RPC_GetDACommitment(9));

    const auto tx = f.app->RPC_GetTx(t.hash());
    ASSERT_TRUE(tx && tx->Receipt);
    EXPECT_EQ(tx->BlockHash, Bytes(32, 0xc1));
    const auto withLogs = f.app->RPC_GetTxWithLogs(t.hash());
    ASSERT_TRUE(withLogs);
    // The memory-logs path returns the same receipt pointer, not a merged copy.
    EXPECT_EQ(withLogs->Receipt, tx->Receipt);  // logs in memory: the same receipt
    EXPECT_FALSE(f.app->RPC_GetTx(Hash{}));
    EXPECT_FALSE(f.app->RPC_GetTxWithLogs(Hash{}));
}

TEST(IndexQueries, FinalizedHeadFollowsTheChallengeWindow) {
    ScopedLogCapture quiet;
    Fixture f(Vars{{"ORVEX_CHALLENGE_WINDOW_SEC", "600"}});
    EXPECT_EQ(f.app->RPC_FinalizedHead(), std::make_pair(std::int64_t{0}, Bytes{}));
    EXPECT_FALSE(f.app->RPC_GetFinalizedHead());
    const std::int64_t t = now();
    // Height 1's window closed long ago; height 2's is still open.
    f.finalize(1, {}, Bytes(32, 1), t - 10'000);
    f.finalize(2, {}, Bytes(32, 2), t);
    // Committed at `now` with a 600-second window, height 2 is not final yet. Height 1, 10000
    // seconds old, is.
    EXPECT_FALSE(f.app->RPC_GetBlockByNumber(2)->Finalized);
    const auto head = f.app->RPC_GetFinalizedHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Height, 1);
    const auto [h, hash] = f.app->RPC_FinalizedHead();
    EXPECT_EQ(h, 1);
    EXPECT_EQ(hash, head->EVMHash);
    // Expiry is block time plus window: t - 10000 + 600.
    EXPECT_EQ(f.app->RPC_GetBlockByNumber(1)->ChallengeExpiry, t - 10'000 + 600);

    // Evicting the head leaves no final block.
    f.app->RPC_SetRetention(1);
    EXPECT_FALSE(f.app->RPC_GetBlockByNumber(1));
    EXPECT_FALSE(f.app->RPC_GetFinalizedHead());
    EXPECT_EQ(f.app->RPC_FinalizedHead().first, 0);
}

}  // namespace
}  // namespace orvex::app
