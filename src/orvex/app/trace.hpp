#pragma once

// Trace roots: a pairwise Keccak-256 Merkle root over a block's recorded transaction hashes,
// inclusion proofs against it, and the work buffer of one trace-slice request.
//
// Leaves are the transaction hashes themselves (no second hash, no domain prefix). A parent is
// K(left ‖ right); the last node of an odd level is paired with itself. A proof lists the
// sibling of the leaf's node on each level below the root, bottom-up; a verifier hashes
// K(sibling ‖ node) where the position is odd and K(node ‖ sibling) where it is even, halving
// the position each step.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"

namespace orvex::app {

/// Root of a non-empty list: parents are K(left ‖ right); an odd last node pairs with itself.
Hash merkleUp(std::vector<Hash> level);
/// K("") for no transactions, otherwise merkleUp.
Hash deriveTraceRoot(const std::vector<Hash>& hashes);
/// The application hash: K(state root ‖ trace root).
Hash combineAppHash(const Hash& stateRoot, const Hash& traceRoot);

/// Every level of the tree, leaves first, ending with the one-node root level; empty for no
/// hashes.
using TraceLevels = std::vector<std::vector<Hash>>;
TraceLevels buildTraceLevels(const std::vector<Hash>& hashes);

struct TraceProof {
    std::vector<Hash> proof;  // bottom-up siblings; empty for a single-leaf tree
    Hash leaf;
    Hash root;
};
/// The proof of leaf `index`; absent without levels or for an index outside the leaves.
std::optional<TraceProof> traceProofFromLevels(const TraceLevels& levels, std::int64_t index);
std::optional<TraceProof> traceProof(const std::vector<Hash>& hashes, std::int64_t index);
/// Recomputes the root from a leaf at `index` and its proof.
Hash traceRootFromProof(const Hash& leaf, std::int64_t index, const std::vector<Hash>& proof);

/// One entry of a trace slice. `ProofIdx[k]` is the position of `Proof[k]` in the slice's
/// shared proof-node list.
struct traceSliceItem {
    std::int64_t Index = 0;
    Hash hash;
    std::vector<Hash> Proof;
    Hash Root;
    Hash Leaf;
    std::vector<std::int64_t> ProofIdx;
};

/// The answer of a trace-slice request: its items, the distinct proof nodes in order of first
/// use, and the start of the following slice when more leaves remain.
struct TraceSlice {
    std::vector<traceSliceItem> items;
    std::vector<Hash> shared;
    std::optional<std::int64_t> next;
};

/// The reusable work buffer of one slice request, kept in the application's buffer pool so
/// repeated requests reuse its capacity. Results are copied out; nothing returned aliases it.
struct traceSliceOutput {
    static constexpr std::size_t kInitialRoom = 128;
    std::vector<traceSliceItem> items;
    std::vector<Hash> unique;
    std::unordered_map<Hash, std::int64_t, FixedBytesHasher> indexMap;

    traceSliceOutput() {
        items.reserve(kInitialRoom);
        unique.reserve(kInitialRoom);
        indexMap.reserve(kInitialRoom);
    }
    /// Empties the buffer, keeping its capacity (the pool calls this on every return).
    void clear() {
        items.clear();
        unique.clear();
        indexMap.clear();
    }
};

/// The most items one slice request returns.
inline constexpr std::int64_t kMaxTraceSliceItems = 256;

/// Fills `buf` with the items [start, end) over `levels` and their shared proof nodes.
/// Preconditions: levels non-empty, 0 ≤ start < end ≤ number of leaves. Fails only when a
/// proof cannot be built ("proof failed at idx %d").
Status fillTraceSlice(const TraceLevels& levels,
                      std::int64_t start,
                      std::int64_t end,
                      traceSliceOutput& buf);

}  // namespace orvex::app
