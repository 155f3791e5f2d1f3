#pragma once

// The builder receipt hash: what a block's builder payment is known by to the quorum
// certificate of its height. Certificate producers compute the same value.

#include "orvex/common/bytes.hpp"
#include "orvex/common/uint256.hpp"

namespace orvex::app {

/// Keccak-256 of the block hash exactly as CometBFT gave it, the payment transaction's hash,
/// and the paid value as minimal big-endian bytes (none for zero).
Hash builderReceiptHash(BytesView blockHash, const Hash& txHash, const uint256& value);

}  // namespace orvex::app
