// State, call and fee methods, the fixed answers and transaction submission.
//
// State methods answer at the block their selector names (number, tag or EIP-1898 object), from
// the state root that block committed; a selector that is not one is refused, never read as the
// head, and a block whose state is no longer held is an error, never today's value.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "orvex/app/app.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/http_url.hpp"
#include "orvex/core/header.hpp"
#include "orvex/crypto/eip55.hpp"
#include "orvex/crypto/keccak.hpp"
#include "orvex/evm/interrupt.hpp"
#include "orvex/rpc/call_object.hpp"
#include "orvex/rpc/deadline.hpp"
#include "orvex/rpc/eth_json.hpp"
#include "orvex/rpc/eth_params.hpp"
#include "orvex/rpc/gateway.hpp"
#include "orvex/rpc/send_raw_transaction.hpp"
#include "orvex/rpc/state_override.hpp"
#include "orvex/rpc/txpool_methods.hpp"

namespace orvex::rpc {

namespace {

constexpr std::string_view kClientVersion = "orvex-abci/0.3";
constexpr std::string_view kNotSupported = "method_not_supported";
constexpr std::string_view kZeroAddress = "0x0000000000000000000000000000000000000000";
/// The priority fee the node suggests (eth_maxPriorityFeePerGas).
constexpr std::string_view kSuggestedTip = "0x3b9aca00";

RpcOutcome bigHex(const BigInt& v) {
    return RpcOutcome::string(toHexQuantity(v));
}

bool isLatest(const app::BlockRef& at) {
    return at.kind == app::BlockRef::Kind::Latest;
}

/// The account (parameter 0) and block (parameter 1) of eth_getBalance, eth_getCode and
/// eth_getTransactionCount. The block is checked first: a request wrong in both is refused for
/// its block, as these methods have always answered.
struct AccountAt {
    Address address;
    app::BlockRef at;
};

ParamResult<AccountAt> accountAtParams(const RpcParams& p) {
    if (p.empty())
        return std::unexpected(RpcOutcome::error("missing param"));
    const auto at = blockParam(p, 1);
    if (!at)
        return std::unexpected(at.error());
    const auto address = addressParam(p, 0);
    if (!address)
        return std::unexpected(address.error());
    return AccountAt{*address, *at};
}

/// The state `at` committed, for a read that is not at the head.
std::expected<app::StateAtBlock, RpcOutcome> stateAt(app::OrvexApp& a, const app::BlockRef& at) {
    auto st = a.RPC_StateAt(at);
    if (!st)
        return std::unexpected(RpcOutcome::error(st.error()));
    return std::move(*st);
}

/// Storage keys of eth_getProof: a list of slot texts, each checked; they are echoed as sent.
ParamResult<std::vector<std::string>> decodeKeyList(const RpcParams& p, std::size_t i) {
    if (!p.isArray(i))
        return std::unexpected(invalidArgument(
            i, "cannot read a " + std::string(jsonTypeName(p.raw(i))) + " as list of keys"));
    const boost::json::value v = p.json(i);
    if (!v.is_array())
        return std::unexpected(invalidArgument(i, kMalformedText));
    const auto& a = v.get_array();
    std::vector<std::string> keys;
    keys.reserve(a.size());
    for (const auto& e : a) {
        if (!e.is_string())
            return std::unexpected(invalidArgument(i, "storage key: not a string"));
        std::string key(e.get_string().data(), e.get_string().size());
        if (auto k = decodeStorageKey(key); !k)
            return std::unexpected(invalidArgument(i, k.error()));
        keys.push_back(std::move(key));
    }
    return keys;
}

std::uint64_t committedHeight(const app::OrvexApp& a) {
    const std::int64_t h = a.Height();
    return h < 0 ? 0 : static_cast<std::uint64_t>(h);
}

void writeStringArray(JsonWriter& w, const std::vector<std::string>& items) {
    w.beginArray();
    for (const auto& s : items)
        w.string(s);
    w.endArray();
}

std::string proofJson(const app::accountProofResult& r) {
    JsonWriter w;
    w.beginSortedObject();
    w.string("address", crypto::toChecksumHex(r.address));
    w.key("accountProof");
    writeStringArray(w, r.AccountProof);
    w.string("balance", toHexQuantity(r.Balance));
    w.string("codeHash", hexData(r.CodeHash.view()));
    w.quantity("nonce", r.Nonce);
    w.string("storageHash", hexData(r.StorageHash.view()));
    w.key("storageProof").beginArray();
    for (const auto& sp : r.StorageProof) {
        w.beginSortedObject();
        w.string("key", sp.Key);
        w.string("value", toHexQuantity(sp.Value));
        w.key("proof");
        writeStringArray(w, sp.Proof);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return w.take();
}

/// A failed execution: a revert with data gets code 3 and the data (clients decode the reason
/// from it), anything else a plain error.
RpcOutcome callFailure(const exec::CallError& e) {
    if (e.returnData.empty())
        return RpcOutcome::error(e.error);
    return RpcOutcome::answer(RpcError{3, e.error.message, hexData(e.returnData)});
}

RpcOutcome ethCall(app::OrvexApp& a, const RpcParams& p) {
    if (p.empty())
        return RpcOutcome::error("missing param");
    const auto at = blockParam(p, 1);
    if (!at)
        return at.error();
    const auto c = decodeCallArg(p, 0);
    if (!c)
        return c.error();
    if (!c->to)
        return RpcOutcome::error("missing to");
    const std::uint64_t gas = std::min(c->gas.value_or(0), kMaxCallGas);
    const auto overrides = parseStateOverrides(p.raw(2));
    if (!overrides)
        return invalidArgument(2, overrides.error());
    auto r = a.RPC_Call(c->from, *c->to, c->data, gas, c->value.value_or(0), *at, &*overrides);
    if (r)
        return RpcOutcome::string(hexData(*r));
    return callFailure(r.error());
}

/// Gas a transaction needs, found by running it against the last committed state (a fixed
/// allowance would send deployments and heavy calls out with too little gas).
RpcOutcome ethEstimateGas(app::OrvexApp& a, const RpcParams& p) {
    if (p.empty())
        return RpcOutcome::error("missing params");
    const auto c = decodeCallArg(p, 0);
    if (!c)
        return c.error();
    const auto at = blockParam(p, 1);
    if (!at)
        return at.error();
    const auto overrides = parseStateOverrides(p.raw(2));
    if (!overrides)
        return invalidArgument(2, overrides.error());
    auto gas = a.RPC_EstimateGasOrFailure(c->from, c->to, c->value, c->data, *at, &*overrides);
    if (gas)
        return RpcOutcome::string(hexQuantity(*gas));
    // A transaction that cannot succeed gets no estimate: wallets would send it and lose the gas.
    return callFailure(gas.error());
}

RpcOutcome ethGetProof(app::OrvexApp& a, const RpcParams& p) {
    if (p.size() < 2)
        return RpcOutcome::error("missing params");
    const auto at = blockParam(p, 2);
    if (!at)
        return at.error();
    const auto addr = addressParam(p, 0);
    if (!addr)
        return addr.error();
    const auto keys = decodeKeyList(p, 1);
    if (!keys)
        return keys.error();
    auto r = a.RPC_GetProof(*addr, *keys, *at);
    if (!r)
        return RpcOutcome::error(r.error());
    return RpcOutcome::json(proofJson(*r));
}

std::string percentileText(double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", x);
    return buf;
}

/// The reward percentiles of eth_feeHistory: numbers from 0 to 100 in ascending order, at most
/// `max` of them (each one adds a reward per block to the answer).
std::expected<std::vector<double>, RpcOutcome> rewardPercentiles(const RpcParams& p,
                                                                  std::size_t i,
                                                                  std::size_t max) {
    std::vector<double> out;
    if (p.raw(i).empty() || p.isNull(i))
        return out;
    const boost::json::value v = p.json(i);
    const auto* arr = v.if_array();
    if (arr == nullptr)
        return std::unexpected(RpcOutcome::error("invalid reward percentile"));
    if (arr->size() > max)
        return std::unexpected(RpcOutcome::error(
            "invalid reward percentile: over the query limit " + std::to_string(max)));
    double prev = 0;
    for (std::size_t k = 0; k < arr->size(); ++k) {
        const auto& e = (*arr)[k];
        if (!e.is_number())
            return std::unexpected(RpcOutcome::error("invalid reward percentile: #" +
                                                     std::to_string(k) + " is not a number"));
        const double x = e.to_number<double>();
        if (x < 0 || x > 100)
            return std::unexpected(RpcOutcome::error("invalid reward percentile: #" +
                                                     std::to_string(k) + " " + percentileText(x)));
        if (k > 0 && x < prev)
            return std::unexpected(RpcOutcome::error(
                "invalid reward percentile: #" + std::to_string(k - 1) + " " +
                percentileText(prev) + " > #" + std::to_string(k) + " " + percentileText(x)));
        prev = x;
        out.push_back(x);
    }
    return out;
}

/// A JSON number in its shortest round-trip form, plain decimals between 1e-6 and 1e21 as
/// other nodes write them (0.0007, 1, 0).
std::string shortestNumber(double x) {
    char buf[64];
    const double mag = x < 0 ? -x : x;
    const auto format = mag == 0 || (mag >= 1e-6 && mag < 1e21) ? std::chars_format::fixed
                                                                 : std::chars_format::scientific;
    const auto r = std::to_chars(buf, buf + sizeof buf, x, format);
    return std::string(buf, r.ptr);
}

/// The block's rewards at each percentile: the tips per gas its transactions paid above the
/// base fee, sorted, each weighted by the gas it used; 0 throughout for an empty block.
std::vector<BigInt> blockRewards(app::OrvexApp& a, const app::blockRecord& b,
                                 const std::vector<double>& percentiles) {
    std::vector<BigInt> out(percentiles.size(), BigInt(0));
    if (percentiles.empty() || b.GasUsed == 0)
        return out;
    const BigInt base = b.BaseFee ? *b.BaseFee : BigInt(0);
    std::vector<std::pair<BigInt, std::uint64_t>> paid;  // tip per gas, gas used
    paid.reserve(b.TxHashes.size());
    for (const Hash& h : b.TxHashes) {
        const auto tx = a.RPC_GetTx(h);
        if (!tx || !tx->Receipt)
            continue;
        // A mined type-2 record's gas price is already what it paid; the receipt says so for
        // every type.
        const BigInt price = tx->Receipt->EffectiveGasPrice ? *tx->Receipt->EffectiveGasPrice
                                                            : tx->GasPrice;
        paid.emplace_back(price > base ? BigInt(price - base) : BigInt(0), tx->Receipt->GasUsed);
    }
    if (paid.empty())
        return out;
    std::stable_sort(paid.begin(), paid.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::size_t k = 0;
    std::uint64_t sum = paid[0].second;
    for (std::size_t i = 0; i < percentiles.size(); ++i) {
        const auto threshold =
            static_cast<std::uint64_t>(static_cast<double>(b.GasUsed) * percentiles[i] / 100);
        while (sum < threshold && k + 1 < paid.size())
            sum += paid[++k].second;
        out[i] = paid[k].first;
    }
    return out;
}

/// The base fee of the block after `b`, as the executor derives it.
BigInt nextBaseFee(const app::blockRecord& b) {
    if (!b.BaseFee)
        return 0;
    core::Header parent;
    parent.number = static_cast<std::uint64_t>(b.Height);
    parent.gasLimit = b.GasLimit;
    parent.gasUsed = b.GasUsed;
    parent.baseFee = toUint256(*b.BaseFee);
    return toBigInt(core::calcBaseFee(parent));
}

RpcOutcome ethFeeHistory(app::OrvexApp& a, const RpcParams& p, const GatewayOptions& o) {
    if (p.size() < 2)
        return RpcOutcome::error("missing param");
    // Peers take the count as a quantity or a plain JSON number; clients send either.
    std::uint64_t count = 0;
    if (const auto n = p.int64(0); !p.isString(0) && n && *n >= 0) {
        count = static_cast<std::uint64_t>(*n);
    } else {
        const auto q = quantityParam(p, 0);
        if (!q)
            return q.error();
        count = *q;
    }
    const auto newestRef = blockNumberParam(p, 1);
    if (!newestRef)
        return newestRef.error();
    if (count == 0)
        return RpcOutcome::error("blockCount=0");
    // Each block costs a record copy (and, with percentiles, its transactions): longer ranges
    // are cut to the cap, as peers do.
    count = std::min(count, o.feeHistoryMaxBlocks);
    // One reward per requested percentile: wallets index the reward lists by percentile.
    const auto percentiles = rewardPercentiles(p, 2, o.feeHistoryMaxPercentiles);
    if (!percentiles)
        return percentiles.error();
    const std::uint64_t head = committedHeight(a);
    const std::uint64_t newest =
        newestRef->kind == app::BlockRef::Kind::Number ? newestRef->number : head;
    if (newest > head)
        return RpcOutcome::error("request beyond head block: requested " +
                                 std::to_string(newest) + ", head " + std::to_string(head));

    // The held blocks of the range: those evicted (always the oldest) are left out, so the
    // answer starts later, as it does on a peer that has pruned them.
    std::vector<std::shared_ptr<app::blockRecord>> blocks;
    const std::uint64_t first = count - 1 > newest ? 0 : newest - (count - 1);
    for (std::uint64_t h = first; h <= newest; ++h) {
        auto b = a.RPC_GetBlockByNumber(static_cast<std::int64_t>(h));
        if (!b) {
            blocks.clear();
            continue;
        }
        blocks.push_back(std::move(b));
    }

    JsonWriter w;
    w.beginSortedObject();
    w.quantity("oldestBlock",
               blocks.empty() ? 0 : static_cast<std::uint64_t>(blocks.front()->Height));
    w.key("baseFeePerGas").beginArray();
    for (const auto& b : blocks)
        w.string(toHexQuantity(b->BaseFee ? *b->BaseFee : BigInt(0)));
    if (!blocks.empty())
        w.string(toHexQuantity(nextBaseFee(*blocks.back())));
    w.endArray();
    w.key("reward").beginArray();
    for (const auto& b : blocks) {
        w.beginArray();
        for (const BigInt& r : blockRewards(a, *b, *percentiles))
            w.string(toHexQuantity(r));
        w.endArray();
    }
    w.endArray();
    w.key("gasUsedRatio").beginArray();
    for (const auto& b : blocks)
        w.raw(b->GasLimit == 0 ? std::string("0")
                               : shortestNumber(static_cast<double>(b->GasUsed) /
                                                static_cast<double>(b->GasLimit)));
    w.endArray();
    w.endObject();
    return RpcOutcome::json(w.take());
}

/// Runs an execution under the call time-out: past it, or once the client has gone, the
/// interpreter stops at its next jump and the answer says why.
template <class Run>
RpcOutcome withCallTimeout(std::int64_t timeoutMs, const CancelToken& cancel, Run&& run) {
    const auto timeout = std::chrono::milliseconds(timeoutMs);
    Deadline deadline(Deadline::Clock::now() + timeout, cancel);
    evm::InterruptScope scope(deadline.flag());
    RpcOutcome out = run();
    // An execution that finished before noticing the flag keeps its answer.
    if (out.kind() == RpcOutcome::Kind::Value || !deadline.token().cancelled())
        return out;
    if (deadline.expired())
        return RpcOutcome::error("execution aborted (timeout = " + durationText(timeout) + ")");
    return RpcOutcome::error("execution aborted (request cancelled)");
}

RpcOutcome ethCoinbase(app::OrvexApp& a) {
    const auto h = static_cast<std::int64_t>(
        std::min<std::uint64_t>(committedHeight(a), std::numeric_limits<std::int64_t>::max()));
    auto b = a.RPC_GetBlockByNumber(h);
    if (!b || b->Miner.isZero())
        return RpcOutcome::string(kZeroAddress);
    return RpcOutcome::string(crypto::toChecksumHex(b->Miner));
}

}  // namespace

void registerStateMethods(RpcDispatcher& d, Gateway& g) {
    app::OrvexApp* a = &g.app;
    const RpcMethodOptions blocking{.blocking = true};

    // Chain and node facts.
    d.add("eth_chainId", [a](const RpcParams&, RpcCallContext&) { return bigHex(a->RPC_ChainID()); });
    d.add("net_version", [a](const RpcParams&, RpcCallContext&) {
        return RpcOutcome::string(toDecimal(a->RPC_ChainID()));
    });
    d.add("eth_coinbase", [a](const RpcParams&, RpcCallContext&) { return ethCoinbase(*a); },
          blocking);

    auto fixed = [&d](std::string name, std::string json) {
        d.add(std::move(name), [json = std::move(json)](const RpcParams&, RpcCallContext&) {
            return RpcOutcome::json(json);
        });
    };
    fixed("web3_clientVersion", jsonString(kClientVersion));
    fixed("eth_protocolVersion", jsonString("0x1"));
    // false once caught up with CometBFT; while CometBFT replays or fetches blocks, the progress.
    d.add("eth_syncing", [sync = g.sync](const RpcParams&, RpcCallContext&) {
        if (!sync)
            return RpcOutcome::json("false");
        const SyncWatch::View v = sync->view();
        if (!v.syncing)
            return RpcOutcome::json("false");
        JsonWriter w;
        w.beginSortedObject();
        writeQuantity(w.key("startingBlock"), v.startingBlock);
        writeQuantity(w.key("currentBlock"), v.currentBlock);
        writeQuantity(w.key("highestBlock"), v.highestBlock);
        w.endObject();
        return RpcOutcome::json(w.take());
    });
    fixed("eth_mining", "false");
    // The node holds no keys: wallets sign themselves.
    fixed("eth_accounts", "[]");
    // The node's peers are CometBFT's: the gateway itself has none.
    auto comet = g.comet ? g.comet : std::make_shared<CometClient>();
    d.add(
        "net_peerCount",
        [comet, base = g.cometBase](const RpcParams&, RpcCallContext& ctx) {
            auto info = fetchNetInfo(*comet, base, ctx.cancel);
            if (!info)
                return RpcOutcome::error(info.error().message);
            return RpcOutcome::string(hexQuantity(info->peers));
        },
        blocking);
    fixed("net_listening", "true");
    d.add("web3_sha3", [](const RpcParams& p, RpcCallContext&) {
        if (p.empty())
            return RpcOutcome::error("missing param");
        const auto bytes = dataParam(p, 0);
        if (!bytes)
            return bytes.error();
        return RpcOutcome::string(hexData(crypto::keccak256(*bytes).view()));
    });
    fixed("eth_hashrate", jsonString("0x0"));
    fixed("eth_blobBaseFee", jsonString("0x0"));
    fixed("eth_maxPriorityFeePerGas", jsonString(kSuggestedTip));
    registerTxPoolMethods(d, g);
    // Subscriptions live on /ws. Tracing is offered only with the debug namespace, whose
    // registration replaces this answer.
    for (const char* name : {"debug_getRawReceipts",
                             "debug_traceTransaction", "eth_subscribe", "eth_unsubscribe"})
        d.add(name, [](const RpcParams&, RpcCallContext&) {
            return RpcOutcome::error(std::string(kNotSupported));
        });

    // Fees (both take the application lock, which block finalization holds).
    d.add("eth_gasPrice", [a](const RpcParams&, RpcCallContext&) { return bigHex(a->RPC_GasPrice()); },
          blocking);
    d.add("eth_feeHistory",
          [a, o = g.options](const RpcParams& p, RpcCallContext&) {
              return ethFeeHistory(*a, p, o);
          },
          blocking);

    // Account state at the block the selector names. The first read may build the executor
    // (loading the genesis) and every read waits on the executor's state lock, so these run on
    // the blocking pool too.
    d.add(
        "eth_getBalance",
        [a](const RpcParams& p, RpcCallContext&) {
            const auto q = accountAtParams(p);
            if (!q)
                return q.error();
            const Address& addr = q->address;
            if (isLatest(q->at))
                return bigHex(a->RPC_GetBalance(addr));
            auto st = stateAt(*a, q->at);
            return st ? bigHex(toBigInt(st->state->getBalance(addr))) : st.error();
        },
        blocking);
    d.add(
        "eth_getTransactionCount",
        [a](const RpcParams& p, RpcCallContext&) {
            const auto q = accountAtParams(p);
            if (!q)
                return q.error();
            const Address& addr = q->address;
            // "pending" counts the transactions admitted to the mempool since the last block,
            // so a client sending several in a row does not reuse a nonce.
            if (asciiLower(p.text(1)) == "pending")
                return RpcOutcome::string(hexQuantity(a->RPC_GetPendingTransactionCount(addr)));
            if (isLatest(q->at))
                return RpcOutcome::string(hexQuantity(a->RPC_GetTransactionCount(addr)));
            auto st = stateAt(*a, q->at);
            return st ? RpcOutcome::string(hexQuantity(st->state->getNonce(addr))) : st.error();
        },
        blocking);
    d.add(
        "eth_getCode",
        [a](const RpcParams& p, RpcCallContext&) {
            const auto q = accountAtParams(p);
            if (!q)
                return q.error();
            const Address& addr = q->address;
            if (isLatest(q->at))
                return RpcOutcome::string(hexData(a->RPC_GetCode(addr)));
            auto st = stateAt(*a, q->at);
            if (!st)
                return st.error();
            const auto code = st->state->getCode(addr);
            return RpcOutcome::string(code ? hexData(*code) : std::string("0x"));
        },
        blocking);
    d.add(
        "eth_getStorageAt",
        [a](const RpcParams& p, RpcCallContext&) {
            if (p.size() < 2)
                return RpcOutcome::error("missing param");
            const auto at = blockParam(p, 2);
            if (!at)
                return at.error();
            const auto address = addressParam(p, 0);
            if (!address)
                return address.error();
            const Address addr = *address;
            const auto key = storageKeyParam(p, 1);
            if (!key)
                return key.error();
            const Hash slot = *key;
            if (isLatest(*at))
                return RpcOutcome::string(hexData(a->RPC_GetStorageAt(addr, slot).view()));
            auto st = stateAt(*a, *at);
            if (!st)
                return st.error();
            const auto word = st->state->getState(addr, uint256::fromBigEndian(slot.view())).toBytes32();
            return RpcOutcome::string(hexData(BytesView(word.data(), word.size())));
        },
        blocking);
    d.add("eth_getProof", [a](const RpcParams& p, RpcCallContext&) { return ethGetProof(*a, p); },
          blocking);

    // Executions: a pool of their own, so that they never hold up the reads above, and a
    // time-out that ends them.
    const RpcMethodOptions heavy{.blocking = true, .pool = WorkPool::Heavy};
    const std::int64_t callTimeoutMs = g.options.callTimeoutMs;
    d.add(
        "eth_call",
        [a, callTimeoutMs](const RpcParams& p, RpcCallContext& ctx) {
            return withCallTimeout(callTimeoutMs, ctx.cancel, [&] { return ethCall(*a, p); });
        },
        heavy);
    d.add(
        "eth_estimateGas",
        [a, callTimeoutMs](const RpcParams& p, RpcCallContext& ctx) {
            return withCallTimeout(callTimeoutMs, ctx.cancel,
                                   [&] { return ethEstimateGas(*a, p); });
        },
        heavy);

    // Submission through CometBFT.
    auto client = comet;
    // The refusals that need neither the sender nor the state are answered here, without a
    // round trip; CheckTx makes the same checks and the rest.
    const SendRawOptions send{g.cometBase, g.options.txCommitMode, g.options.waitReceiptMs,
                              g.options.broadcastTimeoutMs, g.options.allowUnprotectedTxs};
    registerSendRawTransaction(
        d, std::move(client), send,
        [a](const Hash& h) {
            auto tx = a->RPC_GetTx(h);
            return tx.has_value() && tx->Receipt != nullptr;
        },
        [a](const core::Transaction& tx, std::size_t rawSize) {
            return app::statelessRefusal(tx, rawSize, a->admissionLimits());
        });
}

}  // namespace orvex::rpc
