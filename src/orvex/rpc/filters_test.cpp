// Polling filters against a real OrvexApp, with a clock the test moves.

#include "orvex/rpc/filters.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "orvex/common/hex.hpp"
#include "orvex/rpc/gateway.hpp"
#include "support/live_chain.hpp"

namespace orvex::rpc {
namespace {

namespace json = boost::json;
using app::testing::LiveChain;
using namespace std::chrono_literals;

struct FilterFixture : ::testing::Test {
    // The retention of 4 keeps only the four newest blocks in the index;
    // FallingBehindTheIndexIsAnError counts on exactly that.
    LiveChain chain{{{"ORVEX_RPC_RETENTION", "4"}}};
    // The fixture's clock: make() gives each registry a `now` that reads this field, so tests move
    // time by adding to it instead of sleeping.
    std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
    std::unique_ptr<Gateway> gw;
    std::unique_ptr<FilterRegistry> filters;
    RpcDispatcher d;

    void SetUp() override { make({}); }
    // Rebuilds the gateway, registry and dispatcher together, so a test that passes other options
    // gets filter methods bound to the new registry, never to the one from SetUp.
    void make(FilterOptions o) {
        // This overrides any `now` in the caller's options, so every registry the fixture makes
        // runs on the test's clock.
        o.now = [this] { return clock; };
        gw = std::make_unique<Gateway>(Gateway{*chain.app, nullptr, "", "", {}, nullptr});
        filters = std::make_unique<FilterRegistry>(*chain.app, o);
        // A fresh dispatcher drops the methods registered over the previous gateway and registry,
        // which have just been replaced.
        d = RpcDispatcher();
        registerGatewayMethods(d, *gw);
        registerFilterMethods(d, *filters);
    }
    // Each param is raw JSON text, so a string must carry its own quotes, as blockHash and the ids
    // returned by install do.
    RpcResponse call(std::string_view method, std::vector<std::string> params = {}) {
        std::vector<std::string_view> raw(params.begin(), params.end());
        RpcCallContext ctx;
        return d.dispatchMethod(method, RpcParams(raw), "1", ctx);
    }
    json::value result(std::string_view method, std::vector<std::string> params = {}) {
        const auto r = call(method, std::move(params));
        // On an error the test has already failed, and a null value is returned instead of parsing
        // an empty result.
        EXPECT_FALSE(r.error.has_value()) << method << ": " << r.error->message;
        return r.error ? json::value() : json::parse(r.result);
    }
    std::string error(std::string_view method, std::vector<std::string> params) {
        const auto r = call(method, std::move(params));
        // The "no error: " prefix puts an unexpected success's result into the mismatch message.
        return r.error ? r.error->message : "no error: " + r.result;
    }
    // The id comes back serialized, quotes included, so it can be passed unchanged as a raw param
    // to the other filter methods.
    std::string install(std::string_view method, std::vector<std::string> params = {}) {
        return json::serialize(result(method, std::move(params)));
    }
    json::value blockHash(std::int64_t h) {
        return result("eth_getBlockByNumber", {'"' + hexQuantity(std::uint64_t(h)) + '"', "false"})
            .at("hash");
    }
};

TEST_F(FilterFixture, BlocksLogsAndPendingChangesOnce) {
    chain.block();
    const std::string blocks = install("eth_newBlockFilter");
    const std::string pending = install("eth_newPendingTransactionFilter");
    const std::string one = hexData(LiveChain::logContract(1));
    const std::string logs = install("eth_newFilter", {R"({"address":")" + one + R"("})"});
    const std::string all = install("eth_newFilter", {R"({"fromBlock":"0x1"})"});
    EXPECT_EQ(blocks.size(), 2 + 34u);  // a quoted "0x" + 32 hex digits
    EXPECT_NE(blocks, logs);

    EXPECT_EQ(result("eth_getFilterChanges", {blocks}), json::array());
    // Block 1 came before the block filter was installed, so its first poll after these two blocks
    // answers only blocks 2 and 3.
    chain.block({LiveChain::logContract(1), LiveChain::logContract(2)});
    chain.block({LiveChain::logContract(1)});
    EXPECT_EQ(result("eth_getFilterChanges", {blocks}), (json::array{blockHash(2), blockHash(3)}));
    EXPECT_EQ(result("eth_getFilterChanges", {blocks}), json::array());
    EXPECT_EQ(result("eth_getFilterChanges", {pending}), json::array());

    // The logs as eth_getLogs answers them, each once.
    const auto want = result("eth_getLogs", {R"({"fromBlock":"0x2","toBlock":"0x3"})"});
    ASSERT_EQ(want.as_array().size(), 3u);
    // Of the three logs in blocks 2 and 3, the first and the third come from logContract(1), the
    // address this filter names.
    EXPECT_EQ(result("eth_getFilterChanges", {logs}),
              (json::array{want.at(0), want.at(2)}));
    EXPECT_EQ(result("eth_getFilterChanges", {logs}), json::array());
    // This filter has not been polled yet, so its first poll answers every log added since it was
    // installed, the same three eth_getLogs gave.
    EXPECT_EQ(result("eth_getFilterChanges", {all}), want);
    // The whole range the filter names, however often it is asked.
    EXPECT_EQ(result("eth_getFilterLogs", {all}), want);
    EXPECT_EQ(result("eth_getFilterLogs", {all}), want);
    EXPECT_EQ(error("eth_getFilterLogs", {blocks}), "filter is not a log filter");

    EXPECT_EQ(result("eth_uninstallFilter", {logs}), json::value(true));
    // Uninstalling an id that is already gone answers false, not an error.
    EXPECT_EQ(result("eth_uninstallFilter", {logs}), json::value(false));
    EXPECT_EQ(error("eth_getFilterChanges", {logs}), "filter not found");
    // "0x1" is well formed but was never issued, and it gets the same answer as a removed filter.
    EXPECT_EQ(error("eth_getFilterChanges", {R"("0x1")"}), "filter not found");
    EXPECT_EQ(error("eth_newFilter", {}), "missing param");
    EXPECT_EQ(error("eth_newFilter", {"7"}), "invalid filter: expected an object");
}

TEST_F(FilterFixture, ExpiryAndCap) {
    FilterOptions o;
    o.maxFilters = 2;
    // With a cap of 2, the third install below is refused.
    make(o);
    const std::string a = install("eth_newBlockFilter");
    const std::string b = install("eth_newBlockFilter");
    EXPECT_EQ(error("eth_newBlockFilter", {}),
              "too many filters (max 2); uninstall some or let them expire");

    // A poll keeps a filter alive; five minutes without one removes it, and frees its place.
    clock += 4min;
    EXPECT_EQ(result("eth_getFilterChanges", {a}), json::array());
    clock += 2min;
    EXPECT_EQ(result("eth_getFilterChanges", {a}), json::array());
    EXPECT_EQ(error("eth_getFilterChanges", {b}), "filter not found");
    EXPECT_EQ(filters->size(), 1u);
    install("eth_newBlockFilter");
    // Both a (last polled at 6 minutes) and the filter installed at 6 minutes are idle for exactly
    // the ttl at 11 minutes, and size reports zero.
    clock += 5min;
    EXPECT_EQ(filters->size(), 0u);
}

TEST_F(FilterFixture, FallingBehindTheIndexIsAnError) {
    const std::string f = install("eth_newBlockFilter");
    const std::string logs = install("eth_newFilter", {"{}"});
    for (int i = 0; i < 6; ++i)
        chain.block();
    // The index keeps four blocks: 1 and 2 are gone before the first poll.
    EXPECT_EQ(error("eth_getFilterChanges", {f}),
              "filter fell behind: block 1 is no longer held; install a new filter");
    // The fell-behind answer also removes the filter, so the next poll finds nothing.
    EXPECT_EQ(error("eth_getFilterChanges", {f}), "filter not found");
    // The log filter was installed at the same height, so its next block is also block 1, and it
    // fails the same way.
    EXPECT_EQ(error("eth_getFilterChanges", {logs}),
              "filter fell behind: block 1 is no longer held; install a new filter");
}

TEST_F(FilterFixture, LargePollsResumeAtTheNextBlock) {
    FilterOptions o;
    // A cap of 2 logs, while the first block below alone carries three.
    o.logsMax = 2;
    make(o);
    const std::string f = install("eth_newFilter", {"{}"});
    chain.block({LiveChain::logContract(1), LiveChain::logContract(2), LiveChain::logContract(1)});
    chain.block({LiveChain::logContract(2)});
    // A poll ends with a whole block, even past the cap; the next one starts after it.
    EXPECT_EQ(result("eth_getFilterChanges", {f}).as_array().size(), 3u);
    // The second poll resumes at block 2 and its single log.
    EXPECT_EQ(result("eth_getFilterChanges", {f}).as_array().size(), 1u);
    EXPECT_EQ(result("eth_getFilterChanges", {f}), json::array());
}

}  // namespace
}  // namespace orvex::rpc
