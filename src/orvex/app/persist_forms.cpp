/*
 * Converts block and transaction index records to and from JSON text: one object per record. Byte
 * fields and large amounts are written as hex, addresses in checksum form, and fields that are
 * zero, false or absent are mostly left out. The readers parse with Boost.JSON and read each field
 * leniently: a missing or wrongly typed field becomes zero, empty or absent. Only text that is not
 * JSON, or a top-level shape that is wrong, makes a decode fail. decodePersistIndex reads a whole
 * snapshot, whose "blocks" object is keyed by decimal height and whose "txs" object holds one
 * entry per transaction.
 */
#include "orvex/app/persist_forms.hpp"

#include <boost/json.hpp>

#include "orvex/common/hex.hpp"
#include "orvex/common/json_writer.hpp"
#include "orvex/common/settings.hpp"
#include "orvex/crypto/eip55.hpp"

namespace orvex::app {

namespace indexhex {

// The "0x" prefix is optional and "0x" alone gives empty bytes. Text that fails to decode also
// gives empty bytes, not an error.
Bytes fromHex(std::string_view text) {
    if (text.starts_with("0x"))
        text.remove_prefix(2);
    if (text.empty())
        return {};
    std::string digits;
    // An odd digit count gets a leading zero. For example, "0xabc" becomes "0abc", which decodes
    // to the bytes 0x0a 0xbc.
    if (text.size() % 2 != 0) {
        digits.reserve(text.size() + 1);
        digits.push_back('0');
    }
    digits.append(text);
    auto decoded = orvex::fromHex(digits);
    return decoded ? std::move(*decoded) : Bytes{};
}

// Empty text means absent. "0x" alone, which strips to no digits, gives 0. For example, "0x1f"
// runs v = 1 and then v = 0x1f = 31. More than 64 digits, leading zeros included, or any non-hex
// character gives nullopt.
std::optional<BigInt> fromHexBig(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    if (text.starts_with("0x"))
        text.remove_prefix(2);
    BigInt v = 0;
    // Amounts of this chain fit in 256 bits; a longer text was not written by this program.
    if (text.size() > 64)
        return std::nullopt;
    for (const char c : text) {
        const int d = hexDigitValue(c);
        if (d < 0)
            return std::nullopt;
        v <<= 4;
        v += d;
    }
    return v;
}

// The empty string stands for absent, and persistTxFromRecordWithLogs leaves the key out when it
// sees one.
std::string bigToHexOptional(const std::optional<BigInt>& v) {
    return v ? toHexQuantity(*v) : std::string();
}

// An absent value is written as "0x0". A base fee saved this way reads back as 0, not as absent.
std::string bigToHexZero(const std::optional<BigInt>& v) {
    return v ? toHexQuantity(*v) : std::string("0x0");
}

}  // namespace indexhex

namespace {

namespace json = boost::json;

// Parameters with every field at its default are not written. Reading such a block back leaves
// daParams null, not an empty object.
bool daParamsEmpty(const DAParams& p) {
    return p.Scheme.empty() && p.K == 0 && p.N == 0 && p.ChunkSize == 0 && p.ChunkCount == 0 &&
           p.BlobID.empty() && p.Providers.empty();
}

const json::value* member(const json::object& o, std::string_view k) {
    return o.if_contains(k);
}

// The returned view points into the JSON object and is valid only while that object lives. A
// missing or non-string member gives an empty view.
std::string_view str(const json::object& o, std::string_view k) {
    const json::value* v = member(o, k);
    if (v == nullptr || !v->is_string())
        return {};
    const auto& s = v->get_string();
    return {s.data(), s.size()};
}

// A missing member, or one that is a double, string or other non-integer, reads as 0.
std::int64_t i64(const json::object& o, std::string_view k) {
    const json::value* v = member(o, k);
    if (v == nullptr)
        return 0;
    if (v->is_int64())
        return v->get_int64();
    if (v->is_uint64())
        return static_cast<std::int64_t>(v->get_uint64());
    return 0;
}

std::uint64_t u64(const json::object& o, std::string_view k) {
    const json::value* v = member(o, k);
    if (v == nullptr)
        return 0;
    if (v->is_uint64())
        return v->get_uint64();
    if (v->is_int64())
        return static_cast<std::uint64_t>(v->get_int64());
    return 0;
}

// Only a JSON true counts. A missing key, a string "true" or a 1 all read as false.
bool flag(const json::object& o, std::string_view k) {
    const json::value* v = member(o, k);
    return v != nullptr && v->is_bool() && v->get_bool();
}

blockRecord blockFromObject(const json::object& o) {
    blockRecord b;
    b.Height = i64(o, "height");
    b.BlockHash = indexhex::fromHex(str(o, "blockHash"));
    b.EVMHash = indexhex::fromHex(str(o, "evmHash"));
    b.StateRoot = indexhex::fromHex(str(o, "stateRoot"));
    b.ReceiptRoot = indexhex::fromHex(str(o, "receiptRoot"));
    b.TraceRoot = indexhex::fromHex(str(o, "traceRoot"));
    b.DACommitment = indexhex::fromHex(str(o, "daCommitment"));
    // daParams is created only when the key holds an object. Non-string entries in "providers" are
    // skipped.
    if (const json::value* v = member(o, "daParams"); v != nullptr && v->is_object()) {
        const json::object& p = v->get_object();
        auto d = std::make_shared<DAParams>();
        d->Scheme = std::string(str(p, "scheme"));
        d->K = i64(p, "k");
        d->N = i64(p, "n");
        d->ChunkSize = i64(p, "chunkSize");
        d->ChunkCount = i64(p, "chunkCount");
        d->BlobID = std::string(str(p, "blobId"));
        if (const json::value* pv = member(p, "providers"); pv != nullptr && pv->is_array())
            for (const auto& e : pv->get_array())
                if (e.is_string())
                    d->Providers.emplace_back(e.get_string().data(), e.get_string().size());
        b.daParams = std::move(d);
    }
    b.Time = i64(o, "time");
    b.GasLimit = u64(o, "gasLimit");
    b.GasUsed = u64(o, "gasUsed");
    b.BaseFee = indexhex::fromHexBig(str(o, "baseFee"));
    b.Miner = hexToAddress(str(o, "miner"));
    // Entries in the "txs" array that are not strings are skipped, not reported.
    if (const json::value* v = member(o, "txs"); v != nullptr && v->is_array())
        for (const auto& e : v->get_array())
            if (e.is_string())
                b.TxHashes.push_back(hexToHash({e.get_string().data(), e.get_string().size()}));
    // The writer leaves these out when they are 0 or false, and the defaults here restore them.
    b.ChallengeExpiry = i64(o, "challengeExpiry");
    b.Finalized = flag(o, "finalized");
    b.Invalidated = flag(o, "invalidated");
    b.DisputeAt = i64(o, "disputeAt");
    return b;
}

txRecord txFromObject(const json::object& o) {
    txRecord t;
    t.hash = hexToHash(str(o, "hash"));
    t.From = hexToAddress(str(o, "from"));
    // An absent or empty "to" leaves To unset.
    if (const auto to = str(o, "to"); !to.empty())
        t.To = hexToAddress(to);
    t.Nonce = u64(o, "nonce");
    t.Value = indexhex::fromHexBig(str(o, "value")).value_or(BigInt(0));
    t.GasPrice = indexhex::fromHexBig(str(o, "gasPrice")).value_or(BigInt(0));
    t.Gas = u64(o, "gas");
    t.Input = indexhex::fromHex(str(o, "input"));
    t.MaxFeePerGas = indexhex::fromHexBig(str(o, "maxFeePerGas"));
    t.MaxPriorityFeePerGas = indexhex::fromHexBig(str(o, "maxPriorityFeePerGas"));
    // The stored number is cut to 8 bits by the cast, so 256 would read as 0.
    t.Type = static_cast<std::uint8_t>(u64(o, "type"));
    t.BlockHash = indexhex::fromHex(str(o, "blockHash"));
    t.BlockNumber = u64(o, "blockNumber");
    t.Index = i64(o, "index");
    if (const json::value* rv = member(o, "receipt"); rv != nullptr && rv->is_object()) {
        const json::object& r = rv->get_object();
        auto lr = std::make_shared<liteReceipt>();
        lr->Status = u64(r, "status");
        lr->CumulativeGasUsed = u64(r, "cumulativeGasUsed");
        lr->GasUsed = u64(r, "gasUsed");
        // A "logs" null, which the writer emits for no logs or when logs are left out, leaves the
        // receipt with no logs. Entries that are not objects are skipped.
        if (const json::value* lv = member(r, "logs"); lv != nullptr && lv->is_array()) {
            for (const auto& e : lv->get_array()) {
                if (!e.is_object())
                    continue;
                const json::object& l = e.get_object();
                liteLog log;
                // Only address, topics, data and logIndex are read. The per-log block and
                // transaction fields the writer repeats are ignored.
                log.address = hexToAddress(str(l, "address"));
                if (const json::value* tv = member(l, "topics"); tv != nullptr && tv->is_array())
                    for (const auto& topic : tv->get_array())
                        if (topic.is_string())
                            log.Topics.push_back(hexToHash(
                                {topic.get_string().data(), topic.get_string().size()}));
                log.Data = indexhex::fromHex(str(l, "data"));
                log.Index = u64(l, "logIndex");
                lr->Logs.push_back(std::move(log));
            }
        }
        t.Receipt = std::move(lr);
    }
    return t;
}

// Fails with the parser's message on bad JSON, and also when the top-level value is valid JSON but
// not an object.
Result<json::object> parseObject(std::string_view text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec)
        return fail(ec.message());
    if (!v.is_object())
        return fail("not a JSON object");
    return std::move(v.get_object());
}

}  // namespace

