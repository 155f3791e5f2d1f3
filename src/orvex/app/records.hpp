#pragma once

// The records of the chain index: blocks, transactions and their compact receipts and logs,
// filled by block finalization and copied out to readers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvex/common/bigint.hpp"
#include "orvex/common/bytes.hpp"
#include "orvex/core/receipt.hpp"
#include "orvex/core/transaction.hpp"

namespace orvex {
class JsonWriter;
}

namespace orvex::app {

struct DAParams {
    std::string Scheme;
    std::int64_t K = 0;
    std::int64_t N = 0;
    std::int64_t ChunkSize = 0;
    std::int64_t ChunkCount = 0;
    std::string BlobID;
    std::vector<std::string> Providers;
    friend bool operator==(const DAParams&, const DAParams&) = default;
};

/// `p` as a JSON object, each member omitted when empty or zero: in declaration order (the
/// persisted form) or with sorted keys (the JSON-RPC answers).
void writeDAParams(JsonWriter& w, const DAParams& p, bool sortedKeys = false);

struct liteLog {
    Address address;
    std::vector<Hash> Topics;
    Bytes Data;
    std::uint64_t Index = 0;
    friend bool operator==(const liteLog&, const liteLog&) = default;
};

struct liteReceipt {
    std::uint64_t Status = 0;
    std::uint64_t CumulativeGasUsed = 0;
    std::uint64_t GasUsed = 0;
    std::vector<liteLog> Logs;
    core::Bloom Bloom;
    Address ContractAddress;
    std::optional<BigInt> EffectiveGasPrice;
    bool LogsTruncated = false;
};

struct txRecord {
    Hash hash;
    Address From;
    std::optional<Address> To;
    std::uint64_t Nonce = 0;
    BigInt Value;
    BigInt GasPrice;
    std::uint64_t Gas = 0;
    Bytes Input;
    std::optional<BigInt> MaxFeePerGas;
    std::optional<BigInt> MaxPriorityFeePerGas;
    std::uint8_t Type = 0;
    /// The declared access list of types 1 and 2 (empty for the other types).
    core::AccessList AccessList;
    Bytes BlockHash;
    std::uint64_t BlockNumber = 0;
    std::int64_t Index = 0;
    /// Shared and never mutated in place: a receipt is only ever replaced by a new one.
    std::shared_ptr<const liteReceipt> Receipt;
    BigInt R;
    BigInt S;
    BigInt V;
};

struct blockRecord {
    std::int64_t Height = 0;
    Bytes BlockHash;
    Bytes EVMHash;
    Bytes ParentHash;
    Bytes StateRoot;
    Bytes ReceiptRoot;
    Bytes TraceRoot;
    Bytes DACommitment;
    std::shared_ptr<DAParams> daParams;
    std::int64_t Time = 0;
    std::uint64_t GasLimit = 0;
    std::uint64_t GasUsed = 0;
    std::optional<BigInt> BaseFee;
    Address Miner;
    /// OR of the recorded receipts' blooms: what bloom-filtering clients read for the block,
    /// while the hashed EVM header keeps the executor's own value.
    core::Bloom LogsBloom;
    std::vector<Hash> TxHashes;
    std::int64_t ChallengeExpiry = 0;
    bool Finalized = false;
    bool Invalidated = false;
    std::int64_t DisputeAt = 0;
};

/// Compact copy of an executor receipt; without `keepLogs` the logs are left out and the bloom
/// zeroed.
liteReceipt receiptToLite(const core::Receipt& r, bool keepLogs);
std::optional<liteReceipt> receiptToLite(const core::Receipt* r, bool keepLogs);

/// Bloom of the logs' addresses and topics (data is not added).
core::Bloom bloomFromLiteLogs(const std::vector<liteLog>& logs);
/// Adds the logs' addresses and topics to `into` through `batch` (set at its finish).
void addLiteLogs(core::BloomBatch& batch, core::Bloom& into, const std::vector<liteLog>& logs);

/// Deep copy (byte lists, hashes, base fee and DA parameters copied afresh).
std::shared_ptr<blockRecord> cloneBlockRecord(const std::shared_ptr<const blockRecord>& rec);

}  // namespace orvex::app
