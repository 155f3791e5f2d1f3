/*
 * Drives the proposer side of the builder market over HTTP: `fetchAssignment` reads a height's
 * bids from the relays, picks the best open one and posts it to `/assign`, and
 * `maybeAssignBuilder` keeps the result in `pending_` until `markAssignmentFulfilled` closes it. A
 * background thread started by `init` wakes every slash interval and reports expired, unpaid
 * assignments of committed heights to `/slash`. Every request goes through `doRequest`, which
 * rotates the first relay and moves on after transport failures and 5xx answers. Relay answers are
 * turned into structs by strict JSON readers that never trust a member's type. `pending_` is
 * shared by the assignment path, the finalize path and the slash thread under `pendingMu_`.
 */
#include "orvex/app/builder_automation.hpp"

#include <algorithm>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "orvex/common/http_url.hpp"
#include "orvex/common/json_writer.hpp"
#include "orvex/common/log.hpp"

namespace orvex::app {

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// A bids list is the one answer that may be long; the others are a few short members.
constexpr std::uint64_t kMaxBidsAnswerBytes = 1u << 20;
// 64 KiB (65536 bytes) for the assign and slash answers, against 1 MiB for a bids list.
constexpr std::uint64_t kMaxAssignAnswerBytes = 64u << 10;
constexpr std::uint64_t kMaxSlashAnswerBytes = 64u << 10;
// 2^256 has 78 decimal digits: no transaction can pay more.
constexpr std::size_t kMaxPayAmountDigits = 78;

// Strips only the six ASCII white-space characters from both ends; a string of white space alone
// becomes empty.
std::string_view trimSpace(std::string_view s) {
    const auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!s.empty() && ws(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && ws(s.back()))
        s.remove_suffix(1);
    return s;
}

bool isControl(char c) {
    // The cast keeps bytes of 0x80 and above from counting as control characters, so UTF-8 text
    // passes while C0 controls and DEL do not.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

/// At most `n` bytes of an answer body, white space trimmed and on one line: what an error text
/// quotes (a relay must not be able to start log lines of its own).
std::string bodySnippet(const std::string& body, std::size_t n) {
    // Cuts to `n` bytes before trimming, so white space at the cut is trimmed too; the result may
    // be shorter than `n`.
    std::string out(trimSpace(std::string_view(body).substr(0, std::min(n, body.size()))));
    std::replace_if(out.begin(), out.end(), isControl, ' ');
    return out;
}

std::string transportError(const HttpUrl& t, const net::HttpError& e) {
    // Timeout and cancellation are reported the same way at whatever step they happened; only
    // other failures name the step.
    if (e.kind == net::HttpFailure::Timeout)
        return "deadline exceeded";
    if (e.kind == net::HttpFailure::Cancelled)
        return "request cancelled";
    switch (e.step) {
        case net::HttpStep::Resolve:
            return "resolve " + t.host + ": " + e.message;
        case net::HttpStep::Connect:
            return "dial " + t.hostPort + ": " + e.message;
        case net::HttpStep::Write:
            return "send: " + e.message;
        case net::HttpStep::Read:
            break;
    }
    return "read answer: " + e.message;
}

// ---- strict readers: a member of the wrong type is an error, absent or null is zero ----

Status readString(const json::object& o, std::string_view key, std::string& out) {
    const json::value* v = o.if_contains(key);
    // Absent and null leave `out` untouched, so the caller's default (an empty string) stands.
    if (v == nullptr || v->is_null())
        return ok();
    if (!v->is_string())
        return fail(formatf("%s is not a string", key));
    // Names and signatures end up in log lines, where a line break would forge a line.
    const std::string_view text = v->get_string();
    // Rejects the whole answer rather than scrubbing the text, so a stored name is exactly what
    // the relay sent.
    if (std::any_of(text.begin(), text.end(), isControl))
        return fail(formatf("%s holds a control character", key));
    out = std::string(text);
    return ok();
}

Status readInt64(const json::object& o, std::string_view key, std::int64_t& out) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null())
        return ok();
    // Boost.JSON stores non-negative integers that fit int64 as int64, so the uint64 branch
    // catches only values above INT64_MAX, which fail: 9223372036854775808 is refused. A double
    // such as 5.0 is refused too.
    if (v->is_int64()) {
        out = v->get_int64();
        return ok();
    }
    if (v->is_uint64() &&
        v->get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(v->get_uint64());
        return ok();
    }
    return fail(formatf("%s is not a 64-bit integer", key));
}

