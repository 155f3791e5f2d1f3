/*
 * Drives builderAutomation against in-process TestRelay servers and checks the requests sent, the
 * assignments stored and the log lines written. Each test scripts relay answers through handlers
 * it can swap between steps. Fixture wires an automation to two atomics: a seconds clock injected
 * through setClockForTesting, and the committed height returned by the init callback. Tests
 * therefore move time and chain progress by plain assignment. Other tests cover settings read from
 * the environment, bid selection and strict decoding with no relay, and proposal gating through a
 * full TestApp.
 */
#include "orvex/app/builder_automation.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvex/common/log.hpp"
#include "support/test_app.hpp"
#include "support/test_env.hpp"
#include "support/test_relay.hpp"

namespace orvex::app {
namespace {

using namespace std::chrono_literals;
using orvex::testing::RelayReply;
using orvex::testing::RelayRequest;
using orvex::testing::TestRelay;

// Fixed start of the test clock in Unix seconds. Bid and receipt expiries are written as offsets
// from it, so kNow + 60 is a minute after the fixture's now.
constexpr std::int64_t kNow = 1'700'000'000;
// Bearer token every fixture sends by default; the redaction test searches each log line for this
// exact string.
const std::string kToken = "s3cret-relay-token";

// Builds one bid object. `extra` is a key the decoder does not know and must skip, and the default
// commitment matches the one assignJson reports, so bids and receipts line up. An expiresAt of 0
// means no expiry in these tests.
std::string bidJson(std::string_view builder, std::string_view pay, std::int64_t expiresAt = 0,
                    bool assigned = false, std::string_view commitment = "0xc0ffee") {
    return formatf(R"({"builder":"%s","payAmount":"%s","bundleCommitment":"%s","expiresAt":%d,)"
                   R"("assigned":%t,"extra":[1,2]})",
                   builder, pay, commitment, expiresAt, assigned);
}

// Joins the bid objects with commas into a /bids answer; an empty list yields an empty bids array.
std::string bidsJson(const std::vector<std::string>& bids) {
    std::string out = R"({"height":0,"bids":[)";
    for (std::size_t i = 0; i < bids.size(); ++i)
        out += (i ? "," : "") + bids[i];
    return out + "]}";
}

// Builds an /assign answer whose receipt names builder b1 and pays "100", as sellingRelay's single
// bid does. Tests read bidId back from the stored assignment and from the slash body.
std::string assignJson(std::int64_t expiresAt, std::string_view bidId = "bid-1") {
    return formatf(R"({"receipt":{"height":7,"builder":"b1","bundleCommitment":"0xc0ffee",)"
                   R"("payAmount":"100","expiresAt":%d,"bidId":"%s","intentRoot":"0x01",)"
                   R"("intentsIncluded":["i1","i2"]},"signature":"0xsig"})",
                   expiresAt, bidId);
}

/// A relay that sells every height: one bid of "100" wei from builder b1, and an assignment
/// receipt expiring at `expiresAt`.
TestRelay::Handler sellingRelay(std::int64_t expiresAt = kNow + 60) {
    // Routes by target. /bids is matched by prefix because the height arrives as a query string,
    // and any other path, such as /slash, gets an empty 200 object.
    return [expiresAt](const RelayRequest& r) -> RelayReply {
        if (r.target.starts_with("/bids"))
            return {200, bidsJson({bidJson("b1", "100")})};
        if (r.target == "/assign")
            return {200, assignJson(expiresAt)};
        return {200, "{}"};
    };
}

/// An automation over `relays` with a clock the test moves and a committed height it sets.
struct Fixture {
    // Returned by the committed-height callback given to init; slashing only considers assignments
    // whose height lies strictly below it.
    std::atomic<std::int64_t> committed{0};
    // Seconds since the epoch read by the injected clock; assigning to it moves the automation's
    // now.
    std::atomic<std::int64_t> clock{kNow};
    builderAutomation automation;

