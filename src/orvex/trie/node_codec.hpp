#pragma once

// RLP encoding and decoding of trie nodes. Private to the trie library: written directly into
// a reused buffer, since this is the hashing hot path.

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"
#include "orvex/trie/node.hpp"

namespace orvex::trie::detail {

/// Appends the node's RLP to `out`. Every child's `ref` must be valid.
void encodeNode(const Node* n, Bytes& out);

/// Builds the node encoded in `enc` (a full node, 2 or 17 items) with nodes from `pool`;
/// children referenced by hash become hash stubs, embedded children are decoded in place.
/// `hash` is the node's hash when it was loaded by hash (ignored for short encodings).
/// The result is marked hashed and stored.
Result<Node*> decodeNode(BytesView enc, const Hash* hash, NodePool& pool);

}  // namespace orvex::trie::detail