Status readBool(const json::object& o, std::string_view key, bool& out) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null())
        return ok();
    if (!v->is_bool())
        return fail(formatf("%s is not a boolean", key));
    out = v->get_bool();
    return ok();
}

Result<json::value> parseObject(std::string_view body) {
    json::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec)
        return fail(ec.message());
    if (!v.is_object())
        return fail("answer is not an object");
    return v;
}

Result<builderBid> readBid(const json::value& v) {
    if (!v.is_object())
        return fail("bid is not an object");
    const json::object& o = v.get_object();
    builderBid b;
    // Any failing member fails the whole bid, and through `parseBidsResponse` the whole list.
    for (auto [key, field] : {std::pair{"builder", &b.builder},
                              std::pair{"payAmount", &b.payAmount},
                              std::pair{"bundleCommitment", &b.bundleCommitment}})
        if (auto st = readString(o, key, *field); !st)
            return fail(st.error());
    if (auto st = readInt64(o, "expiresAt", b.expiresAt); !st)
        return fail(st.error());
    if (auto st = readBool(o, "assigned", b.assigned); !st)
        return fail(st.error());
    return b;
}

Result<builderReceiptPayload> readReceipt(const json::value& v) {
    builderReceiptPayload r;
    // A null receipt reads as all-zero members, so its `expiresAt` of 0 later defers to the bid's
    // expiry.
    if (v.is_null())
        return r;
    if (!v.is_object())
        return fail("receipt is not an object");
    const json::object& o = v.get_object();
    for (auto [key, field] : {std::pair{"builder", &r.builder},
                              std::pair{"bundleCommitment", &r.bundleCommitment},
                              std::pair{"payAmount", &r.payAmount}, std::pair{"bidId", &r.bidId},
                              std::pair{"intentRoot", &r.intentRoot}})
        if (auto st = readString(o, key, *field); !st)
            return fail(st.error());
    for (auto [key, field] :
         {std::pair{"height", &r.height}, std::pair{"expiresAt", &r.expiresAt}})
        if (auto st = readInt64(o, key, *field); !st)
            return fail(st.error());
    // Unlike `readString`, array elements are not checked for control characters.
    if (const json::value* in = o.if_contains("intentsIncluded"); in && !in->is_null()) {
        if (!in->is_array())
            return fail("intentsIncluded is not an array");
        for (const auto& e : in->get_array()) {
            if (!e.is_string())
                return fail("intentsIncluded holds a non-string");
            r.intentsIncluded.emplace_back(e.get_string());
        }
    }
    return r;
}

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
    // Whole seconds truncated toward zero, the unit `expiresAt` uses.
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Worked example: 90500 ms gives 0 hours, 1 minute, 30 seconds and fraction 500, which pads to
// "500", loses its trailing zeros to "5" and gives "1m30.5s"; 3725005 ms gives "1h2m5.005s".
std::string compactDuration(std::chrono::milliseconds d) {
    std::int64_t ms = d.count();
    if (ms == 0)
        return "0s";
    std::string out;
    if (ms < 0) {
        out = "-";
        ms = -ms;
    }
    // Below one second the value stays in milliseconds: 250 ms gives "250ms".
    if (ms < 1000)
        return out + std::to_string(ms) + "ms";
    const std::int64_t hours = ms / 3'600'000;
    const std::int64_t minutes = ms / 60'000 % 60;
    const std::int64_t seconds = ms / 1000 % 60;
    const std::int64_t fraction = ms % 1000;
    if (hours > 0)
        out += std::to_string(hours) + "h";
    // Minutes are written whenever hours are, so 3600000 ms gives "1h0m0s".
    if (hours > 0 || minutes > 0)
        out += std::to_string(minutes) + "m";
    out += std::to_string(seconds);
    if (fraction != 0) {
        std::string f = std::to_string(fraction);
        // Pads to three digits before the zeros are stripped, so a fraction of 5 becomes "005" and
        // prints as ".005" rather than ".5".
        f.insert(0, 3 - f.size(), '0');
        while (f.back() == '0')
            f.pop_back();
        out += "." + f;
    }
    return out + "s";
}

