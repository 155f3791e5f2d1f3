/*
 * Tests ChainIndex's derived state through a helper that adds a block the way finalization does,
 * then checks eviction, hash indexing, the challenge-window sweep and a full rebuild. Each block
 * gets distinct tags, block hash h and EVM hash 0x80 + h, so it contributes two hash entries and
 * one transaction.
 */
#include "orvex/app/chain_index.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace orvex::app {
namespace {

Bytes hash32(std::uint8_t tag) {
    return Bytes(32, tag);
}

// Adds a block the way finalization does: record, hashes, heads.
void addBlock(ChainIndex& idx, std::int64_t h, bool finalized = true, std::int64_t expiry = 0) {
    auto rec = std::make_shared<blockRecord>();
    rec->Height = h;
    rec->BlockHash = hash32(static_cast<std::uint8_t>(h));
    rec->EVMHash = hash32(static_cast<std::uint8_t>(0x80 + h));
    rec->Finalized = finalized;
    rec->ChallengeExpiry = expiry;
    // One transaction per block, marked by the height in its first byte, so eviction counts match
    // block counts.
    Hash tx;
    tx[0] = static_cast<std::uint8_t>(h);
    rec->TxHashes.push_back(tx);
    txRecord t;
    t.hash = tx;
    idx.txIndex[tx] = t;
    idx.blockInfo[h] = rec;
    idx.indexBlockHashesLocked(rec.get());
    idx.updateEarliestHeightLocked(h);
    idx.updateFinalizedHeadLocked(*rec);
    // Keeps nextFinalizeAt at the earliest expiry among pending blocks, replacing 0 or −1.
    if (expiry > 0 && !finalized && (idx.nextFinalizeAt <= 0 || expiry < idx.nextFinalizeAt))
        idx.nextFinalizeAt = expiry;
}

TEST(ChainIndex, RetentionKeepsTheLastHeights) {
    ChainIndex idx;
    idx.retention = 3;
    for (std::int64_t h = 1; h <= 10; ++h)
        addBlock(idx, h);
    // Cutoff 10 − 3 = 7 evicts seven blocks with their transactions, and the three left keep six
    // hash entries.
    const Eviction ev = idx.evictOldLocked(10);
    std::vector<std::int64_t> gone = ev.heights;
    // Eviction walks an unordered map, so heights are sorted before comparing.
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(ev.txHashes.size(), 7u);
    EXPECT_EQ(idx.blockInfo.size(), 3u);
    EXPECT_EQ(idx.txIndex.size(), 3u);
    EXPECT_EQ(idx.blockByHash.size(), 6u);
    EXPECT_EQ(idx.earliestHeight, 8);
    EXPECT_EQ(idx.finalizedHeadHeight, 10);

    idx.retention = 0;  // keeps everything from now on
    addBlock(idx, 11);
    EXPECT_TRUE(idx.evictOldLocked(11).empty());
    EXPECT_EQ(idx.blockInfo.size(), 4u);
}

TEST(ChainIndex, EvictingTheHeadMovesIt) {
    ChainIndex idx;
    idx.retention = 1;
    addBlock(idx, 1);
    addBlock(idx, 2, /*finalized=*/false, /*expiry=*/500);
    EXPECT_EQ(idx.finalizedHeadHeight, 1);
    EXPECT_EQ(idx.nextFinalizeAt, 500);
    // Height 1, the head, is evicted. Block 2 is not finalized, so no head remains and the
    // earliest height moves to 2.
    idx.evictOldLocked(2);
    EXPECT_EQ(idx.finalizedHeadHeight, 0);
    EXPECT_TRUE(idx.finalizedHeadHash.empty());
    EXPECT_EQ(idx.earliestHeight, 2);
    EXPECT_EQ(idx.nextFinalizeAt, 500);  // the pending block survived
    idx.retention = 1;
    // Block 3 becomes the head. Evicting block 2, whose expiry equals nextFinalizeAt, resets the
    // hint to 0.
    addBlock(idx, 3);
    idx.evictOldLocked(3);
    EXPECT_EQ(idx.nextFinalizeAt, 0);  // the pending block went: rescan
    EXPECT_EQ(idx.finalizedHeadHeight, 3);
    EXPECT_EQ(idx.finalizedHeadHash, hash32(0x83));
}

TEST(ChainIndex, ShortBlockHashIsNotIndexed) {
    ChainIndex idx;
    auto rec = std::make_shared<blockRecord>();
    rec->Height = 4;
    rec->BlockHash = Bytes(20, 1);
    rec->EVMHash = hash32(7);
    idx.blockInfo[4] = rec;
    idx.indexBlockHashesLocked(rec.get());
    // Only the 32-byte EVM hash is indexed.
    EXPECT_EQ(idx.blockByHash.size(), 1u);
    EXPECT_EQ(idx.blockByHash.at(Hash::fromRight(hash32(7))), 4);
}

TEST(ChainIndex, SweepFinalizesExpiredWindows) {
    ChainIndex idx;
    addBlock(idx, 1, false, 100);
    addBlock(idx, 2, false, 200);
    // 50 is before the hint of 100, so the sweep returns without scanning.
    idx.maybeFinalizeOldLocked(50, 600);  // nothing due yet
    EXPECT_EQ(idx.finalizedHeadHeight, 0);
    EXPECT_EQ(idx.nextFinalizeAt, 100);
    // At 150 block 1 is finalized and the hint moves to block 2's expiry.
    idx.maybeFinalizeOldLocked(150, 600);
    EXPECT_TRUE(idx.blockInfo[1]->Finalized);
    EXPECT_EQ(idx.finalizedHeadHeight, 1);
    EXPECT_EQ(idx.nextFinalizeAt, 200);
    idx.maybeFinalizeOldLocked(250, 600);
    EXPECT_EQ(idx.finalizedHeadHeight, 2);
    EXPECT_EQ(idx.nextFinalizeAt, -1);
    // A zero window clears the hint to −1.
    idx.maybeFinalizeOldLocked(250, 0);
    EXPECT_EQ(idx.nextFinalizeAt, -1);
}

TEST(ChainIndex, RebuildRecomputesEverything) {
    ChainIndex idx;
    addBlock(idx, 5);
    addBlock(idx, 6, false, 900);
    addBlock(idx, 7, false, 800);
    // Clears the derived values so the rebuild must restore them; of the pending expiries 900 and
    // 800, the hint becomes 800.
    idx.blockByHash.clear();
    idx.earliestHeight = 0;
    idx.finalizedHeadHeight = 0;
    idx.rebuildBlockHashIndexLocked();
    EXPECT_EQ(idx.blockByHash.size(), 6u);
    EXPECT_EQ(idx.earliestHeight, 5);
    EXPECT_EQ(idx.finalizedHeadHeight, 5);
    EXPECT_EQ(idx.nextFinalizeAt, 800);
}

}  // namespace
}  // namespace orvex::app