persistBlock persistBlockFromRecord(const blockRecord& rec) {
    JsonWriter w;
    w.beginObject();
    w.int64("height", rec.Height);
    w.hexBytes("blockHash", rec.BlockHash);
    w.hexBytes("evmHash", rec.EVMHash);
    w.hexBytes("stateRoot", rec.StateRoot);
    w.hexBytes("receiptRoot", rec.ReceiptRoot);
    w.hexBytes("traceRoot", rec.TraceRoot);
    // The encoded text is never empty ("0x" at least), so the key is always written.
    w.hexBytes("daCommitment", rec.DACommitment);
    // A null or all-default parameter set is omitted. This matches blockFromObject, which leaves
    // daParams null when the key is absent.
    if (rec.daParams && !daParamsEmpty(*rec.daParams)) {
        w.key("daParams");
        writeDAParams(w, *rec.daParams);
    }
    w.int64("time", rec.Time);
    w.uint64("gasLimit", rec.GasLimit);
    w.uint64("gasUsed", rec.GasUsed);
    w.string("baseFee", indexhex::bigToHexZero(rec.BaseFee));
    w.string("miner", crypto::toChecksumHex(rec.Miner));
    w.key("txs").beginArray();
    for (const auto& h : rec.TxHashes)
        w.hexBytes(h.view());
    w.endArray();
    // These keys are written only when they are set. The readers default them back to 0 and false.
    if (rec.ChallengeExpiry != 0)
        w.int64("challengeExpiry", rec.ChallengeExpiry);
    if (rec.Finalized)
        w.boolean("finalized", true);
    if (rec.Invalidated)
        w.boolean("invalidated", true);
    if (rec.DisputeAt != 0)
        w.int64("disputeAt", rec.DisputeAt);
    w.endObject();
    return {rec.Height, w.take()};
}

