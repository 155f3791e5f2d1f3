#pragma once

// Trace roots: a pairwise Keccak-256 Merkle root over a block's recorded transaction hashes.

#include <vector>

#include "orvex/common/bytes.hpp"

namespace orvex::app {

/// Root of a non-empty list: parents are K(left ‖ right); an odd last node pairs with itself.
Hash merkleUp(std::vector<Hash> level);
/// K("") for no transactions, otherwise merkleUp.
Hash deriveTraceRoot(const std::vector<Hash>& hashes);
/// The application hash: K(state root ‖ trace root).
Hash combineAppHash(const Hash& stateRoot, const Hash& traceRoot);

}  // namespace orvex::app
