#pragma once

// Transaction receipts, their 2048-bit log bloom, and the RLP forms of logs and receipts.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvex/common/bytes.hpp"
#include "orvex/common/uint256.hpp"
#include "orvex/state/state_db.hpp"

namespace orvex::core {

/// 2048-bit bloom filter over log addresses and topics.
using Bloom = FixedBytes<256>;

inline constexpr std::uint8_t kReceiptStatusFailed = 0;
inline constexpr std::uint8_t kReceiptStatusSuccessful = 1;

struct Receipt {
    std::uint8_t type = 0;  // transaction type: 0 legacy, 1 access list, 2 dynamic fee, ...
    std::uint8_t status = kReceiptStatusFailed;
    std::uint64_t cumulativeGasUsed = 0;
    std::uint64_t gasUsed = 0;
    std::vector<state::Log> logs;
    Bloom bloom;
    std::optional<Address> contractAddress;  // set for creations, whether or not they succeeded
    Hash txHash;
    std::uint32_t txIndex = 0;
    std::uint64_t blockNumber = 0;
    Hash blockHash;
    uint256 effectiveGasPrice;
};

/// Sets the three bloom bits selected by Keccak-256 of `data`.
void addToBloom(Bloom& bloom, BytesView data);
/// Bloom of the logs' addresses and topics.
Bloom logsBloom(std::span<const state::Log> logs);

/// Sets the bits of many values into their blooms, the values' hashes taken as one batch (the
/// thread's cache of recent values answers the repeated ones at once). A bloom added to must
/// stay in place until `finish`.
class BloomBatch {
public:
    void add(Bloom& into, BytesView value);
    /// Sets the bits of every value added since the last call.
    void finish();

private:
    struct Item {
        Bloom* into;
        BytesView value;
        Hash hash;
    };
    std::vector<Item> waiting_;
};
/// True when every bit `data` selects is set (the entry may be present).
bool bloomContains(const Bloom& bloom, BytesView data);
/// The three bloom bit numbers (0..2047) a value sets, for testing many blooms for one value.
struct BloomBits {
    std::uint16_t bit[3];
};
BloomBits bloomBitsOf(BytesView data);
bool bloomContainsBits(const Bloom& bloom, const BloomBits& bits);

/// RLP of one log: [address, [topics...], data].
void appendLogRlp(Bytes& out, const state::Log& log);
/// RLP list of the logs.
Bytes encodeLogs(std::span<const state::Log> logs);
/// Keccak-256 of the RLP list of the logs (the state tests' "logs" hash).
Hash logsHash(std::span<const state::Log> logs);

/// Consensus encoding: rlp([status, cumulativeGasUsed, bloom, logs]), behind the type byte for
/// typed transactions. The form hashed into the receipts trie.
Bytes encodeReceipt(const Receipt& r);

}  // namespace orvex::core
