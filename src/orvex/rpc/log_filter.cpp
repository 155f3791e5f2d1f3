/*
 * Reads an eth_getLogs-style filter object into a LogFilter, decides for each log whether it is
 * selected, and streams the selected logs of one block or a range of heights into an open JSON
 * array. readLogFilter builds the filter. LogBloomTest turns it into per-member bloom bit sets so
 * that appendRangeLogs can skip whole blocks whose bloom rules a match out. LogFilter::selects
 * then checks each remaining log. Both append paths share a caller-owned count and cap, so several
 * calls can fill one answer without passing its limit; appendBlockLogs is built on
 * forEachBlockLog's walk of one block.
 */
#include "orvex/rpc/log_filter.hpp"

#include <algorithm>
#include <string_view>

#include <boost/json.hpp>

#include "orvex/app/app.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/rpc/eth_params.hpp"

namespace orvex::rpc {

namespace {

/// Heights a log query examines per hold of the application lock: long enough to make the lock
/// cheap, short enough that block finalization never waits long.
constexpr std::size_t kLogBlocksPerLock = 256;

// Precondition: v holds a string, which both callers test with is_string first. The view borrows
// the JSON value's storage, so it must not outlive v.
std::string_view stringOf(const boost::json::value& v) {
    const auto& s = v.get_string();
    return std::string_view(s.data(), s.size());
}

// Names the kind for refusal messages. Signed, unsigned and floating kinds all fall to the default
// and read as "number".
std::string_view jsonKindName(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::string:
            return "string";
        case boost::json::kind::object:
            return "object";
        case boost::json::kind::array:
            return "array";
        case boost::json::kind::bool_:
            return "boolean";
        case boost::json::kind::null:
            return "null";
        default:
            return "number";
    }
}

/// The refusal of a JSON value of the wrong kind, e.g. "cannot read a number as hash".
std::string cannotRead(const boost::json::value& v, std::string_view as) {
    return "cannot read a " + std::string(jsonKindName(v)) + " as " + std::string(as);
}

}  // namespace

// An empty address list accepts every emitter; otherwise the log's address must appear in the
// list.
bool LogFilter::selects(const Address& address, const std::vector<Hash>& logTopics) const {
    if (!addresses.empty() &&
        std::find(addresses.begin(), addresses.end(), address) == addresses.end())
        return false;
    // Positions are matched by index, and positions past the end of topics are unconstrained. A
    // filter with two positions therefore accepts a log with four topics when its first two match.
    for (std::size_t k = 0; k < topics.size(); ++k) {
        const auto& set = topics[k];
        if (set.empty())
            continue;
        // A constrained position that the log lacks fails it. For example, filter topics [[], [X]]
        // against a log with one topic reaches k = 1 >= 1 and returns false.
        if (k >= logTopics.size() || std::find(set.begin(), set.end(), logTopics[k]) == set.end())
            return false;
    }
    return true;
}

// members_ gets one entry for the address list, if there is one, then one per constrained topic
// position. Empty positions add nothing, so an unconstrained filter leaves members_ empty and
// mayMatch always answers true.
LogBloomTest::LogBloomTest(const LogFilter& filter) {
    if (!filter.addresses.empty()) {
        auto& m = members_.emplace_back();
        for (const Address& addr : filter.addresses)
            m.push_back(core::bloomBitsOf(addr.view()));
    }
    for (const auto& set : filter.topics) {
        if (set.empty())
            continue;
        auto& m = members_.emplace_back();
        for (const Hash& t : set)
            m.push_back(core::bloomBitsOf(t.view()));
    }
}

// A block can hold a selected log only if every member has at least one alternative whose bits are
// all in the bloom. A pass may still be a false positive, which is why selects is applied to each
// log afterwards.
bool LogBloomTest::mayMatch(const core::Bloom& bloom) const {
    const auto inBloom = [&](const core::BloomBits& b) {
        return core::bloomContainsBits(bloom, b);
    };
    for (const auto& m : members_)
        if (std::none_of(m.begin(), m.end(), inBloom))
            return false;
    return true;
}

std::string memberError(std::string_view member, std::string_view reason) {
    return std::string(member) + ": " + std::string(reason);
}

Decoded<Hash> readHashValue(const boost::json::value& v) {
    if (!v.is_string())
        return std::unexpected(cannotRead(v, "hash"));
    return decodeHash(stringOf(v));
}

