/*
 * Hashes the block hash bytes, the 32-byte payment transaction hash and the value's minimal
 * big-endian bytes, concatenated in that order, with Keccak-256.
 */
#include "orvex/app/builder_receipt.hpp"

#include "orvex/crypto/keccak.hpp"

namespace orvex::app {

Hash builderReceiptHash(BytesView blockHash, const Hash& txHash, const uint256& value) {
    const Bytes amount = value.toMinimalBigEndian();
    Bytes in;
    in.reserve(blockHash.size() + 32 + amount.size());
    in.insert(in.end(), blockHash.begin(), blockHash.end());
    in.insert(in.end(), txHash.data(), txHash.data() + 32);
    in.insert(in.end(), amount.begin(), amount.end());
    return crypto::keccak256(in);
}

}  // namespace orvex::app