    explicit Fixture(std::vector<std::string> relays, std::string token = kToken) {
        BuilderRelaySettings s;
        s.automation = true;
        s.relayURLs = std::move(relays);
        s.token = std::move(token);
        // This one-second assign timeout is what the enabled log line prints as assignTimeout=1s.
        s.assignTimeout = 1000ms;
        s.slashTimeout = 1000ms;
        // Far longer than a test: only the scans a test runs itself happen.
        s.slashInterval = 3600s;
        // The clock turns the atomic second count into a system_clock time point, so tests control
        // expiry checks to the exact second.
        automation.setClockForTesting([this] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(clock.load()));
        });
        // The height callback reads the atomic at each call, so later assignments to `committed`
        // take effect without re-initializing.
        automation.init(std::move(s), [this] { return committed.load(); });
    }
};

TEST(BuilderRelaySettings, RelayListAndDurations) {
    EXPECT_EQ(splitRelayURLs(" http://a:1/ , ,http://b:2 "),
              (std::vector<std::string>{"http://a:1", "http://b:2"}));
    EXPECT_EQ(splitRelayURLs("http://a:1//"), std::vector<std::string>{"http://a:1/"});
    EXPECT_TRUE(splitRelayURLs(" , / ,").empty());

    // Below one second the text is in milliseconds; otherwise whole units are printed down to
    // seconds with a decimal fraction. For example, 90000 ms gives 1m30s, and an hour keeps its
    // zero parts as 1h0m0s.
    for (auto [ms, text] : {std::pair{1500, "1.5s"}, std::pair{5000, "5s"},
                            std::pair{250, "250ms"}, std::pair{90'000, "1m30s"},
                            std::pair{8000, "8s"}, std::pair{3'600'000, "1h0m0s"}})
        EXPECT_EQ(compactDuration(std::chrono::milliseconds(ms)), text) << ms;

    // The token is trimmed of spaces and the newline. A zero assign timeout falls back to 1500 ms
    // and a negative slash interval falls back to 5 s, while the valid 250 ms slash timeout is
    // kept.
    testing::ScopedEnv env({{"ORVEX_BUILDER_AUTOMATION", "on"},
                            {"ORVEX_BUILDER_RELAY_URL", "http://r:1/"},
                            {"ORVEX_BUILDER_TOKEN", "  tok \n"},
                            {"ORVEX_BUILDER_ASSIGN_TIMEOUT_MS", "0"},
                            {"ORVEX_BUILDER_SLASH_INTERVAL_SEC", "-3"},
                            {"ORVEX_BUILDER_SLASH_TIMEOUT_MS", "250"}});
    ScopedLogCapture log;
    const BuilderRelaySettings s = readBuilderRelaySettings();
    EXPECT_TRUE(s.automation);
    EXPECT_EQ(s.relayURLs, std::vector<std::string>{"http://r:1"});
    EXPECT_EQ(s.token, "tok");
    EXPECT_EQ(s.assignTimeout, 1500ms);
    EXPECT_EQ(s.slashInterval, 5s);
    EXPECT_EQ(s.slashTimeout, 250ms);
    // Only the negative interval is reported; the zero assign timeout is replaced without a log
    // line.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              "[init] invalid ORVEX_BUILDER_SLASH_INTERVAL_SEC value \"-3\", using default 5");
}

// With an empty token the automation stays disabled, maybeAssignBuilder sends nothing to the
// relay, and init logs one line saying why.
TEST(BuilderAutomation, EnabledOnlyWithRelayAndToken) {
    TestRelay relay(sellingRelay());
    {
        ScopedLogCapture log;
        Fixture f({relay.url()}, "");
        EXPECT_FALSE(f.automation.enabled());
        f.automation.maybeAssignBuilder(7);
        EXPECT_EQ(relay.count(), 0u);
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "[pbs] builder automation disabled: missing relay url(s) or "
                                   "token"});
    }
    ScopedLogCapture log;
    // The default token and two relay URLs enable it; the log lists the relays as passed, together
    // with the compact timeouts.
    Fixture f({relay.url(), relay.url("/")});
    EXPECT_TRUE(f.automation.enabled());
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[pbs] builder automation enabled (relays=" + relay.url() +
                                       "," + relay.url("/") +
                                       " assignTimeout=1s slashInterval=1h0m0s)"});
}

