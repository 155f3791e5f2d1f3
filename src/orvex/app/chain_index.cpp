/*
 * Keeps block records by height, a reverse map from 32-byte block hashes to heights, and derived
 * values: the earliest height, the finalized head and nextFinalizeAt, a hint at the earliest
 * pending challenge expiry. Adds update these incrementally. Eviction recomputes only what it
 * removed, the sweep finalizes closed windows, and the rebuild derives everything again from
 * blockInfo. Callers hold the application lock.
 */
#include "orvex/app/chain_index.hpp"

#include <chrono>

namespace orvex::app {

namespace {

// Only full 32-byte hashes are indexed; a shorter value, such as a 20-byte hash, is skipped.
bool is32(const Bytes& b) {
    return b.size() == 32;
}

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Maps both the EVM hash and the block hash to the record's height, so a lookup by either finds
// the block; a null record is ignored.
void ChainIndex::indexBlockHashesLocked(const blockRecord* rec) {
    if (rec == nullptr)
        return;
    if (is32(rec->EVMHash))
        blockByHash[Hash::fromRight(rec->EVMHash)] = rec->Height;
    if (is32(rec->BlockHash))
        blockByHash[Hash::fromRight(rec->BlockHash)] = rec->Height;
}

void ChainIndex::removeBlockHashesLocked(const blockRecord* rec) {
    if (rec == nullptr)
        return;
    if (is32(rec->EVMHash))
        blockByHash.erase(Hash::fromRight(rec->EVMHash));
    if (is32(rec->BlockHash))
        blockByHash.erase(Hash::fromRight(rec->BlockHash));
}

// Keeps the smallest positive height seen. 0 means none yet, so the first positive height always
// takes it.
void ChainIndex::updateEarliestHeightLocked(std::int64_t height) {
    if (height > 0 && (earliestHeight == 0 || earliestHeight > height))
        earliestHeight = height;
}

// Scans the blockInfo keys for the minimum; an empty map leaves 0.
void ChainIndex::recomputeEarliestHeightLocked() {
    earliestHeight = 0;
    for (const auto& [h, rec] : blockInfo)
        if (earliestHeight == 0 || h < earliestHeight)
            earliestHeight = h;
}

// Moves the head to a finalized, non-invalidated record at or above the current head height. It
// takes the record's EVM hash, or the block hash when that is empty.
void ChainIndex::updateFinalizedHeadLocked(const blockRecord& rec) {
    if (!rec.Finalized || rec.Invalidated || rec.Height < finalizedHeadHeight)
        return;
    finalizedHeadHeight = rec.Height;
    finalizedHeadHash = !rec.EVMHash.empty() ? rec.EVMHash : rec.BlockHash;
}

void ChainIndex::recomputeFinalizedHeadLocked() {
    finalizedHeadHeight = 0;
    finalizedHeadHash.clear();
    for (const auto& [h, rec] : blockInfo)
        if (rec)
            updateFinalizedHeadLocked(*rec);
}

// Resets every derived value and derives it again in one pass. nextFinalizeAt ends as the smallest
// expiry of an unfinalized record, or −1 when none is pending.
void ChainIndex::rebuildBlockHashIndexLocked() {
    blockByHash.clear();
    // Room for two hashes per record.
    blockByHash.reserve(blockInfo.size() * 2);
    earliestHeight = 0;
    finalizedHeadHeight = 0;
    finalizedHeadHash.clear();
    nextFinalizeAt = -1;
    for (const auto& [h, rec] : blockInfo) {
        if (!rec)
            continue;
        indexBlockHashesLocked(rec.get());
        updateEarliestHeightLocked(rec->Height);
        updateFinalizedHeadLocked(*rec);
        if (rec->ChallengeExpiry > 0 && !rec->Finalized &&
            (nextFinalizeAt == -1 || rec->ChallengeExpiry < nextFinalizeAt))
            nextFinalizeAt = rec->ChallengeExpiry;
    }
}

// Removes every height at or below currentHeight − retention, with its transactions and hash
// entries, and returns what went. For example, 10 − 3 = 7 evicts heights 1 to 7 and keeps 8 to 10.
Eviction ChainIndex::evictOldLocked(std::int64_t currentHeight) {
    Eviction ev;
    // A retention of zero or less keeps everything.
    if (retention <= 0)
        return ev;
    const std::int64_t cutoff = currentHeight - retention;
    bool earliestGone = false, headGone = false, pendingGone = false;
    for (auto it = blockInfo.begin(); it != blockInfo.end();) {
        if (it->first > cutoff) {
            ++it;
            continue;
        }
        const auto& rec = it->second;
        if (rec) {
            for (const auto& h : rec->TxHashes) {
                txIndex.erase(h);
                ev.txHashes.push_back(h);
            }
            removeBlockHashesLocked(rec.get());
            // Only the record holding the earliest pending expiry spoils the hint; evicting
            // another pending record leaves it correct.
            if (!rec->Finalized && rec->ChallengeExpiry > 0 &&
                rec->ChallengeExpiry == nextFinalizeAt)
                pendingGone = true;
        }
        earliestGone = earliestGone || it->first == earliestHeight;
        headGone = headGone || it->first == finalizedHeadHeight;
        ev.heights.push_back(it->first);
        it = blockInfo.erase(it);
    }
    // Recomputes only the values whose record was removed.
    if (earliestGone)
        recomputeEarliestHeightLocked();
    if (headGone)
        recomputeFinalizedHeadLocked();
    // 0 marks the hint unknown, so the next sweep scans every record.
    if (pendingGone)
        nextFinalizeAt = 0;
    return ev;
}

std::vector<std::int64_t> ChainIndex::maybeFinalizeOldLocked(std::int64_t now,
                                                             std::int64_t challengeWindowSec) {
    std::vector<std::int64_t> finalized;
    // A now of zero or less means the local clock.
    if (now <= 0)
        now = unixNow();
    // Without a challenge window nothing counts as pending.
    if (challengeWindowSec <= 0) {
        nextFinalizeAt = -1;
        return finalized;
    }
    // Skips the scan when nothing is pending or the earliest expiry is still ahead; a hint of 0
    // always scans.
    if (nextFinalizeAt == -1 || (nextFinalizeAt > 0 && now < nextFinalizeAt))
        return finalized;
    std::int64_t smallest = -1;
    for (auto& [h, rec] : blockInfo) {
        if (!rec || rec->Finalized || rec->ChallengeExpiry == 0)
            continue;
        // Invalidated records are marked final, but they neither move the head nor get reported.
        if (now >= rec->ChallengeExpiry) {
            rec->Finalized = true;
            if (!rec->Invalidated) {
                updateFinalizedHeadLocked(*rec);
                finalized.push_back(h);
            }
        } else if (smallest == -1 || rec->ChallengeExpiry < smallest) {
            smallest = rec->ChallengeExpiry;
        }
    }
    // Ends as −1 when no unfinalized record with an expiry remains.
    nextFinalizeAt = smallest;
    return finalized;
}

}  // namespace orvex::app
