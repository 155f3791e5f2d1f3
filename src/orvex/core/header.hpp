#pragma once

// Block header in the Ethereum layout: 15 fields, then the optional fields added by later forks
// (base fee from London; withdrawals root from Shanghai; blob gas and beacon root from Cancun).

#include <array>
#include <cstdint>
#include <optional>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"
#include "orvex/common/uint256.hpp"

namespace orvex::core {

using Bloom = FixedBytes<256>;
using BlockNonce = FixedBytes<8>;

/// Keccak-256 of the RLP of an empty list: the uncle hash of a block without uncles.
extern const Hash
    kEmptyUncleHash;  // 1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347
/// Root of an empty trie: the transactions/receipts/withdrawals root of an empty block.
extern const Hash
    kEmptyRootHash;  // 56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421

struct Header {
    Hash parentHash;
    Hash uncleHash;
    Address coinbase;
    Hash stateRoot;
    Hash txRoot;
    Hash receiptRoot;
    Bloom bloom;
    uint256 difficulty;
    std::uint64_t number = 0;
    std::uint64_t gasLimit = 0;
    std::uint64_t gasUsed = 0;
    std::uint64_t time = 0;
    Bytes extra;
    Hash mixDigest;
    BlockNonce nonce;
    std::optional<uint256> baseFee;
    std::optional<Hash> withdrawalsHash;
    std::optional<std::uint64_t> blobGasUsed;
    std::optional<std::uint64_t> excessBlobGas;
    std::optional<Hash> parentBeaconRoot;

    /// RLP list. An optional field is written when it or any later optional field is set (a
    /// missing earlier one is written as zero), so the pre-London header has 15 fields.
    Bytes encode() const;
    /// Keccak-256 of `encode()`.
    Hash hash() const;
    /// Strict decoding of `encode()`'s form (15 to 20 fields).
    static Result<Header> decode(BytesView rlp);

    friend bool operator==(const Header&, const Header&) = default;
};

/// EIP-1559 base fee of a block whose parent is `parent` (elasticity 2, change denominator 8);
/// `initialBaseFee` when the parent has none.
uint256 calcBaseFee(const Header& parent, const uint256& initialBaseFee = uint256{1000000000});

}  // namespace orvex::core