Result<std::vector<builderBid>> parseBidsResponse(std::string_view body) {
    auto v = parseObject(body);
    if (!v)
        return fail(v.error().wrap("decode bids"));
    std::vector<builderBid> bids;
    const json::value* list = v->get_object().if_contains("bids");
    // A missing or null list is an empty result, which `selectBestBid` turns into no bid and
    // `fetchAssignment` into "no_bids_available".
    if (list == nullptr || list->is_null())
        return bids;
    if (!list->is_array())
        return fail("decode bids: bids is not an array");
    bids.reserve(list->get_array().size());
    for (const auto& e : list->get_array()) {
        auto bid = readBid(e);
        if (!bid)
            return fail(bid.error().wrap("decode bids"));
        bids.push_back(std::move(*bid));
    }
    return bids;
}

Result<builderAssignResponse> parseAssignResponse(std::string_view body) {
    auto v = parseObject(body);
    if (!v)
        return fail(v.error().wrap("decode assign answer"));
    const json::object& o = v->get_object();
    builderAssignResponse out;
    // A missing receipt leaves `out.receipt` default; a null one is handled by `readReceipt` the
    // same way.
    if (const json::value* r = o.if_contains("receipt")) {
        auto receipt = readReceipt(*r);
        if (!receipt)
            return fail(receipt.error().wrap("decode assign answer"));
        out.receipt = std::move(*receipt);
    }
    if (auto st = readString(o, "signature", out.signature); !st)
        return fail(st.error().wrap("decode assign answer"));
    return out;
}

std::optional<BigInt> parsePayAmount(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    // The digit limit counts only after the sign, so "+" alone, "-" alone or the empty string
    // fail, and 79 digits fail even when they would fit.
    if (i == text.size() || text.size() - i > kMaxPayAmountDigits)
        return std::nullopt;
    BigInt v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        // Any character outside 0-9, white space included, refuses the whole text.
        v = v * 10 + (text[i] - '0');
    }
    return negative ? BigInt(-v) : v;
}

builderAutomation::builderAutomation() = default;

builderAutomation::~builderAutomation() {
    // Sets `stopping_`, which also cancels a slash request in flight through the `cancelled` hook
    // in `doRequest`, then joins.
    stopSlashTask();
}

void builderAutomation::init(BuilderRelaySettings settings,
                             std::function<std::int64_t()> committedHeight) {
    settings_ = std::move(settings);
    committedHeight_ = std::move(committedHeight);
    // With automation off, or without relays or a token, `enabled_` stays false and no thread is
    // started, so every public entry that checks `enabled_` does nothing.
    if (!settings_.automation)
        return;
    if (settings_.relayURLs.empty() || settings_.token.empty()) {
        logLine("[pbs] builder automation disabled: missing relay url(s) or token");
        return;
    }
    enabled_ = true;
    std::string relays;
    for (const auto& url : settings_.relayURLs)
        relays += (relays.empty() ? "" : ",") + url;
    logf("[pbs] builder automation enabled (relays=%s assignTimeout=%s slashInterval=%s)",
         relays, compactDuration(settings_.assignTimeout),
         compactDuration(settings_.slashInterval));
    // Started last, once settings and the height hook are in place, since `runSlashLoop` reads
    // both.
    slashTask_ = std::thread([this] { runSlashLoop(); });
}

std::size_t builderAutomation::nextRelayStart() {
    const std::size_t n = settings_.relayURLs.size();
    // With one relay there is nothing to rotate, so the lock is skipped. With three relays
    // consecutive calls return 0, 1, 2, 0.
    if (n < 2)
        return 0;
    std::lock_guard lock(relayPickMu_);
    const std::size_t start = relayIdx_;
    relayIdx_ = (relayIdx_ + 1) % n;
    return start;
}

std::string builderAutomation::redact(std::string text) const {
    const std::string& token = settings_.token;
    if (token.empty())
        return text;
    // The next search starts 10 bytes past the match, the length of "[redacted]", so it resumes
    // after the replacement just written.
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + 10))
        text.replace(at, token.size(), "[redacted]");
    return text;
}