// One assignment round: a GET for bids carrying the bearer token and no content type, then a POST
// to /assign whose JSON body names the chosen builder, commitment and height.
TEST(BuilderAutomation, AssignsTheBestBidWithTokenAndBodies) {
    TestRelay relay(sellingRelay(kNow + 60));
    ScopedLogCapture log;
    Fixture f({relay.url()});
    // Drops the enabled line that init logged, so only assignment lines are compared.
    log.clear();
    f.automation.maybeAssignBuilder(7);
    // A later round of the same height reuses the assignment without asking again.
    f.automation.maybeAssignBuilder(7);

    // Exactly two requests show that the second round at height 7 asked neither for bids nor for
    // an assignment.
    const auto reqs = relay.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/bids?height=7");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + kToken);
    EXPECT_EQ(reqs[0].header("content-type"), "");
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].target, "/assign");
    EXPECT_EQ(reqs[1].header("authorization"), "Bearer " + kToken);
    EXPECT_EQ(reqs[1].header("content-type"), "application/json");
    EXPECT_EQ(reqs[1].body, R"({"builder":"b1","bundleCommitment":"0xc0ffee","height":7})");

    // The stored assignment takes its builder and numeric pay from the bid, and its expiry, bidId,
    // intents and signature from the relay's receipt.
    const auto a = f.automation.pendingAt(7);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->builder, "b1");
    EXPECT_EQ(a->payAmount, 100);
    EXPECT_EQ(a->expiresAt, kNow + 60);
    EXPECT_EQ(a->receipt.bidId, "bid-1");
    EXPECT_EQ(a->receipt.intentsIncluded, (std::vector<std::string>{"i1", "i2"}));
    EXPECT_EQ(a->signature, "0xsig");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[pbs] assigned builder b1 height=7 pay=100"});

    log.clear();
    // Marking the height fulfilled twice logs once and leaves nothing pending, so the repeat has
    // no effect.
    f.automation.markAssignmentFulfilled(7);
    f.automation.markAssignmentFulfilled(7);
    EXPECT_EQ(f.automation.pendingCount(), 0u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[pbs] builder payment confirmed at height 7"});
}

// Only 503 answers and connection failures move on to the next relay; any other failing status
// ends the attempt at once.
TEST(BuilderAutomation, FailsOverOn5xxAndTransportErrorsOnly) {
    TestRelay down([](const RelayRequest&) { return RelayReply{503, "  busy\n"}; });
    TestRelay up(sellingRelay());
    ScopedLogCapture quiet;
    {
        Fixture f({down.url(), up.url()});
        // `down` answers 503 and `up` serves the bids, so each is asked once.
        auto bids = f.automation.fetchBids(3);
        ASSERT_TRUE(bids) << bids.error().message;
        EXPECT_EQ(bids->size(), 1u);
        EXPECT_EQ(down.count(), 1u);
        EXPECT_EQ(up.count(), 1u);
        // The rotation moved on: the next request starts at the second relay.
        ASSERT_TRUE(f.automation.fetchBids(4));
        EXPECT_EQ(down.count(), 1u);
        EXPECT_EQ(up.count(), 2u);
    }
    {
        // Nothing listens on the first address: a transport failure moves on too.
        std::uint16_t port = 0;
        ::close(orvex::testing::listenOnLoopback(port));
        Fixture f({"http://127.0.0.1:" + std::to_string(port), up.url()});
        EXPECT_TRUE(f.automation.fetchBids(3));
    }
    {
        // When every relay fails, the error joins each relay's URL, status and trimmed body with
        // semicolons.
        Fixture f({down.url(), down.url()});
        auto bids = f.automation.fetchBids(3);
        ASSERT_FALSE(bids);
        EXPECT_EQ(bids.error().message, "all builder relays failed: " + down.url() +
                                            ": http 503 busy; " + down.url() + ": http 503 busy");
    }
    // A 404 ends the attempt: the error quotes the trimmed body, and the healthy relay after it
    // gets no request, as upBefore checks.
    TestRelay missing([](const RelayRequest&) { return RelayReply{404, " not here "}; });
    const std::size_t upBefore = up.count();
    Fixture f({missing.url(), up.url()});
    auto bids = f.automation.fetchBids(3);
    ASSERT_FALSE(bids);
    EXPECT_EQ(bids.error().message, "relay GET /bids status=404 body=not here");
    EXPECT_EQ(up.count(), upBefore);
}

