/*
 * Keeps the node's polling filters (logs, blocks and pending transactions) in one registry keyed
 * by random ids, and serves polls and removals over them. Each filter records the last block
 * height it answered; a poll walks forward from there to the current head, writes block hashes or
 * matching logs, and advances the cursor. A filter expires after the configured ttl without use.
 * Each lookup pushes its deadline forward, and stale filters are swept lazily, at most once a
 * second or when the registry is full. mu_ guards the map, deadlines and removed flags. Each
 * filter's own mu serialises its polls.
 */
#include "orvex/rpc/filters.hpp"

#include <algorithm>
#include <optional>
#include <random>

#include <boost/json.hpp>

#include "orvex/app/app.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/rpc/eth_json.hpp"
#include "orvex/rpc/log_filter.hpp"

namespace orvex::rpc {

namespace {

/// The most block hashes one poll of a block filter answers; the rest come with the next poll.
constexpr std::uint64_t kMaxHashesPerPoll = 10'000;

RpcOutcome notFound() {
    return RpcOutcome::error("filter not found");
}

// Raised when a block between the filter's last height and the head cannot be read; the poll then
// removes the filter as well.
RpcOutcome fellBehind(std::uint64_t height) {
    return RpcOutcome::error("filter fell behind: block " + std::to_string(height) +
                             " is no longer held; install a new filter");
}

/// An id nobody can guess: filters are shared by every client of the node.
std::string newFilterId() {
    // One generator per thread, seeded once from eight random_device words, so making an id takes
    // no lock.
    thread_local std::mt19937_64 rng{[] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }()};
    Bytes id(16);
    // Two 64-bit draws fill the 16 bytes, each spread lowest byte first.
    for (std::size_t i = 0; i < id.size(); i += 8) {
        std::uint64_t v = rng();
        for (std::size_t k = 0; k < 8; ++k, v >>= 8)
            id[i + k] = static_cast<std::uint8_t>(v);
    }
    return hexData(id);
}

// An absent or non-string member gives empty text instead of an error.
std::string textMember(const boost::json::object& f, std::string_view key) {
    const auto* v = f.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

// last works as the cursor: a poll answers heights last+1 up to the head and then moves it. from 0
// means no lower bound, and to left at UINT64_MAX means no end.
struct FilterRegistry::Filter {
    enum class Kind : std::uint8_t { Logs, Blocks, Pending };
    Kind kind = Kind::Blocks;
    std::mutex mu;              // one poll at a time, so that no change is answered twice
    std::uint64_t last = 0;     // the last height answered (under mu)
    std::uint64_t from = 0;     // a log filter's first and last heights
    std::uint64_t to = UINT64_MAX;
    LogFilter logs;
    std::string query;          // the filter object as given
    std::chrono::steady_clock::time_point deadline;  // under the registry's lock
    bool removed = false;                            // under the registry's lock
};

FilterRegistry::FilterRegistry(app::OrvexApp& app, FilterOptions options)
    : app_(app), options_(std::move(options)) {}

FilterRegistry::~FilterRegistry() = default;

// options_.now replaces the clock when it is set; otherwise the steady clock is used.
std::chrono::steady_clock::time_point FilterRegistry::now() const {
    return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

// The caller holds mu_. Each expired filter is flagged removed before it is erased, so a poll
// already holding its shared_ptr can tell. The sweep time is recorded for find's once-a-second
// check.
void FilterRegistry::sweepLocked(std::chrono::steady_clock::time_point t) {
    for (auto it = filters_.begin(); it != filters_.end();) {
        if (it->second->deadline <= t) {
            it->second->removed = true;
            it = filters_.erase(it);
        } else {
            ++it;
        }
    }
    lastSweep_ = t;
}

std::size_t FilterRegistry::size() {
    std::lock_guard lock(mu_);
    sweepLocked(now());
    return filters_.size();
}

// The starting height is taken before the filter is inserted, so a new filter reports only blocks
// after the head it saw. A full registry is swept once before refusing, so expired filters do not
// block new ones.
RpcOutcome FilterRegistry::install(std::shared_ptr<Filter> f) {
    f->last = app_.RPC_BlockNumber();
    const auto t = now();
    f->deadline = t + options_.ttl;
    std::string id = newFilterId();
    std::lock_guard lock(mu_);
    if (filters_.size() >= options_.maxFilters)
        sweepLocked(t);
    if (filters_.size() >= options_.maxFilters)
        return RpcOutcome::error("too many filters (max " + std::to_string(options_.maxFilters) +
                                 "); uninstall some or let them expire");
    filters_.emplace(id, std::move(f));
    return RpcOutcome::string(id);
}

// Returns a shared_ptr, so a filter removed during a running poll stays alive until the poll ends.
// A lookup refreshes the deadline, so a filter polled more often than the ttl never expires. An
// expired filter found here is dropped even between sweeps.
std::shared_ptr<FilterRegistry::Filter> FilterRegistry::find(const std::string& id) {
    const auto t = now();
    std::lock_guard lock(mu_);
    if (t - lastSweep_ >= std::chrono::seconds(1))
        sweepLocked(t);
    const auto it = filters_.find(id);
    if (it == filters_.end())
        return nullptr;
    if (it->second->deadline <= t) {
        it->second->removed = true;
        filters_.erase(it);
        return nullptr;
    }
    it->second->deadline = t + options_.ttl;
    return it->second;
}

// readLogFilter validates the filter object, and the raw text is kept so eth_getFilterLogs can
// replay it.
RpcOutcome FilterRegistry::newLogFilter(const RpcParams& params) {
    if (params.empty())
        return RpcOutcome::error("missing param");
    const boost::json::value v = params.json(0);
    if (!v.is_object())
        return RpcOutcome::error("invalid filter: expected an object");
    const auto& obj = v.get_object();
    auto f = std::make_shared<Filter>();
    f->kind = Filter::Kind::Logs;
    auto logs = readLogFilter(obj);
    if (!logs)
        return invalidArgument(0, logs.error());
    f->logs = std::move(*logs);
    f->query = std::string(params.raw(0));
    // Past blocks are eth_getFilterLogs' business; changes start after the head. A numeric
    // "fromBlock" above the head waits for it, a numeric "toBlock" ends the filter there.
    if (const auto from = parseHexPrefixed(textMember(obj, "fromBlock")))
        f->from = *from;
    // Tags such as latest are not hex numbers, so they leave from at 0 and to unbounded.
    if (const auto to = parseHexPrefixed(textMember(obj, "toBlock")))
        f->to = *to;
    return install(std::move(f));
}

RpcOutcome FilterRegistry::newBlockFilter() {
    auto f = std::make_shared<Filter>();
    f->kind = Filter::Kind::Blocks;
    return install(std::move(f));
}

RpcOutcome FilterRegistry::newPendingTransactionFilter() {
    // Transactions wait in CometBFT's mempool, which this node does not watch: the filter
    // exists so that clients that install one keep working, and answers no hashes.
    auto f = std::make_shared<Filter>();
    f->kind = Filter::Kind::Pending;
    return install(std::move(f));
}

// find releases mu_ before f->mu is taken; mu_ is taken again below only while f->mu is held,
// never in the reverse order.
RpcOutcome FilterRegistry::changes(const RpcParams& params) {
    if (params.empty())
        return RpcOutcome::error("missing param");
    const std::string id = params.text(0);
    const auto f = find(id);
    if (!f)
        return notFound();
    std::lock_guard poll(f->mu);
    const std::uint64_t head = app_.RPC_BlockNumber();
    JsonWriter w;
    w.beginArray();
    std::optional<std::uint64_t> missing;
    // At most kMaxHashesPerPoll hashes per poll: with last at 5 and the head at 20000, a poll
    // answers blocks 6 to 10005 and leaves last at 10005.
    if (f->kind == Filter::Kind::Blocks) {
        std::uint64_t h = f->last;
        for (; h < head && h - f->last < kMaxHashesPerPoll; ++h) {
            const auto b = app_.RPC_GetBlockByNumber(static_cast<std::int64_t>(h + 1));
            if (!b) {
                missing = h + 1;
                break;
            }
            const Bytes& hash = blockDisplayHash(*b);
            w.hexBytes(BytesView(hash.data(), hash.size()));
        }
        f->last = h;
    } else if (f->kind == Filter::Kind::Logs) {
        // A logsMax below 1 falls back to a cap of 5000 logs.
        const std::size_t cap =
            static_cast<std::size_t>(options_.logsMax < 1 ? 5000 : options_.logsMax);
        std::size_t count = 0;
        // from minus one, because last is a height already answered. With from 16, last 5 and head
        // 20, blocks 16 to 20 are read.
        std::uint64_t h = std::max(f->last, f->from == 0 ? 0 : f->from - 1);
        const std::uint64_t end = std::min(head, f->to);
        // Whole blocks only: a poll that reaches the cap stops after that block, and the next
        // one goes on from the block after it.
        for (; h < end && count < cap; ++h) {
            const auto b = app_.RPC_GetBlockByNumber(static_cast<std::int64_t>(h + 1));
            if (!b) {
                missing = h + 1;
                break;
            }
            // count accumulates across blocks, and SIZE_MAX lets each block add all its logs, so a
            // poll can pass the cap by one block's worth.
            appendBlockLogs(w, app_, *b, f->logs, LogSource::WithStore, SIZE_MAX, count);
        }
        // Once the range is done, last moves to at least the head, so blocks past toBlock are not
        // rescanned. A stop at the cap keeps the exact height reached.
        f->last = h >= end ? std::max(h, head) : h;
    } else {
        // Pending filters only move to the head and answer an empty array.
        f->last = head;
    }
    w.endArray();
    // The filter is dropped instead of being answered in part. The removed flag shows whether a
    // sweep or an uninstall already took it out.
    if (missing) {
        std::lock_guard lock(mu_);
        if (!f->removed) {
            f->removed = true;
            filters_.erase(id);
        }
        return fellBehind(*missing);
    }
    return RpcOutcome::json(w.take());
}

// Gives back the stored filter text for eth_getFilterLogs, or an error outcome when the id is
// unknown or the filter is not a log filter.
std::variant<std::string, RpcOutcome> FilterRegistry::logQuery(const RpcParams& params) {
    if (params.empty())
        return RpcOutcome::error("missing param");
    const auto f = find(params.text(0));
    if (!f)
        return notFound();
    if (f->kind != Filter::Kind::Logs)
        return RpcOutcome::error("filter is not a log filter");
    return f->query;
}

// An unknown id answers false, not an error. No deadline check runs here, so an expired filter
// that has not been swept still answers true.
RpcOutcome FilterRegistry::uninstall(const RpcParams& params) {
    if (params.empty())
        return RpcOutcome::error("missing param");
    std::lock_guard lock(mu_);
    const auto it = filters_.find(params.text(0));
    if (it == filters_.end())
        return RpcOutcome::json("false");
    it->second->removed = true;
    filters_.erase(it);
    return RpcOutcome::json("true");
}

void registerFilterMethods(RpcDispatcher& d, FilterRegistry& filters) {
    // The lambdas capture raw pointers, so the registry and the dispatcher must outlive every
    // registered method.
    FilterRegistry* r = &filters;
    // Polls read the index under the application lock: off the I/O threads.
    const RpcMethodOptions blocking{.blocking = true};
    d.add(
        "eth_newFilter",
        [r](const RpcParams& p, RpcCallContext&) { return r->newLogFilter(p); }, blocking);
    d.add(
        "eth_newBlockFilter", [r](const RpcParams&, RpcCallContext&) { return r->newBlockFilter(); },
        blocking);
    d.add(
        "eth_newPendingTransactionFilter",
        [r](const RpcParams&, RpcCallContext&) { return r->newPendingTransactionFilter(); },
        blocking);
    d.add(
        "eth_getFilterChanges",
        [r](const RpcParams& p, RpcCallContext&) { return r->changes(p); }, blocking);
    const RpcDispatcher* dp = &d;
    d.add(
        "eth_getFilterLogs",
        [r, dp](const RpcParams& p, RpcCallContext& ctx) {
            auto q = r->logQuery(p);
            if (auto* answer = std::get_if<RpcOutcome>(&q))
                return std::move(*answer);
            // eth_getLogs is looked up at call time, so it may be registered after these methods.
            const auto* getLogs = dp->find("eth_getLogs");
            if (getLogs == nullptr)
                return RpcOutcome::error("eth_getLogs is not served");
            // The stored query becomes the single parameter, as if the client had sent it to
            // eth_getLogs. The view points into q, which lives until the call returns.
            const std::string_view raw[] = {std::get<std::string>(q)};
            return getLogs->method(RpcParams(raw), ctx);
        },
        blocking);
    d.add(
        "eth_uninstallFilter", [r](const RpcParams& p, RpcCallContext&) { return r->uninstall(p); },
        blocking);
}

}  // namespace orvex::rpc
