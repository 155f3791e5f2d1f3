#pragma once

// The persisted forms of the chain index: the JSON of a block and of a transaction as the
// snapshot file and the key-value store hold them, the conversions from and to the in-memory
// records, and the whole-index snapshot document.
//
// Keys keep a fixed order (the order below), and a key marked "omitted" is left out when its
// value is empty, zero or false. What is not carried (a block's parent hash; a transaction's
// signature values; a receipt's bloom, contract address, effective gas price and truncation
// flag) comes back empty after a reload.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "orvex/app/records.hpp"
#include "orvex/common/bigint.hpp"
#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"

namespace orvex::app {

/// A block in its persisted form: compact JSON of "height", "blockHash", "evmHash",
/// "stateRoot", "receiptRoot", "traceRoot", "daCommitment", "daParams" (omitted), "time",
/// "gasLimit", "gasUsed", "baseFee", "miner", "txs", "challengeExpiry", "finalized",
/// "invalidated", "disputeAt" (the last four omitted).
struct persistBlock {
    std::int64_t height = 0;
    std::string json;
};

/// A transaction in its persisted form: compact JSON of "hash", "from", "to" (omitted),
/// "nonce", "value", "gasPrice", "gas", "input", "maxFeePerGas", "maxPriorityFeePerGas" (these
/// four omitted), "type", "blockHash", "blockNumber", "index", "receipt" (omitted; "status",
/// "cumulativeGasUsed", "gasUsed", "logs": an array, or null without logs).
struct persistTx {
    Hash hash;
    std::string json;
};

persistBlock persistBlockFromRecord(const blockRecord& rec);
/// Without `withLogs` the receipt is written with "logs": null.
persistTx persistTxFromRecordWithLogs(bool withLogs, const txRecord& rec);

/// The record of a persisted block or transaction; fails on text that is not a JSON object.
Result<blockRecord> blockRecordFromPersist(std::string_view json);
Result<txRecord> txRecordFromPersist(std::string_view json);

using PersistedBlocks = std::unordered_map<std::int64_t, std::shared_ptr<blockRecord>>;
using PersistedTxs = std::unordered_map<Hash, txRecord, FixedBytesHasher>;

struct PersistedIndex {
    PersistedBlocks blocks;
    PersistedTxs txs;
};

/// Decodes a snapshot document {"blocks": {height: block}, "txs": {hash: tx}}. A member key
/// that is not a height gives height 0; transactions are filed under their "hash" value.
/// Fails, installing nothing, when the text is not such a document.
Result<PersistedIndex> decodePersistIndex(std::string_view text);

/// The hex conversions of the persisted forms (more forgiving than the gateway's: what they
/// read was written by this program).
namespace indexhex {
/// Empty text or bare "0x": empty. One leading "0x" is dropped, an odd count of digits gets a
/// leading "0"; invalid hex: empty.
Bytes fromHex(std::string_view text);
/// Empty: absent; bare "0x": 0; otherwise base 16 (absent when not hex).
std::optional<BigInt> fromHexBig(std::string_view text);
/// Absent: "" (the key is left out); otherwise a hex quantity.
std::string bigToHexOptional(const std::optional<BigInt>& v);
/// Absent: "0x0"; otherwise a hex quantity.
std::string bigToHexZero(const std::optional<BigInt>& v);
}  // namespace indexhex

}  // namespace orvex::app