TEST(BuilderAutomation, SelectBestBid) {
    ScopedLogCapture quiet;
    // This URL is never contacted: selectBestBid works on parsed bids and only needs the fixture's
    // clock.
    Fixture f({"http://127.0.0.1:1"});
    // Returns "builder:pay" for the chosen bid, with pay kept as the relay wrote it, or "none".
    const auto best = [&f](std::vector<std::string> bids) -> std::string {
        auto parsed = parseBidsResponse(bidsJson(bids));
        EXPECT_TRUE(parsed) << parsed.error().message;
        auto b = f.automation.selectBestBid(*parsed);
        return b ? b->builder + ":" + b->payAmount : "none";
    };
    // Equal pay keeps the earlier bid. A non-numeric amount is skipped, and "+101" counts as 101
    // while its text is kept.
    EXPECT_EQ(best({bidJson("first", "100"), bidJson("second", "100")}), "first:100");
    EXPECT_EQ(best({bidJson("low", "99"), bidJson("abc", "abc"), bidJson("high", "+101")}),
              "high:+101");
    // A bid expiring exactly at now is expired, and one expiring a second later is live. Bids
    // already assigned are skipped, and a negative expiry counts as no expiry.
    EXPECT_EQ(best({bidJson("expired", "500", kNow), bidJson("live", "1", kNow + 1)}), "live:1");
    EXPECT_EQ(best({bidJson("taken", "500", 0, true), bidJson("noexpiry", "2", -5)}),
              "noexpiry:2");
    // Bids with an empty builder or an empty commitment are not chosen.
    EXPECT_EQ(best({bidJson("", "500"), bidJson("nocommit", "500", 0, false, "")}), "none");
    // More digits than any transaction value can hold: refused, not parsed.
    EXPECT_EQ(best({bidJson("huge", std::string(79, '9')), bidJson("ok", "1")}), "ok:1");
    EXPECT_EQ(best({}), "none");
}

// Decoding accepts missing or null fields and unknown keys, but rejects any field of the wrong
// type and names that field in the error.
TEST(BuilderAutomation, RelayAnswersAreParsedStrictly) {
    struct Case {
        std::string body;
        std::string error;  // empty: accepted
    };
    // A builder name holding a newline is refused, so relay text cannot add a log line. Fractions
    // and values beyond int64, such as 2^64 − 1, fail the expiresAt check.
    const Case bids[] = {
        {R"({"height":1})", ""},
        {R"({"bids":null})", ""},
        {R"({"bids":[{"builder":"b","unknown":{}}]})", ""},
        {R"({"bids":{}})", "decode bids: bids is not an array"},
        {R"({"bids":[{"builder":1}]})", "decode bids: builder is not a string"},
        {R"({"bids":[{"payAmount":100}]})", "decode bids: payAmount is not a string"},
        {R"({"bids":[{"builder":"b\n[pbs] forged line"}]})",
         "decode bids: builder holds a control character"},
        {R"({"bids":[{"expiresAt":1.5}]})", "decode bids: expiresAt is not a 64-bit integer"},
        {R"({"bids":[{"expiresAt":18446744073709551615}]})",
         "decode bids: expiresAt is not a 64-bit integer"},
        {R"({"bids":[{"assigned":"yes"}]})", "decode bids: assigned is not a boolean"},
        {R"({"bids":[1]})", "decode bids: bid is not an object"},
        {R"([])", "decode bids: answer is not an object"},
    };
    for (const auto& c : bids) {
        auto r = parseBidsResponse(c.body);
        EXPECT_EQ(r ? std::string() : r.error().message, c.error) << c.body;
    }
    // Truncated JSON is rejected as well; its message is not checked.
    EXPECT_FALSE(parseBidsResponse("{\"bids\":["));
    // An assign answer with only a signature and no receipt is accepted; every entry of
    // intentsIncluded must be a string.
    const Case assigns[] = {
        {R"({"signature":"s"})", ""},
        {R"({"receipt":{"intentsIncluded":["a",2]}})",
         "decode assign answer: intentsIncluded holds a non-string"},
        {R"({"receipt":"r"})", "decode assign answer: receipt is not an object"},
        {R"({"signature":5})", "decode assign answer: signature is not a string"},
    };
    for (const auto& c : assigns) {
        auto r = parseAssignResponse(c.body);
        EXPECT_EQ(r ? std::string() : r.error().message, c.error) << c.body;
    }
}

