// Blocks, transactions, receipts, logs and uncles, answered from the application's index
// through its copying accessors. Lookups that find nothing answer null (or an empty log list);
// missing or malformed parameters and an oversized log range are errors.

#include <limits>
#include <vector>

#include <boost/json.hpp>

#include "orvex/app/app.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/rpc/eth_json.hpp"
#include "orvex/rpc/eth_params.hpp"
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

/// The height a block number or tag names; nullopt when it names none (no block is final yet).
std::optional<std::uint64_t> heightOf(OrvexApp& a, const app::BlockRef& ref) {
    using Kind = app::BlockRef::Kind;
    switch (ref.kind) {
        case Kind::Latest:
            return a.RPC_BlockNumber();
        case Kind::Earliest:
            return earliestHeld(a);
        case Kind::Safe:
        case Kind::Finalized: {
            // Blocks become final after the challenge window; "safe" names the same block.
            const std::int64_t h = a.RPC_FinalizedHead().first;
            if (h <= 0)
                return std::nullopt;
            return static_cast<std::uint64_t>(h);
        }
        case Kind::Number:
            return ref.number;
        case Kind::Hash:
            break;
    }
    return std::nullopt;
}

using BlockPtr = std::shared_ptr<blockRecord>;

/// The block parameter 0 names by number or tag; null when it is not held.
ParamResult<BlockPtr> blockBySelector(OrvexApp& a, const RpcParams& p) {
    const auto ref = blockNumberParam(p, 0);
    if (!ref)
        return std::unexpected(ref.error());
    const auto h = heightOf(a, *ref);
    return h ? blockAt(a, *h) : nullptr;
}

