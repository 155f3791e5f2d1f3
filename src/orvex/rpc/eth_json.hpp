#pragma once

// JSON forms of the Ethereum JSON-RPC answers built from the chain index: value forms (hex
// quantities, big hex, checksum addresses), blocks, the three transaction shapes, receipts and
// logs. Objects are written with their members sorted by key (JsonWriter sorted objects).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvex/app/records.hpp"
#include "orvex/common/bigint.hpp"
#include "orvex/common/bytes.hpp"
#include "orvex/common/json_writer.hpp"

namespace orvex::rpc {

// ---- value forms ----

/// Big hex: "0x" + lower-case digits without leading zeros ("0x0").
void writeBigHex(JsonWriter& w, const BigInt& v);
/// Big hex, or null when absent.
void writeBigHexOrNull(JsonWriter& w, const std::optional<BigInt>& v);
/// "0x" + 40 hex digits in EIP-55 mixed case.
void writeChecksumAddress(JsonWriter& w, const Address& a);
/// Hash text: "0x" + 64 lower-case digits.
void writeHashText(JsonWriter& w, const Hash& h);
/// A signed count as a hex quantity; negative values (never expected) as "-0x..".
void writeQuantity(JsonWriter& w, std::int64_t v);

// ---- parameter forms ----
// The lenient readers below are kept for callers that want them; methods read their
// parameters with the strict readers of eth_params.hpp.

/// Hex digits (no prefix) read up to the first non-digit; nullopt when there is none or the
/// number needs more than 64 bits.
std::optional<std::uint64_t> leadingHexDigits(std::string_view digits);
/// "0x" + hex digits read up to the first non-digit; nullopt when there is no "0x" prefix, no
/// digit, or the number needs more than 64 bits.
std::optional<std::uint64_t> parseHexPrefixed(std::string_view text);
/// A block hash parameter: "0x"/"0X" and exactly 66 characters, else nullopt.
std::optional<Hash> parseBlockHash(const std::optional<std::string>& text);

// ---- objects ----

enum class TxShape : std::uint8_t {
    BlockMember,      // inside a block with the full flag
    ByHash,           // eth_getTransactionByHash
    ByBlockAndIndex,  // eth_getTransactionBy{BlockHash,BlockNumber}AndIndex
};

/// Where a transaction object says it sits (block member and by block and index: from the
/// block; by hash: from the record).
struct TxPlacement {
    std::uint64_t blockNumber = 0;
    BytesView blockHash;
    std::uint64_t index = 0;
    /// Waiting in the mempool: block number, block hash and index are written as null.
    bool pending = false;
};

/// The placement of a transaction waiting in the mempool.
inline TxPlacement pendingPlacement() {
    TxPlacement at;
    at.pending = true;
    return at;
}

/// The placement the by-hash shape uses: the record's own BlockNumber, BlockHash and Index.
TxPlacement recordPlacement(const app::txRecord& tx);

void writeTransaction(JsonWriter& w,
                      const app::txRecord& tx,
                      TxShape shape,
                      const TxPlacement& at,
                      const BigInt& chainId);

/// A block member transaction together with its position in the block's TxHashes.
struct BlockTx {
    std::uint64_t position = 0;
    app::txRecord tx;
};

/// The block object. `fullTxs` null writes the hashes of TxHashes; otherwise the given
/// transactions as block members, with "blockHash" = `txBlockHash`.
void writeBlock(JsonWriter& w,
                const app::blockRecord& b,
                BytesView displayHash,
                const std::span<const BlockTx>* fullTxs,
                BytesView txBlockHash,
                const BigInt& chainId);

/// The head form of a block (what a "newHeads" subscriber receives): the block object without
/// "transactions".
void writeHead(JsonWriter& w, const app::blockRecord& b, BytesView displayHash);

/// Where a log says it sits.
struct LogPlacement {
    std::uint64_t blockNumber = 0;
    BytesView blockHash;
    std::uint64_t transactionIndex = 0;
    std::uint64_t logIndex = 0;
};

void writeLog(JsonWriter& w, const app::liteLog& log, const Hash& txHash, const LogPlacement& at);

/// The receipt object of a record that has a receipt, placed in the block named `blockHash`.
void writeReceipt(JsonWriter& w, const app::txRecord& tx, BytesView blockHash);

}  // namespace orvex::rpc