// At height 5 the only bid is already assigned, so both rounds find none but log once. At height 6
// the relay then offers a live bid, /assign answers 400, each round logs the failure, and nothing
// is kept pending.
TEST(BuilderAutomation, NoBidsLineOncePerHeightOtherErrorsEveryTime) {
    TestRelay relay([](const RelayRequest& r) -> RelayReply {
        if (r.target.starts_with("/bids"))
            return {200, bidsJson({bidJson("taken", "5", 0, true)})};
        return {400, "bad"};
    });
    ScopedLogCapture log;
    Fixture f({relay.url()});
    log.clear();
    f.automation.maybeAssignBuilder(5);
    f.automation.maybeAssignBuilder(5);
    f.automation.maybeAssignBuilder(6);
    relay.setHandler([](const RelayRequest& r) -> RelayReply {
        if (r.target.starts_with("/bids"))
            return {200, bidsJson({bidJson("b", "5")})};
        return {400, "bad"};
    });
    f.automation.maybeAssignBuilder(6);
    f.automation.maybeAssignBuilder(6);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[pbs] no relay bids for height 5; falling back to local mempool",
                  "[pbs] no relay bids for height 6; falling back to local mempool",
                  "[pbs] failed to assign builder for height 6: relay POST /assign status=400 "
                  "body=bad",
                  "[pbs] failed to assign builder for height 6: relay POST /assign status=400 "
                  "body=bad"}));
    EXPECT_EQ(f.automation.pendingCount(), 0u);
}

// The receipt expires ten seconds after kNow. A slash is due only once that time is reached and
// the committed height has passed the assignment's height.
TEST(BuilderAutomation, SlashesExpiredUnpaidAssignmentsOfCommittedHeightsWithSpacing) {
    TestRelay relay(sellingRelay(kNow + 10));
    ScopedLogCapture log;
    Fixture f({relay.url()});
    f.automation.maybeAssignBuilder(7);
    ASSERT_EQ(f.automation.pendingCount(), 1u);
    // Counts /slash requests among everything the relay has received so far.
    const auto slashes = [&relay] {
        std::size_t n = 0;
        for (const auto& r : relay.requests())
            n += r.target == "/slash";
        return n;
    };

    // Expired, but its height is not committed yet: the payment may still come.
    f.clock = kNow + 100;
    f.committed = 7;
    f.automation.scanAssignmentsForSlash();
    EXPECT_EQ(slashes(), 0u);
    // Committed past it, but not expired yet.
    f.clock = kNow + 9;
    f.committed = 8;
    f.automation.scanAssignmentsForSlash();
    EXPECT_EQ(slashes(), 0u);

    // A 409 answer to the slash leaves the assignment pending and logs the relay error with its
    // body.
    relay.setHandler([](const RelayRequest&) { return RelayReply{409, "later"}; });
    f.clock = kNow + 10;
    log.clear();
    f.automation.scanAssignmentsForSlash();
    ASSERT_EQ(slashes(), 1u);
    const RelayRequest sent = relay.requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.header("authorization"), "Bearer " + kToken);
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.body,
              R"({"bidId":"bid-1","builder":"b1","bundleCommitment":"0xc0ffee","height":7})");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[pbs] slash error height=7 builder=b1 "
                                                    "err=relay POST /slash status=409 body=later"});
    EXPECT_EQ(f.automation.pendingCount(), 1u);

    // A failed attempt is repeated no sooner than one interval later.
    f.clock = kNow + 10 + 3599;
    f.automation.scanAssignmentsForSlash();
    EXPECT_EQ(slashes(), 1u);
    // After exactly one interval the slash is sent again, and a 200 answer, whatever its body,
    // removes the assignment.
    relay.setHandler([](const RelayRequest&) { return RelayReply{200, "ignored"}; });
    f.clock = kNow + 10 + 3600;
    log.clear();
    f.automation.scanAssignmentsForSlash();
    EXPECT_EQ(slashes(), 2u);
    EXPECT_EQ(f.automation.pendingCount(), 0u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[pbs] slashed builder b1 for height 7"});
}