persistTx persistTxFromRecordWithLogs(bool withLogs, const txRecord& rec) {
    JsonWriter w;
    // The hash text is built once and reused as every log's "transactionHash".
    const std::string hashText = hexData(rec.hash.view());
    w.beginObject();
    w.string("hash", hashText);
    w.string("from", crypto::toChecksumHex(rec.From));
    if (rec.To)
        w.string("to", crypto::toChecksumHex(*rec.To));
    w.uint64("nonce", rec.Nonce);
    w.string("value", toHexQuantity(rec.Value));
    w.string("gasPrice", toHexQuantity(rec.GasPrice));
    w.uint64("gas", rec.Gas);
    // Empty input is left out, and fromHex reads the missing key back as empty bytes.
    if (!rec.Input.empty())
        w.hexBytes("input", rec.Input);
    if (const auto s = indexhex::bigToHexOptional(rec.MaxFeePerGas); !s.empty())
        w.string("maxFeePerGas", s);
    if (const auto s = indexhex::bigToHexOptional(rec.MaxPriorityFeePerGas); !s.empty())
        w.string("maxPriorityFeePerGas", s);
    w.uint64("type", rec.Type);
    w.hexBytes("blockHash", rec.BlockHash);
    w.uint64("blockNumber", rec.BlockNumber);
    w.int64("index", rec.Index);
    if (rec.Receipt) {
        const liteReceipt& r = *rec.Receipt;
        w.key("receipt").beginObject();
        w.uint64("status", r.Status);
        w.uint64("cumulativeGasUsed", r.CumulativeGasUsed);
        w.uint64("gasUsed", r.GasUsed);
        // Leaving logs out on purpose and having none both write null. Once read back, the two
        // cases cannot be told apart.
        if (!withLogs || r.Logs.empty()) {
            w.null("logs");
        } else {
            w.key("logs").beginArray();
            for (const auto& l : r.Logs) {
                w.beginObject();
                w.string("address", crypto::toChecksumHex(l.address));
                w.key("topics").beginArray();
                for (const auto& t : l.Topics)
                    w.hexBytes(t.view());
                w.endArray();
                w.string("data", l.Data.empty() ? std::string() : hexData(l.Data));
                // Each log repeats the enclosing transaction's block and position, so the stored
                // log object reads on its own.
                w.uint64("blockNumber", rec.BlockNumber);
                w.string("transactionHash", hashText);
                w.int64("transactionIndex", rec.Index);
                w.hexBytes("blockHash", rec.BlockHash);
                w.uint64("logIndex", l.Index);
                w.endObject();
            }
            w.endArray();
        }
        w.endObject();
    }
    w.endObject();
    return {rec.hash, w.take()};
}

