// Blocks, transactions, receipts, logs and uncles, answered from the application's index
// through its copying accessors. Lookups that find nothing answer null (or an empty log list);
// only missing parameters and an oversized log range are errors.

#include <limits>
#include <vector>

#include <boost/json.hpp>

#include "orvex/app/app.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/rpc/eth_json.hpp"
#include "orvex/rpc/gateway.hpp"
#include "orvex/rpc/log_filter.hpp"

namespace orvex::rpc {

namespace {

using app::blockRecord;
using app::OrvexApp;
using app::txRecord;

constexpr std::int64_t kDefaultLogsMax = 5000;

RpcOutcome missingParam() {
    return RpcOutcome::error("missing param");
}

BytesView view(const Bytes& b) {
    return BytesView(b.data(), b.size());
}

const Bytes& displayHash(const blockRecord& b) {
    return blockDisplayHash(b);
}

/// The block hash a transaction found by its own hash names: the hash its block answers with,
/// not the CometBFT hash the record keeps, so that a receipt leads back to the same block.
Bytes ethBlockHash(OrvexApp& a, const txRecord& tx) {
    if (tx.BlockNumber <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        if (auto h = a.RPC_GetEthBlockHash(static_cast<std::int64_t>(tx.BlockNumber)))
            return std::move(*h);
    return tx.BlockHash;
}

std::shared_ptr<blockRecord> blockAt(OrvexApp& a, std::uint64_t height) {
    if (height > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return nullptr;
    return a.RPC_GetBlockByNumber(static_cast<std::int64_t>(height));
}

/// The first height the index holds: what "earliest" names on a chain whose genesis is not a
/// held block and whose oldest blocks may have been pruned.
std::uint64_t earliestHeld(OrvexApp& a) {
    const std::int64_t h = a.RPC_StateAvailability(0).earliest;
    return h < 0 ? 0 : static_cast<std::uint64_t>(h);
}

std::shared_ptr<blockRecord> blockBySelector(OrvexApp& a, const RpcParams& p) {
    const auto text = p.string(0);
    if (text && *text == "earliest")
        return blockAt(a, earliestHeld(a));
    return blockAt(a, parseBlockSelector(text, a.RPC_BlockNumber()));
}

std::shared_ptr<blockRecord> blockByHashParam(OrvexApp& a, const RpcParams& p) {
    const auto h = parseBlockHash(p.string(0));
    return h ? a.RPC_GetBlockByHash(*h) : nullptr;
}

RpcOutcome blockObject(OrvexApp& a, const blockRecord& b, BytesView display, bool full) {
    JsonWriter w;
    if (!full) {
        writeBlock(w, b, display, nullptr, display, BigInt(0));
        return RpcOutcome::json(w.take());
    }
    std::vector<BlockTx> txs;
    txs.reserve(b.TxHashes.size());
    for (std::size_t i = 0; i < b.TxHashes.size(); ++i)
        if (auto tx = a.RPC_GetTx(b.TxHashes[i]))
            txs.push_back(BlockTx{i, std::move(*tx)});
    const std::span<const BlockTx> list(txs);
    writeBlock(w, b, display, &list, display, a.RPC_ChainID());
    return RpcOutcome::json(w.take());
}

RpcOutcome txCount(const std::shared_ptr<blockRecord>& b) {
    return RpcOutcome::string(hexQuantity(b ? b->TxHashes.size() : 0));
}

/// The by-block-and-index answer for the index in parameter 1.
RpcOutcome txInBlock(OrvexApp& a,
                     const std::shared_ptr<blockRecord>& b,
                     BytesView blockHash,
                     const RpcParams& p) {
    if (!b)
        return RpcOutcome::null();
    const std::uint64_t index = parseHexPrefixed(p.text(1)).value_or(0);
    if (index >= b->TxHashes.size())
        return RpcOutcome::null();
    const auto tx = a.RPC_GetTx(b->TxHashes[index]);
    if (!tx)
        return RpcOutcome::null();
    JsonWriter w;
    writeTransaction(w, *tx, TxShape::ByBlockAndIndex,
                     TxPlacement{tx->BlockNumber, blockHash, index}, a.RPC_ChainID());
    return RpcOutcome::json(w.take());
}

// ---- eth_getLogs ----

std::string_view stringOf(const boost::json::value& v) {
    const auto& s = v.get_string();
    return std::string_view(s.data(), s.size());
}

/// A text member of the filter; empty when absent or of another type.
std::string textMember(const boost::json::object& f, std::string_view key) {
    const auto* v = f.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(stringOf(*v)) : std::string();
}

/// The most logs one range query answers; a setting below 1 means the default.
std::size_t logsCap(std::int64_t logsMax) {
    return static_cast<std::size_t>(logsMax < 1 ? kDefaultLogsMax : logsMax);
}

RpcOutcome logsByBlockHash(OrvexApp& a, const std::string& hashText, const LogFilter& filter) {
    JsonWriter w;
    w.beginArray();
    const auto h = parseBlockHash(hashText);
    std::size_t count = 0;
    // Logs held in memory only: this path never reads the key-value store.
    if (const auto b = h ? a.RPC_GetBlockByHash(*h) : nullptr)
        appendBlockLogs(w, a, *b, filter, LogSource::Memory, std::numeric_limits<std::size_t>::max(),
                        count);
    w.endArray();
    return RpcOutcome::json(w.take());
}

/// `collectLogs`: ascending heights from..to inclusive, stopping at the cap.
RpcOutcome collectLogs(OrvexApp& a,
                       std::uint64_t from,
                       std::uint64_t to,
                       const LogFilter& filter,
                       std::size_t cap,
                       const CancelToken& cancel) {
    std::size_t count = 0;
    JsonWriter w;
    w.beginArray();
    for (std::uint64_t height = from;; ++height) {
        if (cancel.cancelled())
            break;
        if (const auto b = blockAt(a, height))
            appendBlockLogs(w, a, *b, filter, LogSource::WithStore, cap, count);
        if (count >= cap || height == to)  // `to` may be the largest 64-bit value
            break;
    }
    w.endArray();
    return RpcOutcome::json(w.take());
}

RpcOutcome getLogs(OrvexApp& a, std::int64_t logsMax, const RpcParams& p, RpcCallContext& ctx) {
    if (p.empty())
        return missingParam();
    const boost::json::value param = p.json(0);
    static const boost::json::object kEmpty;
    const boost::json::object& f = param.is_object() ? param.get_object() : kEmpty;
    const LogFilter filter = readLogFilter(f);
    if (const std::string bh = textMember(f, "blockHash"); !bh.empty())
        return logsByBlockHash(a, bh, filter);

    // A missing "fromBlock" and the head tags mean the head, as clients expect: polling for new
    // logs must not scan from genesis (and fail once the chain outgrows the range limit).
    // Other text without digits means block 0 for "fromBlock" and the head for "toBlock".
    const std::uint64_t head = a.RPC_BlockNumber();
    const std::string fromText = textMember(f, "fromBlock");
    const std::string toText = textMember(f, "toBlock");
    std::uint64_t from = parseHexPrefixed(fromText).value_or(0);
    if (fromText.empty() || fromText == "latest" || fromText == "pending")
        from = head;
    else if (fromText == "earliest")
        from = earliestHeld(a);
    const std::uint64_t to =
        toText == "earliest" ? earliestHeld(a) : parseHexPrefixed(toText).value_or(head);
    const std::int64_t limit = ctx.logsMaxRange < 1 ? kRpcDefaultLogsMaxRange : ctx.logsMaxRange;
    // to - from + 1 > limit, written so that the whole 64-bit range cannot wrap.
    if (to >= from && to - from >= static_cast<std::uint64_t>(limit))
        return RpcOutcome::error("log range too large (max " + std::to_string(limit) + " blocks)");
    if (to < from)
        return RpcOutcome::null();
    return collectLogs(a, from, to, filter, logsCap(logsMax), ctx.cancel);
}

}  // namespace

void registerChainMethods(RpcDispatcher& d, Gateway& g) {
    OrvexApp* a = &g.app;
    // Every lookup takes the application lock, which block finalization and gas estimates hold:
    // those methods wait on the blocking pool, never on an I/O thread. The head needs no lock.
    const RpcMethodOptions blocking{.blocking = true};

    d.add("eth_blockNumber", [a](const RpcParams&, RpcCallContext&) {
        return RpcOutcome::string(hexQuantity(a->RPC_BlockNumber()));
    });

    d.add(
        "eth_getBlockByNumber",
        [a](const RpcParams& p, RpcCallContext&) {
            if (p.empty())
                return missingParam();
            const auto b = blockBySelector(*a, p);
            if (!b)
                return RpcOutcome::null();
            return blockObject(*a, *b, view(displayHash(*b)), p.boolean(1));
        },
        blocking);
    d.add(
        "eth_getBlockByHash",
        [a](const RpcParams& p, RpcCallContext&) {
            if (p.empty())
                return missingParam();
            const auto b = blockByHashParam(*a, p);
            if (!b)
                return RpcOutcome::null();
            return blockObject(*a, *b, view(displayHash(*b)), p.boolean(1));
        },
        blocking);

    d.add(
        "eth_getBlockTransactionCountByHash",
        [a](const RpcParams& p, RpcCallContext&) {
            if (p.empty())
                return missingParam();
            return txCount(blockByHashParam(*a, p));
        },
        blocking);
    d.add(
        "eth_getBlockTransactionCountByNumber",
        [a](const RpcParams& p, RpcCallContext&) {
            if (p.empty())
                return missingParam();
            return txCount(blockBySelector(*a, p));
        },
        blocking);

    d.add(
        "eth_getTransactionByHash",
        [a](const RpcParams& p, RpcCallContext&) {
            if (p.empty())
                return missingParam();
            const std::string text = p.text(0);
            if (text.size() != 66 || !text.starts_with("0x"))
                return RpcOutcome::null();
            const auto tx = a->RPC_GetTx(hexToHash(text));
            if (!tx)
                return RpcOutcome::null();
            const Bytes blockHash = ethBlockHash(*a, *tx);
            TxPlacement at = recordPlacement(*tx);
            at.blockHash = view(blockHash);
            JsonWriter w;
            writeTransaction(w, *tx, TxShape::ByHash, at, a->RPC_ChainID());
            return RpcOutcome::json(w.take());
        },
        blocking);
    d.add(
        "eth_getTransactionByBlockHashAndIndex",
        [a](const RpcParams& p, RpcCallContext&) {
            if (p.size() < 2)
                return missingParam();
            const auto b = blockByHashParam(*a, p);
            return txInBlock(*a, b, b ? view(displayHash(*b)) : BytesView(), p);
        },
        blocking);
    d.add(
        "eth_getTransactionByBlockNumberAndIndex",
        [a](const RpcParams& p, RpcCallContext&) {
            if (p.size() < 2)
                return missingParam();
            const auto b = blockBySelector(*a, p);
            return txInBlock(*a, b, b ? view(displayHash(*b)) : BytesView(), p);
        },
        blocking);

    // Receipts and logs may also read the key-value store, and logs scan many blocks.
    d.add(
        "eth_getTransactionReceipt",
        [a](const RpcParams& p, RpcCallContext&) {
            if (p.empty())
                return missingParam();
            const auto tx = a->RPC_GetTxWithLogs(hexToHash(p.text(0)));
            if (!tx || !tx->Receipt)
                return RpcOutcome::null();
            const Bytes blockHash = ethBlockHash(*a, *tx);
            JsonWriter w;
            writeReceipt(w, *tx, view(blockHash));
            return RpcOutcome::json(w.take());
        },
        blocking);
    const GatewayOptions* options = &g.options;
    d.add(
        "eth_getLogs",
        [a, options](const RpcParams& p, RpcCallContext& ctx) {
            return getLogs(*a, options->logsMax, p, ctx);
        },
        blocking);

    // The chain has no uncles.
    for (const char* name :
         {"eth_getUncleByBlockHashAndIndex", "eth_getUncleByBlockNumberAndIndex"})
        d.add(name, [](const RpcParams&, RpcCallContext&) { return RpcOutcome::null(); });
}

}  // namespace orvex::rpc