TEST(BuilderAutomation, NeverExpiringAssignmentsAreNotSlashedAndStayBounded) {
    TestRelay relay([](const RelayRequest& r) -> RelayReply {
        if (r.target.starts_with("/bids"))
            return {200, bidsJson({bidJson("b1", "1", -1)})};
        // The receipt has expiry 0 and an empty bidId.
        return {200, assignJson(0, "")};
    });
    ScopedLogCapture log;
    Fixture f({relay.url()});
    const auto max = static_cast<std::int64_t>(builderAutomation::kMaxPendingAssignments);
    // Assigning heights 1 through max + 1 pushes out the oldest, height 1, and keeps the count at
    // the bound.
    for (std::int64_t h = 1; h <= max + 1; ++h)
        f.automation.maybeAssignBuilder(h);
    EXPECT_EQ(f.automation.pendingCount(), builderAutomation::kMaxPendingAssignments);
    EXPECT_FALSE(f.automation.pendingAt(1));
    ASSERT_TRUE(f.automation.pendingAt(max + 1));
    // The bid said "no expiry" (-1) and so did the receipt (0): never due for a slash.
    EXPECT_EQ(f.automation.pendingAt(max + 1)->expiresAt, 0);
    // Both values lie far past the assignments' heights and any expiry, yet the scan sends no
    // request.
    f.committed = max + 10;
    f.clock = kNow + 1'000'000;
    const std::size_t before = relay.count();
    f.automation.scanAssignmentsForSlash();
    EXPECT_EQ(relay.count(), before);
}

TEST(BuilderAutomation, TokenNeverReachesALogLine) {
    // A relay that echoes the request headers back in its error answers.
    const auto echo = [](int status) {
        return [status](const RelayRequest& r) {
            return RelayReply{status,
                              "auth=" + r.header("authorization") + "\n[pbs] forged line"};
        };
    };
    TestRelay failing(echo(502));
    TestRelay refusing(echo(401));
    ScopedLogCapture log;
    {
        Fixture f({failing.url(), refusing.url()});
        f.automation.maybeAssignBuilder(3);  // 502 then 401
        f.automation.maybeAssignBuilder(4);  // 401 at once
        Fixture g({failing.url()});
        g.automation.maybeAssignBuilder(3);  // every relay failed
    }
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 4u);
    // This line must show the echoed header with the token replaced by [redacted].
    EXPECT_NE(lines[1].find("auth=Bearer [redacted]"), std::string::npos) << lines[1];
    // An answer body is quoted on one line: a relay cannot start log lines of its own.
    for (const auto& line : lines)
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // No line, whichever relay produced it, contains the token itself.
    for (const auto& line : lines)
        EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

// Bids are fetched only when PBS is required and the height has reached the activation height;
// otherwise PrepareProposal sends no /bids request.
TEST(BuilderAutomation, ProposerBuysOnlyWhileTheBuilderMarketIsActive) {
    TestRelay relay(sellingRelay());
    const std::string genesis = testing::writeLondonGenesis("relay-gate", "");
    struct Case {
        std::string required;
        std::string activateAt;
        std::int64_t height;
        std::size_t bidRequests;
    };
    // Cases: not required; required from 100, at heights 99 and 100; required from 0, at height 2.
    for (const Case& c : {Case{"false", "0", 5, 0}, Case{"true", "100", 99, 0},
                          Case{"true", "100", 100, 1}, Case{"true", "0", 2, 1}}) {
        // The relay is shared by all cases, so only requests made after `before` are counted.
        const std::size_t before = relay.count();
        testing::TestApp t(testing::appVars(genesis, {{"ORVEX_PBS_REQUIRED", c.required},
                                                      {"ORVEX_PBS_ACTIVATE_AT", c.activateAt},
                                                      {"ORVEX_BUILDER_AUTOMATION", "true"},
                                                      {"ORVEX_BUILDER_RELAY_URL", relay.url()},
                                                      {"ORVEX_BUILDER_TOKEN", kToken}}));
        ScopedLogCapture quiet;
        abci::PrepareProposalRequest req;
        req.height = c.height;
        req.maxTxBytes = 1 << 20;
        ASSERT_TRUE(t.app->PrepareProposal(req));
        std::size_t bids = 0;
        const auto reqs = relay.requests();
        for (std::size_t i = before; i < reqs.size(); ++i)
            bids += reqs[i].target.starts_with("/bids");
        EXPECT_EQ(bids, c.bidRequests) << c.required << " " << c.activateAt << " " << c.height;
        // An assignment is stored for the height exactly when bids were fetched.
        EXPECT_EQ(t.app->builderAuto().pendingAt(c.height).has_value(), c.bidRequests == 1);
    }
}

}  // namespace
}  // namespace orvex::app
