// /ws over real loopback sockets with Beast's own WebSocket client, against a real OrvexApp.

#include "orvex/rpc/ws_hub.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"
#include "orvex/rpc/gateway.hpp"
#include "support/live_chain.hpp"
#include "support/test_http_client.hpp"
#include "support/ws_test_client.hpp"

namespace orvex::rpc {
namespace {

namespace json = boost::json;
using app::testing::LiveChain;
using testing::WsTestClient;
using namespace std::chrono_literals;

// Options for every test: a 10 ms poll lets notifications follow a new block quickly, and two
// method workers are enough for the calls made here.
WsOptions fastOptions() {
    WsOptions o;
    o.pollInterval = 10ms;
    o.workers = 2;
    return o;
}

// Serves /rpc and /ws from one HttpServer, both backed by one dispatcher, over a real chain whose
// settings come from `env`. The hub is started before the server listens, so no upgrade can reach
// a hub that is not running.
struct WsFixture {
    explicit WsFixture(WsOptions o = fastOptions(), app::testing::Vars env = {})
        : chain(std::move(env)) {
        gw = std::make_unique<Gateway>(Gateway{*chain.app, nullptr, "", "", {}, nullptr});
        auto d = std::make_shared<RpcDispatcher>();
        registerGatewayMethods(*d, *gw);
        // Registered on the same dispatcher as the gateway methods: /ws serves these itself, while
        // /rpc answers them -32601.
        registerSubscriptionMethods(*d);
        addGatewayRoutes(server, d, *gw);
        hub = std::make_unique<WsHub>(*chain.app, d, RpcLimits{}, o);
        hub->addRoutes(server);
        hub->start();
        // Port 0 lets the system pick a free loopback port, which port() then reports.
        if (!server.start("127.0.0.1:0"))
            throw std::runtime_error("listen");
    }
    // The hub is stopped before the server is shut down, as addRoutes requires.
    ~WsFixture() {
        hub->stop();
        server.shutdown(0ms);
    }
    std::uint16_t port() const { return server.port(); }
    // Gives an empty string when the request fails, so comparisons against it fail instead of
    // matching.
    std::string rpc(const std::string& body) {
        const auto r = testing::httpRequest(port(), "POST", "/rpc", body);
        return r ? r->body : std::string();
    }
    /// The block as eth_getBlockByNumber answers it, without "transactions".
    json::object headOf(std::int64_t h) {
        auto v = json::parse(rpc(R"({"jsonrpc":"2.0","id":1,"method":"eth_getBlockByNumber",)"
                                 R"("params":[")" + hexQuantity(static_cast<std::uint64_t>(h)) +
                                 R"(",false]})"));
        auto obj = v.at("result").as_object();
        // A newHeads notification carries the block without its transaction list, so this is the
        // shape compared against each notification.
        obj.erase("transactions");
        return obj;
    }

    LiveChain chain;
    std::unique_ptr<Gateway> gw;
    HttpServer server;
    std::unique_ptr<WsHub> hub;
};

// An error answer comes back serialised inside angle brackets, so a failed EXPECT_EQ shows the
// server's reply instead of a bare mismatch.
std::string subscribe(WsTestClient& c, const std::string& params) {
    const auto a = c.call("eth_subscribe", params);
    if (!a.is_object() || !a.as_object().contains("result"))
        return "<" + json::serialize(a) + ">";
    return std::string(a.at("result").as_string());
}

TEST(WsHub, HeadsInOrderWithIdsPerConnection) {
    WsFixture f;
    // Height 1 exists before anyone subscribes, so the first head a subscriber should see is
    // height 2.
    f.chain.block();
    WsTestClient a(f.port()), b(f.port());
    ASSERT_TRUE(a.open());
    // Subscription ids are counted per connection: b's first id is 0x1 as well, while a's second
    // subscription gets 0x2.
    EXPECT_EQ(subscribe(a, R"(["newHeads"])"), "0x1");
    EXPECT_EQ(subscribe(a, R"(["newPendingTransactions"])"), "0x2");  // never notifies
    EXPECT_EQ(subscribe(b, R"(["newHeads"])"), "0x1");

    // Several blocks between two polls still arrive one by one, lowest first; the height that
    // was current at subscription time is not sent.
    for (int i = 0; i < 5; ++i)
        f.chain.block({LiveChain::logContract(1)});
    // The five blocks are heights 2 to 6. Each client must receive all five in that order, on
    // subscription 0x1 only.
    for (std::int64_t h = 2; h <= 6; ++h) {
        for (auto* c : {&a, &b}) {
            const auto n = c->next();
            ASSERT_TRUE(n.is_object()) << h;
            EXPECT_EQ(n.at("subscription"), "0x1");
            EXPECT_EQ(n.at("result").as_object(), f.headOf(h)) << h;
        }
    }
    // A null from next() with timedOut() set means the wait ran out with the connection still
    // open, not that the server closed it.
    EXPECT_TRUE(a.next(200ms).is_null());
    EXPECT_TRUE(a.timedOut());

    WsTestClient c(f.port());
    EXPECT_EQ(subscribe(c, R"(["newHeads"])"), "0x1");
    // Unknown ids, an id already removed and empty params all answer false, not an error.
    // eth_subscribe with no params answers -32602.
    EXPECT_EQ(c.call("eth_unsubscribe", R"(["0x7"])").at("result"), false);
    EXPECT_EQ(c.call("eth_unsubscribe", R"(["0x1"])").at("result"), true);
    EXPECT_EQ(c.call("eth_unsubscribe", R"(["0x1"])").at("result"), false);
    EXPECT_EQ(c.call("eth_unsubscribe", "[]").at("result"), false);
    const auto missing = c.call("eth_subscribe", "[]");
    EXPECT_EQ(json::serialize(missing.at("error")),
              R"({"code":-32602,"message":"missing params"})");
    // Once its only subscription is gone, c receives nothing for the new block.
    f.chain.block();
    EXPECT_TRUE(c.next(200ms).is_null());
}

