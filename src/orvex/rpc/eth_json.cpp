/*
 * Turns chain-index records into Ethereum JSON-RPC objects through JsonWriter sorted objects, so
 * the order of writes in the code does not set the output order. writeTransaction serves block
 * members, by-hash and by-index lookups; the shape changes only the "data" field and the form of
 * v. writeBlockObject writes both full blocks and heads. writeReceipt writes each log through
 * writeLog with the receipt's placement. Block fields that have no source here are written as
 * fixed constants.
 */
#include "orvex/rpc/eth_json.hpp"

#include "orvex/common/hex.hpp"
#include "orvex/crypto/eip55.hpp"

namespace orvex::rpc {

namespace {

constexpr std::string_view kZeroHash =
    "0x0000000000000000000000000000000000000000000000000000000000000000";
// Keccak-256 of the RLP of an empty list: the uncle hash of a block without uncles.
constexpr std::string_view kEmptyUncleHash =
    "0x1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347";

// These types also get "yParity" and "chainId"; other types get neither.
bool hasTypedSignature(std::uint8_t type) {
    return type == 1 || type == 2 || type == 74;
}

// Gives the parity of v's magnitude: v 27 gives "0x1", v 28 gives "0x0", and v 0 gives "0x0".
std::string_view lowBit(const BigInt& v) {
    return boost::multiprecision::bit_test(v < 0 ? BigInt(-v) : v, 0) ? "0x1" : "0x0";
}

void writeFromTo(JsonWriter& w, const app::txRecord& tx) {
    w.key("from");
    writeChecksumAddress(w, tx.From);
    w.key("to");
    if (tx.To)
        writeChecksumAddress(w, *tx.To);
    else
        w.null();
}

}  // namespace

// Reading stops at the first non-hex character, so "1fz" gives 0x1f. The check refuses a shift
// once v already uses its top four bits. A 17th significant digit therefore returns nullopt, while
// leading zeros never overflow.
std::optional<std::uint64_t> leadingHexDigits(std::string_view digits) {
    std::uint64_t v = 0;
    std::size_t n = 0;
    for (char c : digits) {
        const int d = hexDigitValue(c);
        if (d < 0)
            break;
        if (v > (~std::uint64_t{0} >> 4))
            return std::nullopt;
        v = (v << 4) | static_cast<std::uint64_t>(d);
        ++n;
    }
    if (n == 0)
        return std::nullopt;
    return v;
}

void writeBigHex(JsonWriter& w, const BigInt& v) {
    w.string(toHexQuantity(v));
}

void writeBigHexOrNull(JsonWriter& w, const std::optional<BigInt>& v) {
    if (v)
        writeBigHex(w, *v);
    else
        w.null();
}

void writeChecksumAddress(JsonWriter& w, const Address& a) {
    w.string(crypto::toChecksumHex(a));
}

void writeHashText(JsonWriter& w, const Hash& h) {
    w.hexBytes(BytesView(h.bytes.data(), h.bytes.size()));
}

// A non-negative value is written as a plain quantity; a negative one goes through BigInt hex.
void writeQuantity(JsonWriter& w, std::int64_t v) {
    if (v >= 0)
        w.quantity(static_cast<std::uint64_t>(v));
    else
        w.string(toHexQuantity(BigInt(v)));
}

std::optional<std::uint64_t> parseHexPrefixed(std::string_view text) {
    if (!text.starts_with("0x"))
        return std::nullopt;
    return leadingHexDigits(text.substr(2));
}

// Only the length and prefix are checked here; the 64 digits are left to hexToHash.
std::optional<Hash> parseBlockHash(const std::optional<std::string>& text) {
    if (!text || text->size() != 66 || (*text)[0] != '0' ||
        ((*text)[1] != 'x' && (*text)[1] != 'X'))
        return std::nullopt;
    return hexToHash(*text);
}

// A negative Index is clamped to 0.
TxPlacement recordPlacement(const app::txRecord& tx) {
    return TxPlacement{tx.BlockNumber, BytesView(tx.BlockHash.data(), tx.BlockHash.size()),
                       static_cast<std::uint64_t>(tx.Index < 0 ? 0 : tx.Index)};
}

void writeTransaction(JsonWriter& w,
                      const app::txRecord& tx,
                      TxShape shape,
                      const TxPlacement& at,
                      const BigInt& chainId) {
    const bool typed = hasTypedSignature(tx.Type);
    w.beginSortedObject();
    w.key("hash");
    writeHashText(w, tx.hash);
    writeFromTo(w, tx);
    w.quantity("nonce", tx.Nonce);
    w.key("value");
    writeBigHex(w, tx.Value);
    w.key("gasPrice");
    writeBigHex(w, tx.GasPrice);
    w.key("maxFeePerGas");
    writeBigHexOrNull(w, tx.MaxFeePerGas);
    w.key("maxPriorityFeePerGas");
    writeBigHexOrNull(w, tx.MaxPriorityFeePerGas);
    w.quantity("gas", tx.Gas);
    w.hexBytes("input", tx.Input);
    // Block members carry only "input"; the other shapes repeat the same bytes as "data".
    if (shape != TxShape::BlockMember)
        w.hexBytes("data", tx.Input);
    w.quantity("type", tx.Type);
    // A pending transaction writes null for its block number, block hash and index.
    if (at.pending) {
        w.null("blockNumber");
        w.null("blockHash");
        w.null("transactionIndex");
    } else {
        w.quantity("blockNumber", at.blockNumber);
        w.hexBytes("blockHash", at.blockHash);
        w.quantity("transactionIndex", at.index);
    }
    // Only types 1 and 2 write an access list; type 74 is typed but writes none.
    if (tx.Type == 1 || tx.Type == 2) {
        w.key("accessList").beginArray();
        for (const auto& entry : tx.AccessList) {
            w.beginSortedObject();
            w.key("address");
            writeChecksumAddress(w, entry.address);
            w.key("storageKeys").beginArray();
            for (const auto& k : entry.storageKeys)
                writeHashText(w, k);
            w.endArray();
            w.endObject();
        }
        w.endArray();
    }
    // Every shape carries the signature: clients rebuild the signed transaction from it.
    {
        w.key("r");
        writeBigHex(w, tx.R);
        w.key("s");
        writeBigHex(w, tx.S);
        // The by-hash shape reduces v to its parity for the EIP-1559 style types only.
        const bool parityV =
            shape == TxShape::BlockMember ? typed : (tx.Type == 2 || tx.Type == 74);
        if (parityV)
            w.string("v", lowBit(tx.V));
        else {
            w.key("v");
            writeBigHex(w, tx.V);
        }
        if (typed) {
            w.string("yParity", lowBit(tx.V));
            w.key("chainId");
            writeBigHex(w, chainId);
        }
    }
    w.endObject();
}

namespace {

/// The block object; `withTxs` false leaves "transactions" out (the head form).
void writeBlockObject(JsonWriter& w,
                      const app::blockRecord& b,
                      BytesView displayHash,
                      bool withTxs,
                      const std::span<const BlockTx>* fullTxs,
                      BytesView txBlockHash,
                      const BigInt& chainId) {
    w.beginSortedObject();
    // key returns the writer, so writeQuantity writes the value of "number".
    writeQuantity(w.key("number"), b.Height);
    w.hexBytes("hash", displayHash);
    // An empty parent hash is written as 32 zero bytes.
    if (b.ParentHash.empty())
        w.string("parentHash", kZeroHash);
    else
        w.hexBytes("parentHash", b.ParentHash);
    writeQuantity(w.key("timestamp"), b.Time);
    w.key("miner");
    writeChecksumAddress(w, b.Miner);
    w.quantity("gasLimit", b.GasLimit);
    w.quantity("gasUsed", b.GasUsed);
    w.hexBytes("traceRoot", b.TraceRoot);
    w.hexBytes("daCommitment", b.DACommitment);
    w.key("baseFeePerGas");
    writeBigHexOrNull(w, b.BaseFee);
    // A challenge expiry of 0 or below is written as null.
    if (b.ChallengeExpiry > 0)
        w.quantity("challengeExpiry", static_cast<std::uint64_t>(b.ChallengeExpiry));
    else
        w.null("challengeExpiry");
    w.boolean("finalized", b.Finalized);
    w.boolean("invalidated", b.Invalidated);
    w.string("extraData", "0x");
    w.string("sha3Uncles", kEmptyUncleHash);
    w.hexBytes("logsBloom", BytesView(b.LogsBloom.bytes.data(), b.LogsBloom.bytes.size()));
    // "transactionsRoot" reuses TraceRoot.
    w.hexBytes("transactionsRoot", b.TraceRoot);
    w.hexBytes("stateRoot", b.StateRoot);
    w.hexBytes("receiptsRoot", b.ReceiptRoot);
    w.string("size", "0x0");
    if (withTxs) {
        w.key("transactions").beginArray();
        // Without full transactions, the array holds the hashes of TxHashes in their stored order.
        if (fullTxs == nullptr) {
            for (const auto& h : b.TxHashes)
                writeHashText(w, h);
        } else {
            for (const auto& bt : *fullTxs)
                writeTransaction(
                    w, bt.tx, TxShape::BlockMember,
                    TxPlacement{static_cast<std::uint64_t>(b.Height < 0 ? 0 : b.Height),
                                txBlockHash, bt.position},
                    chainId);
        }
        w.endArray();
    }
    w.string("difficulty", "0x0");
    w.string("totalDifficulty", "0x0");
    w.string("nonce", "0x0000000000000000");
    w.string("mixHash", kZeroHash);
    w.key("uncles").beginArray().endArray();
    w.endObject();
}

}  // namespace

void writeBlock(JsonWriter& w,
                const app::blockRecord& b,
                BytesView displayHash,
                const std::span<const BlockTx>* fullTxs,
                BytesView txBlockHash,
                const BigInt& chainId) {
    writeBlockObject(w, b, displayHash, true, fullTxs, txBlockHash, chainId);
}

void writeHead(JsonWriter& w, const app::blockRecord& b, BytesView displayHash) {
    // withTxs is false, so the transaction block hash and chain id passed here are never read.
    writeBlockObject(w, b, displayHash, false, nullptr, displayHash, BigInt(0));
}

void writeLog(JsonWriter& w, const app::liteLog& log, const Hash& txHash, const LogPlacement& at) {
    w.beginSortedObject();
    w.key("address");
    writeChecksumAddress(w, log.address);
    w.key("topics").beginArray();
    for (const auto& t : log.Topics)
        writeHashText(w, t);
    w.endArray();
    w.hexBytes("data", log.Data);
    w.quantity("blockNumber", at.blockNumber);
    w.key("transactionHash");
    writeHashText(w, txHash);
    w.quantity("transactionIndex", at.transactionIndex);
    w.hexBytes("blockHash", at.blockHash);
    w.quantity("logIndex", at.logIndex);
    w.boolean("removed", false);
    w.endObject();
}

void writeReceipt(JsonWriter& w, const app::txRecord& tx, BytesView blockHash) {
    // A record without a receipt is written from a default-constructed receipt.
    static const app::liteReceipt kNone;
    const app::liteReceipt& r = tx.Receipt ? *tx.Receipt : kNone;
    TxPlacement at = recordPlacement(tx);
    // The block hash argument replaces the record's own BlockHash; the number and index still come
    // from the record.
    at.blockHash = blockHash;
    w.beginSortedObject();
    w.key("transactionHash");
    writeHashText(w, tx.hash);
    w.quantity("transactionIndex", at.index);
    w.hexBytes("blockHash", at.blockHash);
    w.quantity("blockNumber", at.blockNumber);
    writeFromTo(w, tx);
    w.quantity("cumulativeGasUsed", r.CumulativeGasUsed);
    w.quantity("gasUsed", r.GasUsed);
    w.key("effectiveGasPrice");
    // Falls back to the transaction's gasPrice when the receipt has no effective price.
    writeBigHex(w, r.EffectiveGasPrice ? *r.EffectiveGasPrice : tx.GasPrice);
    w.key("contractAddress");
    // A zero contract address means no contract was created and is written as null.
    if (r.ContractAddress.isZero())
        w.null();
    else
        writeChecksumAddress(w, r.ContractAddress);
    w.hexBytes("logsBloom", BytesView(r.Bloom.bytes.data(), r.Bloom.bytes.size()));
    w.string("status", r.Status == 1 ? "0x1" : "0x0");
    w.key("logs").beginArray();
    for (const auto& l : r.Logs)
        writeLog(w, l, tx.hash, LogPlacement{at.blockNumber, at.blockHash, at.index, l.Index});
    w.endArray();
    w.quantity("type", tx.Type);
    w.endObject();
}

}  // namespace orvex::rpc