Result<net::HttpAnswer> builderAutomation::doRequest(std::string_view method,
                                                     std::string_view path,
                                                     std::chrono::milliseconds deadline,
                                                     std::string_view body,
                                                     std::uint64_t maxAnswerBytes) {
    const auto& relays = settings_.relayURLs;
    if (relays.empty())
        return fail("no builder relay URLs configured");
    // A deadline of zero or less falls back to 2 seconds. Each relay attempt gets its own full
    // deadline, so a call can take up to the relay count times the deadline.
    if (deadline <= 0ms)
        deadline = 2s;
    const std::size_t start = nextRelayStart();
    std::string notes;
    const auto note = [&notes](std::string text) {
        notes += (notes.empty() ? "" : "; ") + text;
    };
    // Relays are tried in ring order from the rotation start: with start 2 of 3, the order is 2,
    // 0, 1.
    for (std::size_t i = 0; i < relays.size(); ++i) {
        const std::string& relay = relays[(start + i) % relays.size()];
        auto target = parseHttpUrl(relay + std::string(path));
        // A relay URL that does not parse ends the whole call at once, without trying the relays
        // after it.
        if (!target)
            return fail(target.error().wrap(formatf("build request for %s", relay)));
        net::HttpRequest req;
        req.method = std::string(method);
        req.target = std::move(*target);
        req.headers = {{"Authorization", "Bearer " + settings_.token}};
        if (!body.empty()) {
            req.headers.emplace_back("Content-Type", "application/json");
            req.body = std::string(body);
        }
        req.deadline = net::Clock::now() + deadline;
        req.maxAnswerBytes = maxAnswerBytes;
        req.maxHeaderBytes = 16 * 1024;
        // Polled by the HTTP client; `stopSlashTask` sets `stopping_`, so shutdown aborts a
        // request instead of waiting out its deadline.
        req.cancelled = [this] {
            std::lock_guard lock(taskMu_);
            return stopping_;
        };
        // Copied before `req` is moved into `send`, so the failure note can still name the host.
        const HttpUrl sentTo = req.target;
        auto answer = http_.send(std::move(req));
        if (!answer) {
            note(formatf("%s: %v", relay, transportError(sentTo, answer.error())));
            continue;
        }
        // Answers below 500, 4xx included, are returned to the caller, which judges the status
        // itself; only server errors fall through to the next relay.
        if (answer->status >= 500) {
            note(formatf("%s: http %d %s", relay, answer->status,
                         redact(bodySnippet(answer->body, 256))));
            continue;
        }
        return std::move(*answer);
    }
    // The error lists each relay's failure in the order tried, joined by "; ".
    return fail("all builder relays failed: " + notes);
}

Result<std::vector<builderBid>> builderAutomation::fetchBids(std::int64_t height) {
    auto answer = doRequest("GET", formatf("/bids?height=%d", height), settings_.assignTimeout,
                            {}, kMaxBidsAnswerBytes);
    if (!answer)
        return fail(answer.error());
    if (answer->status != 200)
        return fail(formatf("relay GET /bids status=%d body=%s", answer->status,
                            redact(bodySnippet(answer->body, 512))));
    return parseBidsResponse(answer->body);
}

std::optional<builderBid> builderAutomation::selectBestBid(
    const std::vector<builderBid>& bids) const {
    // One clock reading judges every bid, so expiry is consistent within one selection.
    const std::int64_t nowSec = unixSeconds(now());
    const builderBid* best = nullptr;
    BigInt bestAmount;
    for (const auto& b : bids) {
        if (b.assigned || b.builder.empty() || b.bundleCommitment.empty())
            continue;
        // `expiresAt` of zero or less means no expiry. A bid expiring exactly at the current
        // second is already closed.
        if (b.expiresAt > 0 && b.expiresAt <= nowSec)
            continue;
        auto amount = parsePayAmount(b.payAmount);
        if (!amount)
            continue;
        // Strict comparison keeps the earlier of equal bids: amounts "5", "7", "7" select the
        // second bid.
        if (best == nullptr || *amount > bestAmount) {
            best = &b;
            bestAmount = std::move(*amount);
        }
    }
    if (best == nullptr)
        return std::nullopt;
    return *best;
}