TEST(WsHub, LogsLikeTheReceipt) {
    WsFixture f;
    WsTestClient c(f.port());
    // Two 32-byte topic values, used as the alternatives for the first topic.
    const std::string any = "0x" + std::string(63, '0') + "9";
    const std::string one = "0x" + std::string(63, '0') + "1";
    // Either address, first topic either hash: the LOG2 of c0..01 only.
    EXPECT_EQ(subscribe(c, R"(["logs",{"address":[")" + hexData(LiveChain::logContract(1)) +
                               R"(",")" + hexData(LiveChain::logContract(2)) +
                               R"("],"topics":[[")" + any + R"(",")" + one + R"("]]}])"),
              "0x1");
    // An empty filter matches every log, so subscription 0x2 sees both logs of the block.
    EXPECT_EQ(subscribe(c, R"(["logs",{}])"), "0x2");
    // One block with two transactions, calling contract 2 first and then contract 1.
    f.chain.block({LiveChain::logContract(2), LiveChain::logContract(1)});

    // The receipt's own logs, for comparison member by member.
    const auto block = json::parse(f.rpc(
        R"({"jsonrpc":"2.0","id":1,"method":"eth_getBlockByNumber","params":["0x1",false]})"));
    const auto& hashes = block.at("result").at("transactions").as_array();
    ASSERT_EQ(hashes.size(), 2u);
    std::vector<json::value> receiptLogs;
    for (const auto& h : hashes) {
        const auto r = json::parse(
            f.rpc(R"({"jsonrpc":"2.0","id":1,"method":"eth_getTransactionReceipt","params":[)" +
                  json::serialize(h) + "]}"));
        for (const auto& l : r.at("result").at("logs").as_array())
            receiptLogs.push_back(l);
    }
    ASSERT_EQ(receiptLogs.size(), 2u);

    // Three notifications are expected in all: one for 0x1 and two for 0x2. They are grouped by
    // subscription id, so no order between subscriptions is assumed.
    std::vector<json::value> bySub[2];
    for (int i = 0; i < 3; ++i) {
        const auto n = c.next();
        ASSERT_TRUE(n.is_object());
        bySub[n.at("subscription") == "0x1" ? 0 : 1].push_back(n.at("result"));
    }
    ASSERT_EQ(bySub[0].size(), 1u);
    // Only the log of the second transaction passes 0x1's filter. It must equal that receipt's log
    // field for field.
    EXPECT_EQ(bySub[0][0], receiptLogs[1]);
    ASSERT_EQ(bySub[1].size(), 2u);
    EXPECT_EQ(bySub[1][0], receiptLogs[0]);
    EXPECT_EQ(bySub[1][1], receiptLogs[1]);
    EXPECT_EQ(bySub[1][1].at("logIndex"), "0x1");  // block-wide, as in the receipt
    EXPECT_TRUE(c.next(200ms).is_null());
}

TEST(WsHub, OtherMethodsAnsweredAsOverHttp) {
    WsFixture f;
    f.chain.block({LiveChain::logContract(1)});
    WsTestClient c(f.port());
    const std::string bodies[] = {
        R"({"jsonrpc":"2.0","id":7,"method":"eth_blockNumber","params":[]})",
        R"({"jsonrpc":"2.0","id":"x","method":"eth_getBlockByNumber","params":["0x1",true]})",
        R"([{"jsonrpc":"2.0","id":1,"method":"eth_chainId"},{"jsonrpc":"2.0","id":2,"method":"nope"}])",
        R"({"jsonrpc":"2.0","id":3,"method":"eth_getLogs","params":[{"fromBlock":"0x1"}]})",
        R"({"jsonrpc":)",
        R"([])",
    };
    // Over /ws each body, including malformed JSON and an empty batch, is answered with exactly
    // the /rpc body followed by one newline.
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        ASSERT_TRUE(c.send(body));
        const auto got = c.read();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, f.rpc(body) + "\n");
    }
    // Over HTTP the subscription methods have nothing to notify on.
    EXPECT_EQ(f.rpc(R"({"jsonrpc":"2.0","id":1,"method":"eth_subscribe","params":["newHeads"]})"),
              R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"notifications not supported"},"id":1})");
    // A plain GET of /ws is not an upgrade.
    const auto plain = testing::httpRequest(f.port(), "GET", "/ws");
    ASSERT_TRUE(plain.has_value());
    // A GET without upgrade headers is rejected with 400.
    EXPECT_EQ(plain->status, 400);
}

