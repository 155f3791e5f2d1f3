#pragma once

// The chain index: block and transaction records filled by block finalization, the secondary
// hash index, the derived heads and the retention window.
//
// Every method of ChainIndex whose name ends in `Locked` expects the application lock to be
// held by the caller; the index itself has no lock.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "orvex/app/records.hpp"
#include "orvex/common/bytes.hpp"

namespace orvex::app {

struct Eviction {
    std::vector<std::int64_t> heights;
    std::vector<Hash> txHashes;
    bool empty() const { return heights.empty() && txHashes.empty(); }
};

class ChainIndex {
  public:
    std::unordered_map<Hash, txRecord, FixedBytesHasher> txIndex;
    std::unordered_map<std::int64_t, std::shared_ptr<blockRecord>> blockInfo;
    std::unordered_map<Hash, std::int64_t, FixedBytesHasher> blockByHash;
    std::int64_t earliestHeight = 0;
    std::int64_t finalizedHeadHeight = 0;
    Bytes finalizedHeadHash;
    /// −1 nothing pending; 0 unknown (rescan); positive: the earliest pending expiry.
    std::int64_t nextFinalizeAt = 0;
    std::int64_t retention = 10000;

    void indexBlockHashesLocked(const blockRecord* rec);
    void removeBlockHashesLocked(const blockRecord* rec);
    void rebuildBlockHashIndexLocked();
    void updateEarliestHeightLocked(std::int64_t height);
    void recomputeEarliestHeightLocked();
    void updateFinalizedHeadLocked(const blockRecord& rec);
    void recomputeFinalizedHeadLocked();
    Eviction evictOldLocked(std::int64_t currentHeight);

    /// The challenge-window sweep: finalizes records whose window closed by `now` (local clock
    /// when `now` ≤ 0) and keeps the earliest pending expiry. Returns the heights that became
    /// final and are not invalidated, in no particular order (empty when nothing changed).
    std::vector<std::int64_t> maybeFinalizeOldLocked(std::int64_t now,
                                                     std::int64_t challengeWindowSec);
};

}  // namespace orvex::app