// The parse error is wrapped with "decode block". Field-level problems never fail, since
// blockFromObject defaults them.
Result<blockRecord> blockRecordFromPersist(std::string_view text) {
    auto o = parseObject(text);
    if (!o)
        return fail(o.error().wrap("decode block"));
    return blockFromObject(*o);
}

Result<txRecord> txRecordFromPersist(std::string_view text) {
    auto o = parseObject(text);
    if (!o)
        return fail(o.error().wrap("decode tx"));
    return txFromObject(*o);
}

// Any parse failure or entry that is not an object fails the whole snapshot, so a partial index is
// never returned.
Result<PersistedIndex> decodePersistIndex(std::string_view text) {
    auto doc = parseObject(text);
    if (!doc)
        return fail(doc.error());
    PersistedIndex out;
    const json::value* blocks = member(*doc, "blocks");
    const json::value* txs = member(*doc, "txs");
    // A missing or null "blocks" or "txs" counts as empty, and any other non-object type is
    // rejected.
    if ((blocks != nullptr && !blocks->is_object() && !blocks->is_null()) ||
        (txs != nullptr && !txs->is_object() && !txs->is_null()))
        return fail("\"blocks\" and \"txs\" must be objects");
    if (blocks != nullptr && blocks->is_object()) {
        for (const auto& [k, v] : blocks->get_object()) {
            if (!v.is_object())
                return fail("block " + std::string(k) + " is not an object");
            // A key that is not a decimal number is stored at height 0.
            const auto height = parseDecimalInt64({k.data(), k.size()});
            out.blocks[height.value_or(0)] =
                std::make_shared<blockRecord>(blockFromObject(v.get_object()));
        }
    }
    if (txs != nullptr && txs->is_object()) {
        for (const auto& [k, v] : txs->get_object()) {
            if (!v.is_object())
                return fail("transaction " + std::string(k) + " is not an object");
            txRecord t = txFromObject(v.get_object());
            // Transactions are keyed by the hash inside each record, and the JSON key itself is
            // not used.
            const Hash key = t.hash;
            out.txs[key] = std::move(t);
        }
    }
    return out;
}

}  // namespace orvex::app