TEST(WsHub, Caps) {
    WsOptions o = fastOptions();
    o.maxConnections = 2;
    o.maxSubscriptions = 2;
    o.maxMessageBytes = 256;
    WsFixture f(o);
    WsTestClient a(f.port()), b(f.port());
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(b.open());
    WsTestClient refused(f.port());
    // With two connections open and maxConnections at 2, a third is refused.
    EXPECT_FALSE(refused.open());

    EXPECT_EQ(subscribe(a, R"(["newHeads"])"), "0x1");
    // "logs" with no filter object is accepted and counts toward the cap of two.
    EXPECT_EQ(subscribe(a, R"(["logs"])"), "0x2");
    const auto third = a.call("eth_subscribe", R"(["newHeads"])");
    EXPECT_EQ(third.at("error").at("message"),
              "too many subscriptions on this connection (max 2)");

    // A message over the limit ends that connection, and frees its place.
    ScopedLogCapture log;
    ASSERT_TRUE(b.send(R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":[")" +
                       std::string(300, 'a') + "\"]}"));
    // No message and no timeout means the server closed b.
    EXPECT_FALSE(b.read().has_value());
    EXPECT_FALSE(b.timedOut());
    // Closing runs asynchronously, so the count is polled for up to about one second.
    for (int i = 0; i < 100 && f.hub->connections() > 1; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(f.hub->connections(), 1u);
    WsTestClient again(f.port());
    // The closed connection's place is free again, so a new one fits under the cap of two.
    EXPECT_TRUE(again.open());
    bool logged = false;
    for (const auto& l : log.lines())
        logged = logged || l.find("message over 256 bytes; closing the connection") !=
                               std::string::npos;
    EXPECT_TRUE(logged);
}

TEST(WsHub, SlowReaderClosedOthersServed) {
    WsOptions o = fastOptions();
    o.maxQueueBytes = 256 * 1024;
    o.writeTimeout = 500ms;
    WsFixture f(o);
    ScopedLogCapture log;
    // The slow client reads nothing and has many subscriptions, so that its buffers fill.
    WsTestClient slow(f.port(), "/ws", 4096);
    // With 1000 newHeads subscriptions, every new block queues 1000 notifications for this client,
    // which soon passes its 256 KiB queue bound or the 500 ms write deadline.
    for (int i = 0; i < 1000; ++i)
        slow.send(R"({"jsonrpc":"2.0","id":1,"method":"eth_subscribe","params":["newHeads"]})");
    // Its answers are in the socket already; give the hub time to take them all.
    std::this_thread::sleep_for(200ms);
    WsTestClient fast(f.port());
    EXPECT_EQ(subscribe(fast, R"(["newHeads"])"), "0x1");
    for (int i = 0; i < 20; ++i)
        f.chain.block();
    // The last 20 heights: if the chain now stands at 21, fast must receive heads 2 through 21,
    // each in order.
    const std::int64_t first = f.chain.height() - 19;
    for (std::int64_t h = first; h <= f.chain.height(); ++h) {
        const auto n = fast.next();
        ASSERT_TRUE(n.is_object()) << h;
        EXPECT_EQ(n.at("result").at("number"), json::value(hexQuantity(static_cast<std::uint64_t>(h))));
    }
    // The slow client is waited on for up to about three seconds before the count is checked.
    for (int i = 0; i < 300 && f.hub->connections() > 1; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(f.hub->connections(), 1u);
    bool logged = false;
    for (const auto& l : log.lines())
        logged = logged || (l.find("reads too slowly); closing the connection") !=
                            std::string::npos);
    EXPECT_TRUE(logged);
}

TEST(WsHub, BlockLeftTheIndexClosesSubscribers) {
    // The poller is slow and the index keeps two blocks: by the time it looks, the first new
    // block is gone. The subscriber learns it from a closed connection, never from a gap.
    WsOptions o = fastOptions();
    o.pollInterval = 500ms;
    // The index keeps two blocks. Five blocks made inside one 500 ms poll push block 1 out before
    // the poller can send it.
    WsFixture f(o, {{"ORVEX_RPC_RETENTION", "2"}});
    ScopedLogCapture log;
    WsTestClient c(f.port());
    EXPECT_EQ(subscribe(c, R"(["newHeads"])"), "0x1");
    for (int i = 0; i < 5; ++i)
        f.chain.block();
    // Null from next() without timedOut() means the connection was closed, not that the wait ran
    // out.
    EXPECT_TRUE(c.next(3s).is_null());
    EXPECT_FALSE(c.timedOut());
    bool logged = false;
    for (const auto& l : log.lines())
        logged = logged || l.find("block 1 left the index before it could be sent; closing") !=
                               std::string::npos;
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace orvex::rpc
