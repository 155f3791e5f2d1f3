/*
 * Table-driven checks of the settings readers. Each case builds a ScopedEnv from its variables and
 * then calls readGatewaySettings, readHttpServerOptions or checkOutgoingUrls, comparing fields
 * with expected values. The cases cover defaults with an empty environment and accepted overrides.
 * They also cover the fallback for values below 1, unparsable or out of range, and the exact error
 * text for refused URL schemes.
 */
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
    // Row one is the empty environment. Row two overrides every value, and " Commit\t" is trimmed
    // and lowercased to commit mode. Row three takes the below-1 fallbacks while the raw log cap
    // keeps 0. Row four keeps a valid body limit of 1000 while the unparsable "x" leaves the range
    // at 5000.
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
        // The ScopedEnv is built inside the loop, so each row reads with only its own variables
        // applied.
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
        // An empty Vars shows the defaults that WsOptions and FilterOptions carry themselves.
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
    // "0" and "-1" hit positive's below-1 rule and fall back; the log cap of 11 reaches
    // filters.logsMax through readFilterOptions.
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

TEST(GatewaySettings, CapsTimeOutsAndServerBounds) {
    {
        ScopedEnv env(Vars{});
        const GatewaySettings s = readGatewaySettings();
        EXPECT_EQ(s.limits.batchMax, 1000u);
        EXPECT_EQ(s.limits.maxAnswerBytes, 25'000'000u);
        EXPECT_EQ(s.options.feeHistoryMaxBlocks, 1024u);
        EXPECT_EQ(s.options.feeHistoryMaxPercentiles, 100u);
        EXPECT_FALSE(s.options.allowUnprotectedTxs);
        EXPECT_EQ(s.options.callTimeoutMs, 5000);
        EXPECT_EQ(s.options.broadcastTimeoutMs, 10'000);
        // A limit of 1,000,000 gives room 500,000, so the default 10,000 stands; 1024 gives room
        // 512, below the default.
        const HttpServerOptions o = readHttpServerOptions(1'000'000);
        EXPECT_EQ(o.maxConnections, 10'000u);
        EXPECT_EQ(o.headerTimeout, std::chrono::seconds(10));
        EXPECT_EQ(o.bodyBudget, 256u << 20);
        // The cap stays well below the descriptors the process may open.
        EXPECT_EQ(readHttpServerOptions(1024).maxConnections, 512u);
    }
    // Valid overrides are mixed with two out-of-range ones, the answer size under its 1024 floor
    // and a broadcast timeout under 1, both of which fall back to their defaults; "yes" is
    // expected to read as true.
    ScopedEnv env(Vars{{"ORVEX_RPC_BATCH_MAX", "5"},
                   {"ORVEX_RPC_MAX_ANSWER_BYTES", "10"},  // below the floor: the default
                   {"ORVEX_RPC_FEE_HISTORY_MAX_BLOCKS", "16"},
                   {"ORVEX_RPC_FEE_HISTORY_MAX_PERCENTILES", "3"},
                   {"ORVEX_RPC_ALLOW_UNPROTECTED_TXS", "yes"},
                   {"ORVEX_RPC_CALL_TIMEOUT_MS", "250"},
                   {"ORVEX_RPC_BROADCAST_TIMEOUT_MS", "0"},  // out of range: the default
                   {"ORVEX_RPC_MAX_CONNECTIONS", "100"},
                   {"ORVEX_RPC_HEADER_TIMEOUT_SEC", "3"},
                   {"ORVEX_RPC_IDLE_TIMEOUT_SEC", "30"},
                   {"ORVEX_RPC_BODY_BUDGET_BYTES", "2000000"},
                   {"ORVEX_RPC_READ_THREADS", "4"},
                   {"ORVEX_RPC_CALL_THREADS", "2"},
                   {"ORVEX_RPC_BROADCAST_THREADS", "3"}});
    const GatewaySettings s = readGatewaySettings();
    EXPECT_EQ(s.limits.batchMax, 5u);
    EXPECT_EQ(s.limits.maxAnswerBytes, 25'000'000u);
    EXPECT_EQ(s.options.feeHistoryMaxBlocks, 16u);
    EXPECT_EQ(s.options.feeHistoryMaxPercentiles, 3u);
    EXPECT_TRUE(s.options.allowUnprotectedTxs);
    EXPECT_EQ(s.options.callTimeoutMs, 250);
    EXPECT_EQ(s.options.broadcastTimeoutMs, 10'000);
    // 100 is under the room of 500,000, so the configured value is kept.
    const HttpServerOptions o = readHttpServerOptions(1'000'000);
    EXPECT_EQ(o.maxConnections, 100u);
    EXPECT_EQ(o.headerTimeout, std::chrono::seconds(3));
    EXPECT_EQ(o.idleTimeout, std::chrono::seconds(30));
    EXPECT_EQ(o.bodyBudget, 2'000'000u);
    EXPECT_EQ(o.blockingThreads, 4u);
    EXPECT_EQ(o.heavyThreads, 2u);
    EXPECT_EQ(o.upstreamThreads, 3u);
}

TEST(GatewaySettings, OutgoingUrlsMustBeHttpOrHttps) {
    struct Case {
        Vars env;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {{}, ""},
        {{{"COMETBFT_RPC", "https://comet.example:443/"},
          {"ORVEX_DA_SERVICE_URL", "http://da:9000"},
          {"ORVEX_BUILDER_RELAY_URL", "https://r1, http://r2"}},
         ""},
        {{{"COMETBFT_RPC", "tcp://127.0.0.1:26657"}},
         "COMETBFT_RPC \"tcp://127.0.0.1:26657\": unsupported protocol scheme \"tcp\""},
        {{{"ORVEX_DA_SERVICE_URL", "da:9000"}},
         "ORVEX_DA_SERVICE_URL \"da:9000\": unsupported protocol scheme \"\""},
        {{{"ORVEX_SLASH_WEBHOOK", "ftp://hook"}},
         "ORVEX_SLASH_WEBHOOK \"ftp://hook\": unsupported protocol scheme \"ftp\""},
        {{{"ORVEX_BUILDER_RELAY_URL", "https://r1,wss://r2"}},
         "ORVEX_BUILDER_RELAY_URL \"wss://r2\": unsupported protocol scheme \"wss\""},
    };
    for (const auto& c : cases) {
        ScopedEnv env(c.env);
        const Status st = checkOutgoingUrls();
        // An accepted status maps to the empty string, so one comparison covers both outcomes.
        EXPECT_EQ(st ? std::string() : st.error().message, c.error);
    }
}

}  // namespace
}  // namespace orvex::rpc