Result<builderAssignResponse> builderAutomation::postAssign(std::int64_t height,
                                                             std::string_view builder,
                                                             std::string_view bundleCommitment) {
    JsonWriter w;
    w.beginObject();
    w.string("builder", builder);
    w.string("bundleCommitment", bundleCommitment);
    w.int64("height", height);
    w.endObject();
    auto answer =
        doRequest("POST", "/assign", settings_.assignTimeout, w.str(), kMaxAssignAnswerBytes);
    if (!answer)
        return fail(answer.error());
    if (answer->status != 200)
        return fail(formatf("relay POST /assign status=%d body=%s", answer->status,
                            redact(bodySnippet(answer->body, 512))));
    return parseAssignResponse(answer->body);
}

Result<builderAssignment> builderAutomation::fetchAssignment(std::int64_t height) {
    auto bids = fetchBids(height);
    if (!bids)
        return fail(bids.error());
    auto best = selectBestBid(*bids);
    if (!best)
        return fail("no_bids_available");
    auto assigned = postAssign(height, best->builder, best->bundleCommitment);
    if (!assigned)
        return fail(assigned.error());
    auto amount = parsePayAmount(best->payAmount);
    if (!amount)
        return fail(formatf("invalid payAmount %q", best->payAmount));
    builderAssignment a;
    a.height = height;
    a.builder = best->builder;
    a.bundleCommitment = best->bundleCommitment;
    a.payAmount = std::move(*amount);
    // A bid without expiry (<= 0) gives an assignment that never expires, never one that
    // expired long ago.
    a.expiresAt = assigned->receipt.expiresAt > 0 ? assigned->receipt.expiresAt
                                                  : std::max<std::int64_t>(best->expiresAt, 0);
    a.receipt = std::move(assigned->receipt);
    a.signature = std::move(assigned->signature);
    // Kept for reference; expiry is judged by `expiresAt` alone.
    a.assignedAt = now();
    return a;
}

void builderAutomation::maybeAssignBuilder(std::int64_t height) {
    if (!enabled_)
        return;
    // Held across all relay requests: a second call for the same height waits here, then finds the
    // first call's assignment in `pending_` and returns without buying again.
    std::lock_guard assignLock(assignMu_);
    {
        std::lock_guard lock(pendingMu_);
        if (pending_.contains(height))
            return;
    }
    auto a = fetchAssignment(height);
    if (!a) {
        // The sentinel text from `fetchAssignment` tells a quiet market apart from a failure.
        if (a.error().message == "no_bids_available") {
            // Logs "no bids" once per height however often the height is retried; any other
            // failure is logged on every call.
            if (height != lastNoBid_) {
                logf("[pbs] no relay bids for height %d; falling back to local mempool", height);
                lastNoBid_ = height;
            }
        } else {
            logf("[pbs] failed to assign builder for height %d: %v", height, a.error());
        }
        return;
    }
    // Copied before the assignment is moved into the map, for the log line after the lock is
    // released.
    const std::string builder = a->builder;
    const std::string pay = toDecimal(a->payAmount);
    {
        std::lock_guard lock(pendingMu_);
        pending_[height] = std::move(*a);
        // Assignments that never expire and are never paid would otherwise pile up for ever.
        while (pending_.size() > kMaxPendingAssignments) {
            // The map is ordered by height, so `begin()` is the lowest height; with 257 entries
            // the lowest one is dropped whether or not it has expired.
            const auto oldest = pending_.begin();
            logf("[pbs] dropping open assignment of height %d builder=%s: too many open "
                 "assignments",
                 oldest->first, oldest->second.builder);
            pending_.erase(oldest);
        }
    }
    logf("[pbs] assigned builder %s height=%d pay=%s", builder, height, pay);
}

void builderAutomation::markAssignmentFulfilled(std::int64_t height) {
    if (!enabled_)
        return;
    std::lock_guard lock(pendingMu_);
    // A height with no open assignment, such as one built from the local mempool, is ignored and
    // not logged.
    if (pending_.erase(height) != 0)
        logf("[pbs] builder payment confirmed at height %d", height);
}