/// The block parameter 0 names by hash; null when it is not held.
ParamResult<BlockPtr> blockByHashParam(OrvexApp& a, const RpcParams& p) {
    const auto h = hashParam(p, 0);
    if (!h)
        return std::unexpected(h.error());
    return a.RPC_GetBlockByHash(*h);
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

RpcOutcome txCount(const ParamResult<BlockPtr>& b) {
    if (!b)
        return b.error();
    return RpcOutcome::string(hexQuantity(*b ? (*b)->TxHashes.size() : 0));
}

RpcOutcome blockAnswer(OrvexApp& a, const ParamResult<BlockPtr>& b, const RpcParams& p) {
    if (!b)
        return b.error();
    const auto full = boolParam(p, 1);
    if (!full)
        return full.error();
    if (!*b)
        return RpcOutcome::null();
    return blockObject(a, **b, view(displayHash(**b)), *full);
}

/// The by-block-and-index answer for the index in parameter 1.
RpcOutcome txInBlock(OrvexApp& a, const ParamResult<BlockPtr>& found, const RpcParams& p) {
    if (!found)
        return found.error();
    const auto position = quantityParam(p, 1);
    if (!position)
        return position.error();
    const BlockPtr& b = *found;
    if (!b)
        return RpcOutcome::null();
    const BytesView blockHash = view(displayHash(*b));
    const std::uint64_t index = *position;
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

/// A block number or tag member of the filter; nullopt when absent or null.
Decoded<std::optional<app::BlockRef>> blockMember(const boost::json::object& f,
                                                  std::string_view key) {
    const auto* v = f.if_contains(key);
    if (v == nullptr || v->is_null())
        return std::optional<app::BlockRef>();
    if (!v->is_string())
        return std::unexpected(memberError(key, "invalid block number or tag"));
    auto ref = decodeBlockNumberOrTag(stringOf(*v));
    if (!ref)
        return std::unexpected(memberError(key, ref.error()));
    return std::optional<app::BlockRef>(*ref);
}

/// The most logs one range query answers; a setting below 1 means the default.
std::size_t logsCap(std::int64_t logsMax) {
    return static_cast<std::size_t>(logsMax < 1 ? kDefaultLogsMax : logsMax);
}

RpcOutcome logsByBlockHash(OrvexApp& a, const Hash& hash, const LogFilter& filter) {
    JsonWriter w;
    w.beginArray();
    std::size_t count = 0;
    // Logs held in memory only: this path never reads the key-value store.
    if (const auto b = a.RPC_GetBlockByHash(hash))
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
    appendRangeLogs(w, a, from, to, filter, [&] { return cancel.cancelled(); }, cap, count);
    w.endArray();
    return RpcOutcome::json(w.take());
}

RpcOutcome getLogs(OrvexApp& a, std::int64_t logsMax, const RpcParams& p, RpcCallContext& ctx) {
    if (p.empty())
        return missingParam();
    if (!p.isObject(0))
        return invalidArgument(0, "cannot read a " + std::string(jsonTypeName(p.raw(0))) +
                                      " as filter object");
    // The transport accepts any bytes inside strings; the JSON reader refuses malformed UTF-8.
    const boost::json::value param = p.json(0);
    if (!param.is_object())
        return invalidArgument(0, kMalformedText);
    const boost::json::object& f = param.get_object();
    const auto filter = readLogFilter(f);
    if (!filter)
        return invalidArgument(0, filter.error());
    const auto fromRef = blockMember(f, "fromBlock");
    if (!fromRef)
        return invalidArgument(0, fromRef.error());
    const auto toRef = blockMember(f, "toBlock");
    if (!toRef)
        return invalidArgument(0, toRef.error());
    if (const auto* bh = f.if_contains("blockHash"); bh != nullptr && !bh->is_null()) {
        if (*fromRef || *toRef)
            return invalidArgument(0, "cannot specify both blockHash and fromBlock/toBlock");
        auto h = readHashValue(*bh);
        if (!h)
            return invalidArgument(0, memberError("blockHash", h.error()));
        return logsByBlockHash(a, *h, *filter);
    }

    // A missing "fromBlock" means the head, as clients expect: polling for new logs must not
    // scan from genesis (and fail once the chain outgrows the range limit).
    const app::BlockRef latest{};
    const auto from = heightOf(a, fromRef->value_or(latest));
    const auto to = heightOf(a, toRef->value_or(latest));
    if (!from || !to)
        return RpcOutcome::error("finalized block not found");
    const std::int64_t limit = ctx.logsMaxRange < 1 ? kRpcDefaultLogsMaxRange : ctx.logsMaxRange;
    // to - from + 1 > limit, written so that the whole 64-bit range cannot wrap.
    if (*to >= *from && *to - *from >= static_cast<std::uint64_t>(limit))
        return RpcOutcome::error("log range too large (max " + std::to_string(limit) + " blocks)");
    if (*to < *from)
        return RpcOutcome::null();
    return collectLogs(a, *from, *to, *filter, logsCap(logsMax), ctx.cancel);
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
            return blockAnswer(*a, blockBySelector(*a, p), p);
        },
        blocking);
    d.add(
        "eth_getBlockByHash",
        [a](const RpcParams& p, RpcCallContext&) {
            if (p.empty())
                return missingParam();
            return blockAnswer(*a, blockByHashParam(*a, p), p);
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
            const auto hash = hashParam(p, 0);
            if (!hash)
                return hash.error();
            auto tx = a->RPC_GetTx(*hash);
            if (!tx) {
                // Not in a block yet: a transaction still waiting in the mempool.
                if (const auto waiting = a->RPC_GetPendingTx(*hash)) {
                    JsonWriter w;
                    writeTransaction(w, *waiting, TxShape::ByHash, pendingPlacement(),
                                     a->RPC_ChainID());
                    return RpcOutcome::json(w.take());
                }
                // Or mined between the two looks: a block leaves the mempool index only once
                // it is in the chain index.
                tx = a->RPC_GetTx(*hash);
                if (!tx)
                    return RpcOutcome::null();
            }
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
            return txInBlock(*a, blockByHashParam(*a, p), p);
        },
        blocking);
    d.add(
        "eth_getTransactionByBlockNumberAndIndex",
        [a](const RpcParams& p, RpcCallContext&) {
            if (p.size() < 2)
                return missingParam();
            return txInBlock(*a, blockBySelector(*a, p), p);
        },
        blocking);

    // Receipts and logs may also read the key-value store, and logs scan many blocks.
    d.add(
        "eth_getTransactionReceipt",
        [a](const RpcParams& p, RpcCallContext&) {
            if (p.empty())
                return missingParam();
            const auto hash = hashParam(p, 0);
            if (!hash)
                return hash.error();
            const auto tx = a->RPC_GetTxWithLogs(*hash);
            if (!tx || !tx->Receipt)
                return RpcOutcome::null();
            const Bytes blockHash = ethBlockHash(*a, *tx);
            JsonWriter w;
            writeReceipt(w, *tx, view(blockHash));
            return RpcOutcome::json(w.take());
        },
        blocking);
    // Every receipt of a block at once (indexers): a block hash or a block selector.
    d.add(
        "eth_getBlockReceipts",
        [a](const RpcParams& p, RpcCallContext&) {
            if (p.empty())
                return missingParam();
            // A 32-byte hash names the block by hash; anything else is a number or tag.
            const auto text = p.string(0);
            const bool byHash = text && text->size() == 66;
            const auto found = byHash ? blockByHashParam(*a, p) : blockBySelector(*a, p);
            if (!found)
                return found.error();
            const BlockPtr& b = *found;
            if (!b)
                return RpcOutcome::null();
            JsonWriter w;
            w.beginArray();
            for (const Hash& h : b->TxHashes) {
                const auto tx = a->RPC_GetTxWithLogs(h);
                if (!tx || !tx->Receipt)
                    continue;
                const Bytes blockHash = ethBlockHash(*a, *tx);
                writeReceipt(w, *tx, view(blockHash));
            }
            w.endArray();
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

    // The chain has no uncles; the parameters are still checked, as for every method.
    d.add("eth_getUncleByBlockHashAndIndex", [](const RpcParams& p, RpcCallContext&) {
        if (const auto h = p.empty() ? ParamResult<Hash>() : hashParam(p, 0); !h)
            return h.error();
        if (const auto i = p.size() < 2 ? ParamResult<std::uint64_t>() : quantityParam(p, 1); !i)
            return i.error();
        return RpcOutcome::null();
    });
    d.add("eth_getUncleByBlockNumberAndIndex", [](const RpcParams& p, RpcCallContext&) {
        if (const auto b = blockNumberParam(p, 0); !b)
            return b.error();
        if (const auto i = p.size() < 2 ? ParamResult<std::uint64_t>() : quantityParam(p, 1); !i)
            return i.error();
        return RpcOutcome::null();
    });
}

}  // namespace orvex::rpc
