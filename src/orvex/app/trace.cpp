/*
 * Builds the Keccak Merkle tree over a block's transaction hashes level by level, and answers
 * inclusion proofs and proof slices from the stored levels. merkleUp reduces one vector in place
 * when only the root is wanted. buildTraceLevels keeps every level, so traceProofFromLevels can
 * pick one sibling per level and fillTraceSlice can gather many proofs at once, recording each
 * distinct sibling once in the caller's buffer. traceRootFromProof is the verifying inverse: it
 * hashes with the sibling on the left at odd positions and on the right at even ones, matching how
 * parentsInto paired the nodes.
 */
#include "orvex/app/trace.hpp"

#include <cstring>

#include "orvex/common/log.hpp"
#include "orvex/crypto/keccak.hpp"

namespace orvex::app {

namespace {

// Hashes the 64-byte concatenation a ‖ b in a stack buffer. Both the verifier and combineAppHash
// use it, so its order must match parentsInto's left-then-right layout.
Hash hashPair(const Hash& a, const Hash& b) {
    std::uint8_t buf[64];
    std::memcpy(buf, a.data(), 32);
    std::memcpy(buf + 32, b.data(), 32);
    Hash out;
    crypto::keccak256(buf, sizeof buf, out.data());
    return out;
}

/// The parents of one level by the node rule (an odd last node is paired with itself), into
/// `up`, which may be `level` itself: a level's pairs are independent, so they are hashed as
/// one batch.
void parentsInto(const std::vector<Hash>& level, std::vector<Hash>& up) {
    const std::size_t n = level.size();
    // Rounding up gives an odd last node a parent of its own. For example, 5 nodes give 3 pairs:
    // (0,1), (2,3) and (4,4).
    const std::size_t half = (n + 1) / 2;
    // Every pair is copied into this buffer before `up` is resized, which is what lets `up` be
    // `level` itself: level shrinks only after its contents have been copied.
    std::vector<std::uint8_t> pairs(half * 64);
    std::vector<crypto::KeccakJob> jobs(half);
    for (std::size_t i = 0; i < half; ++i) {
        std::uint8_t* buf = pairs.data() + 64 * i;
        std::memcpy(buf, level[2 * i].data(), 32);
        std::memcpy(buf + 32, (2 * i + 1 < n ? level[2 * i + 1] : level[2 * i]).data(), 32);
        jobs[i] = {buf, 64, nullptr};
    }
    up.resize(half);
    // Output pointers are taken only after the resize, because growing a separate empty `up`
    // reallocates and would move the hashes.
    for (std::size_t i = 0; i < half; ++i)
        jobs[i].out = up[i].data();
    crypto::keccak256Batch(jobs);
}

std::vector<Hash> parents(const std::vector<Hash>& level) {
    std::vector<Hash> up;
    parentsInto(level, up);
    return up;
}

}  // namespace

// Takes the level by value so the loop can overwrite it in place, halving it each pass until one
// node is left; a single leaf is returned unhashed.
Hash merkleUp(std::vector<Hash> level) {
    if (level.empty())
        return Hash{};
    while (level.size() > 1)
        parentsInto(level, level);
    return level[0];
}

// Zero hashes give keccak of the empty input, not the zero Hash that merkleUp returns for an empty
// list.
Hash deriveTraceRoot(const std::vector<Hash>& hashes) {
    if (hashes.empty())
        return crypto::keccak256(BytesView{});
    return merkleUp(hashes);
}

Hash combineAppHash(const Hash& stateRoot, const Hash& traceRoot) {
    return hashPair(stateRoot, traceRoot);
}

TraceLevels buildTraceLevels(const std::vector<Hash>& hashes) {
    TraceLevels levels;
    if (hashes.empty())
        return levels;
    // A tree of n leaves has ceil(log2 n) + 1 levels, so 32 outer slots cover up to 2^31 leaves
    // without reallocating.
    levels.reserve(32);
    levels.push_back(hashes);
    // Each pass appends the parents of the last level, and stopping at size 1 makes the last level
    // always the root.
    while (levels.back().size() > 1)
        levels.push_back(parents(levels.back()));
    return levels;
}

std::optional<TraceProof> traceProofFromLevels(const TraceLevels& levels, std::int64_t index) {
    // The index is checked against the leaf count here, so callers may pass any int64, negatives
    // from a request included.
    if (levels.empty() || index < 0 || static_cast<std::uint64_t>(index) >= levels[0].size())
        return std::nullopt;
    TraceProof out;
    out.proof.reserve(levels.size() - 1);
    auto b = static_cast<std::size_t>(index);
    for (std::size_t l = 0; l + 1 < levels.size(); ++l) {
        const auto& level = levels[l];
        // Odd positions take the left neighbour; even ones take the right neighbour, or themselves
        // when they are the odd last node. Example with three leaves at index 2: level 0 has no
        // index 3, so the sibling is leaf 2 itself; the position becomes 1, which is odd, so level
        // 1 gives node 0 = K(a, b).
        const std::size_t sib = (b % 2 == 1) ? b - 1 : (b + 1 < level.size() ? b + 1 : b);
        out.proof.push_back(level[sib]);
        b /= 2;
    }
    out.leaf = levels[0][static_cast<std::size_t>(index)];
    out.root = levels.back()[0];
    return out;
}

std::optional<TraceProof> traceProof(const std::vector<Hash>& hashes, std::int64_t index) {
    return traceProofFromLevels(buildTraceLevels(hashes), index);
}

Hash traceRootFromProof(const Hash& leaf, std::int64_t index, const std::vector<Hash>& proof) {
    Hash node = leaf;
    // A negative index is treated as position 0 rather than rejected.
    auto b = static_cast<std::uint64_t>(index < 0 ? 0 : index);
    for (const Hash& sib : proof) {
        // The position bit decides the order exactly as parentsInto laid out the pairs, so a proof
        // checked at the wrong position gives a different root.
        node = (b % 2 == 1) ? hashPair(sib, node) : hashPair(node, sib);
        b /= 2;
    }
    return node;
}

Status fillTraceSlice(const TraceLevels& levels,
                      std::int64_t start,
                      std::int64_t end,
                      traceSliceOutput& buf) {
    // Clearing first restarts ProofIdx numbering at 0 for each slice, even when the pool hands
    // back a buffer used by an earlier request.
    buf.clear();
    if (start < end)
        buf.items.reserve(static_cast<std::size_t>(end - start));
    for (std::int64_t i = start; i < end; ++i) {
        auto p = traceProofFromLevels(levels, i);
        // An index past the leaves stops the fill and names that index; the items added before it
        // stay in buf.
        if (!p)
            return fail(formatf("proof failed at idx %d", i));
        traceSliceItem item;
        item.Index = i;
        item.hash = p->leaf;
        item.Root = p->root;
        item.Leaf = p->leaf;
        item.ProofIdx.reserve(p->proof.size());
        for (const Hash& node : p->proof) {
            // try_emplace gives the next position in `unique` only to a node not yet seen in this
            // slice. Siblings shared by neighbouring leaves, such as every upper-level node of a
            // leaf pair, are therefore listed once.
            auto [it, added] =
                buf.indexMap.try_emplace(node, static_cast<std::int64_t>(buf.unique.size()));
            if (added)
                buf.unique.push_back(node);
            item.ProofIdx.push_back(it->second);
        }
        // The proof is moved into the item only after ProofIdx has been built from it.
        item.Proof = std::move(p->proof);
        buf.items.push_back(std::move(item));
    }
    return ok();
}

}  // namespace orvex::app