void builderAutomation::runSlashLoop() {
    const auto period = settings_.slashInterval > 0s ? settings_.slashInterval : 5s;
    std::unique_lock lock(taskMu_);
    while (!stopping_) {
        // The predicate catches a stop signalled before the wait began, and the call returns true
        // when stopping, which ends the loop at once instead of running another scan.
        if (wake_.wait_for(lock, period, [this] { return stopping_; }))
            break;
        // Released during the scan because `doRequest`'s `cancelled` hook and `stopSlashTask` both
        // take `taskMu_`; holding it here would block them for the length of a slash request.
        lock.unlock();
        scanAssignmentsForSlash();
        lock.lock();
    }
}

void builderAutomation::stopSlashTask() {
    {
        std::lock_guard lock(taskMu_);
        // Set under the lock so a waiting `runSlashLoop` cannot miss the change between its
        // predicate check and its wait.
        stopping_ = true;
    }
    wake_.notify_all();
    // Only `init` with automation enabled starts the thread; otherwise there is nothing to join.
    if (slashTask_.joinable())
        slashTask_.join();
}

void builderAutomation::scanAssignmentsForSlash() {
    if (!enabled_)
        return;
    const auto t = now();
    const std::int64_t nowSec = unixSeconds(t);
    // Taken and released before pendingMu_: the application lock never waits on it.
    const std::int64_t committed = committedHeight_ ? committedHeight_() : 0;
    const auto spacing = settings_.slashInterval > 0s ? settings_.slashInterval : 5s;
    std::vector<builderAssignment> due;
    {
        std::lock_guard lock(pendingMu_);
        for (auto& [height, a] : pending_) {
            // Only heights below the committed height qualify: with committed height 100, an
            // expired assignment for 100 waits until height 101 commits. `expiresAt` of 0 is never
            // due, and an assignment tried within the last spacing is skipped.
            if (a.slashSubmitted || a.expiresAt == 0 || nowSec < a.expiresAt ||
                height >= committed || t - a.lastSlashAttempt < spacing)
                continue;
            // Stamped before the request, under the lock, so a failed slash is retried only after
            // another full interval, and a scan that overlaps does not pick the same assignment.
            a.lastSlashAttempt = t;
            // Copies, so the requests below go out without holding `pendingMu_`.
            due.push_back(a);
        }
    }
    for (const auto& a : due) {
        // A failed slash leaves the assignment open for the next pass; a payment collected in the
        // meantime can still close it through `markAssignmentFulfilled`.
        if (auto st = submitSlash(a); !st) {
            logf("[pbs] slash error height=%d builder=%s err=%v", a.height, a.builder, st.error());
            continue;
        }
        {
            std::lock_guard lock(pendingMu_);
            pending_.erase(a.height);
        }
        logf("[pbs] slashed builder %s for height %d", a.builder, a.height);
    }
}

orvex::Status builderAutomation::submitSlash(const builderAssignment& a) {
    JsonWriter w;
    w.beginObject();
    // Sent only when the relay's receipt carried a bid id; the other members come from the
    // assignment itself.
    if (!a.receipt.bidId.empty())
        w.string("bidId", a.receipt.bidId);
    w.string("builder", a.builder);
    w.string("bundleCommitment", a.bundleCommitment);
    w.int64("height", a.height);
    w.endObject();
    auto answer =
        doRequest("POST", "/slash", settings_.slashTimeout, w.str(), kMaxSlashAnswerBytes);
    if (!answer)
        return fail(answer.error());
    // Any status other than 200 counts as a failure, so the assignment stays open and is retried.
    if (answer->status != 200)
        return fail(formatf("relay POST /slash status=%d body=%s", answer->status,
                            redact(bodySnippet(answer->body, 512))));
    return ok();
}

// Returns a copy, so the caller sees a snapshot that later scans and payments do not change.
std::optional<builderAssignment> builderAutomation::pendingAt(std::int64_t height) {
    std::lock_guard lock(pendingMu_);
    const auto it = pending_.find(height);
    if (it == pending_.end())
        return std::nullopt;
    return it->second;
}

std::size_t builderAutomation::pendingCount() {
    std::lock_guard lock(pendingMu_);
    return pending_.size();
}

}  // namespace orvex::app