Decoded<LogFilter> readLogFilter(const boost::json::object& f) {
    LogFilter out;
    // A missing or null "address" leaves addresses empty, which selects any emitter; an empty
    // array has the same effect.
    if (const auto* a = f.if_contains("address"); a != nullptr && !a->is_null()) {
        auto one = [](const boost::json::value& v) -> Decoded<Address> {
            if (!v.is_string())
                return std::unexpected(cannotRead(v, "address"));
            return decodeAddress(stringOf(v));
        };
        // The single and list forms go through the same one-value check, and the first bad entry
        // refuses the whole filter.
        if (a->is_array()) {
            for (const auto& el : a->get_array()) {
                auto addr = one(el);
                if (!addr)
                    return std::unexpected(memberError("address", addr.error()));
                out.addresses.push_back(*addr);
            }
        } else {
            auto addr = one(*a);
            if (!addr)
                return std::unexpected(memberError("address", addr.error()));
            out.addresses.push_back(*addr);
        }
    }
    // A missing or null "topics" means no positional constraint; any other non-array is refused as
    // a list.
    if (const auto* t = f.if_contains("topics"); t != nullptr && !t->is_null()) {
        if (!t->is_array())
            return std::unexpected(memberError("topics", cannotRead(*t, "list")));
        for (const auto& pos : t->get_array()) {
            // The set is added before the null test so that each JSON position keeps its index. A
            // null position stays an empty set, which is a wildcard.
            auto& set = out.topics.emplace_back();
            if (pos.is_null())
                continue;
            if (!pos.is_array()) {
                auto h = readHashValue(pos);
                if (!h)
                    return std::unexpected(memberError("topics", h.error()));
                set.push_back(*h);
                continue;
            }
            // A null among the alternatives matches anything, as a null position does.
            bool any = false;
            for (const auto& el : pos.get_array()) {
                if (el.is_null()) {
                    any = true;
                    continue;
                }
                auto h = readHashValue(el);
                if (!h)
                    return std::unexpected(memberError("topics", h.error()));
                set.push_back(*h);
            }
            // Example: ["A", null] reads A, then sees null and clears the set, leaving this
            // position unconstrained. An empty array [] likewise leaves an empty set.
            if (any)
                set.clear();
        }
    }
    return out;
}

// Returns a reference into b, so the record must outlive any view taken of the result, such as
// forEachBlockLog's hash.
const Bytes& blockDisplayHash(const app::blockRecord& b) {
    return b.EVMHash.empty() ? b.BlockHash : b.EVMHash;
}

void forEachBlockLog(
    app::OrvexApp& a,
    const app::blockRecord& b,
    LogSource source,
    const std::function<bool(const app::liteLog&, const Hash& txHash, const LogPlacement&)>& each) {
    // A negative recorded height is reported as 0 rather than converted to a huge unsigned value.
    const std::uint64_t height = static_cast<std::uint64_t>(b.Height < 0 ? 0 : b.Height);
    const Bytes& display = blockDisplayHash(b);
    const BytesView hash(display.data(), display.size());
    // i is the position in TxHashes, not a count of transactions found, so a skipped transaction
    // does not shift the indices of later ones.
    for (std::size_t i = 0; i < b.TxHashes.size(); ++i) {
        const auto tx = source == LogSource::WithStore ? a.RPC_GetTxWithLogs(b.TxHashes[i])
                                                       : a.RPC_GetTx(b.TxHashes[i]);
        // Transactions that cannot be looked up, or that carry no receipt, contribute no logs.
        if (!tx || !tx->Receipt)
            continue;
        // Returning false from each ends the whole walk, not just this transaction's logs.
        for (const auto& log : tx->Receipt->Logs)
            if (!each(log, tx->hash, LogPlacement{height, hash, i, log.Index}))
                return;
    }
}

void appendRangeLogs(JsonWriter& w,
                     app::OrvexApp& a,
                     std::uint64_t from,
                     std::uint64_t to,
                     const LogFilter& filter,
                     const std::function<bool()>& cancelled,
                     std::size_t cap,
                     std::size_t& count) {
    // The bloom test is built once per query and reused for every batch.
    const LogBloomTest bloomTest(filter);
    const auto mayMatch = [&](const core::Bloom& b) { return bloomTest.mayMatch(b); };
    // next is both the cursor and an out parameter. RPC_BlockLogsInRange sets it to the next
    // height to scan, or empties it when the range is done, which ends the loop.
    std::optional<std::uint64_t> next = from;
    while (next && count < cap) {
        // Cancellation is checked before each batch and again before each block's logs.
        if (cancelled())
            return;
        // kLogBlocksPerLock is passed as the batch size and mayMatch as the block prefilter. The
        // block records returned are read and written below.
        const auto blocks = a.RPC_BlockLogsInRange(*next, to, kLogBlocksPerLock, mayMatch, next);
        for (const auto& b : blocks) {
            if (cancelled())
                return;
            const BytesView hash(b.displayHash.data(), b.displayHash.size());
            for (const auto& tx : b.txs) {
                // The receipt is fetched per transaction here, after the batch call has returned.
                const auto receipt = a.RPC_ReceiptWithStoredLogs(tx.hash, tx.receipt);
                for (const auto& log : receipt->Logs) {
                    if (!filter.selects(log))
                        continue;
                    writeLog(w, log, tx.hash, LogPlacement{b.height, hash, tx.index, log.Index});
                    // count belongs to the caller and is checked after each write. With cap 10 and
                    // count 8 on entry, exactly two more logs are written.
                    if (++count >= cap)
                        return;
                }
            }
        }
    }
}

void appendBlockLogs(JsonWriter& w,
                     app::OrvexApp& a,
                     const app::blockRecord& b,
                     const LogFilter& filter,
                     LogSource source,
                     std::size_t cap,
                     std::size_t& count) {
    // Nothing is walked when an earlier call has already reached the cap.
    if (count >= cap)
        return;
    forEachBlockLog(a, b, source,
                    [&](const app::liteLog& log, const Hash& txHash, const LogPlacement& at) {
                        if (filter.selects(log)) {
                            writeLog(w, log, txHash, at);
                            ++count;
                        }
                        // The walk stops as soon as count reaches cap; with cap 1 it ends right
                        // after the first selected log.
                        return count < cap;
                    });
}

}  // namespace orvex::rpc
