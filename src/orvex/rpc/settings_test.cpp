#include "orvex/rpc/settings.hpp"

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace orvex::rpc {
namespace {

using app::testing::ScopedEnv;
using app::testing::Vars;

TEST(GatewaySettings, ReadOnceFromTheEnvironment) {
    struct Case {
        Vars env;
        std::uint64_t maxBody;
        std::int64_t logsMaxRange;
        std::int64_t finalitySampleN;
        std::int64_t logsMax;
        std::int64_t waitReceiptMs;
        bool commit;
        std::string token;
    };
    const Case cases[] = {
        {{}, 10'000'000, 5000, 0, 5000, 0, false, ""},
        {{{"ORVEX_RPC_MAX_BODY_BYTES", "64"},
          {"ORVEX_RPC_LOGS_MAX_RANGE", "2"},
          {"ORVEX_FINALITY_LOG_SAMPLE_N", "7"},
          {"ORVEX_RPC_LOGS_MAX", "3"},
          {"ORVEX_RPC_WAIT_RECEIPT_MS", "2000"},
          {"ORVEX_TX_BROADCAST_MODE", " Commit\t"},
          {"ORVEX_DISPUTE_TOKEN", "secret"}},
         64, 2, 7, 3, 2000, true, "secret"},
        // Below 1 means the default for the limits; the gateway applies its own rule to
        // the log cap.
        {{{"ORVEX_RPC_MAX_BODY_BYTES", "0"},
          {"ORVEX_RPC_LOGS_MAX_RANGE", "-4"},
          {"ORVEX_RPC_LOGS_MAX", "0"},
          {"ORVEX_TX_BROADCAST_MODE", "async"}},
         10'000'000, 5000, 0, 0, 0, false, ""},
        {{{"ORVEX_RPC_MAX_BODY_BYTES", "1000"}, {"ORVEX_RPC_LOGS_MAX_RANGE", "x"}},
         1000, 5000, 0, 5000, 0, false, ""},
    };
    for (const auto& c : cases) {
        ScopedEnv env(c.env);
        const GatewaySettings s = readGatewaySettings();
        EXPECT_EQ(s.limits.maxBodyBytes, c.maxBody);
        EXPECT_EQ(s.limits.logsMaxRange, c.logsMaxRange);
        EXPECT_EQ(s.limits.finalityLogSampleN, c.finalitySampleN);
        EXPECT_EQ(s.options.logsMax, c.logsMax);
        EXPECT_EQ(s.options.waitReceiptMs, c.waitReceiptMs);
        EXPECT_EQ(s.options.txCommitMode, c.commit);
        EXPECT_EQ(s.disputeToken, c.token);
    }
}

TEST(GatewaySettings, LiveDataBounds) {
    {
        ScopedEnv env(Vars{});
        const GatewaySettings s = readGatewaySettings();
        EXPECT_EQ(s.ws.maxConnections, 1000u);
        EXPECT_EQ(s.ws.maxSubscriptions, 1000u);
        EXPECT_EQ(s.ws.maxMessageBytes, 1'048'576u);
        EXPECT_EQ(s.ws.writeTimeout.count(), 2000);
        EXPECT_EQ(s.ws.maxQueueBytes, 16u << 20);
        EXPECT_EQ(s.filters.maxFilters, 10'000u);
        EXPECT_EQ(s.filters.ttl.count(), 300'000);
    }
    ScopedEnv env(Vars{{"ORVEX_WS_MAX_CONNECTIONS", "3"},
                       {"ORVEX_WS_MAX_SUBSCRIPTIONS", "0"},
                       {"ORVEX_WS_MAX_MSG_BYTES", "-1"},
                       {"ORVEX_WS_WRITE_TIMEOUT_MS", "150"},
                       {"ORVEX_WS_MAX_QUEUE_BYTES", "4096"},
                       {"ORVEX_RPC_MAX_FILTERS", "9"},
                       {"ORVEX_RPC_LOGS_MAX", "11"}});
    const GatewaySettings s = readGatewaySettings();
    EXPECT_EQ(s.ws.maxConnections, 3u);
    EXPECT_EQ(s.ws.maxSubscriptions, 1000u);  // below 1: the default
    EXPECT_EQ(s.ws.maxMessageBytes, 1'048'576u);
    EXPECT_EQ(s.ws.writeTimeout.count(), 150);
    EXPECT_EQ(s.ws.maxQueueBytes, 4096u);
    EXPECT_EQ(s.filters.maxFilters, 9u);
    EXPECT_EQ(s.filters.logsMax, 11);
}

}  // namespace
}  // namespace orvex::rpc
