/*
 * Tests the environment readers and the summary logger, with variables set through ScopedEnv and
 * log lines collected by ScopedLogCapture. readAll runs readFirstSettings, enforceMemoryLogs,
 * readSecondSettings and readDisputeSettings in that order, which enforceMemoryLogs needs since it
 * reads the log switches the first reader sets; the engine readers are called separately. The
 * table test pairs each environment with a predicate on the result and the single log line it must
 * produce. The summary tests compare whole lines, so a change to a default, a derived rule or a
 * log format shows up here.
 */
#include "orvex/app/settings.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/test_env.hpp"
#include "orvex/common/log.hpp"

namespace orvex::app {
namespace {

using testing::ScopedEnv;

// indexStoreOpen stands for whether the key-value index store opened, the one input
// enforceMemoryLogs takes besides the settings.
AppSettings readAll(bool indexStoreOpen = false) {
    AppSettings s;
    readFirstSettings(s);
    enforceMemoryLogs(s, indexStoreOpen);
    readSecondSettings(s);
    readDisputeSettings(s);
    return s;
}

// Exact match against a whole captured line.
bool hasLine(const std::vector<std::string>& lines, std::string_view want) {
    return std::find(lines.begin(), lines.end(), want) != lines.end();
}

// Prefix match: rfind at position 0 only finds a match at the start.
bool hasLineStarting(const std::vector<std::string>& lines, std::string_view prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// ORVEX_RPC_INDEX is set empty, which readFirstSettings treats as unset; with these defaults no
// reader logs anything.
TEST(AppSettings, DefaultsWithNothingSet) {
    ScopedEnv env(testing::Vars{{"ORVEX_RPC_INDEX", ""}});  // empty: the default
    ScopedLogCapture cap;
    const AppSettings s = readAll();
    EXPECT_TRUE(cap.lines().empty());
    EXPECT_TRUE(s.qcEnforce);
    EXPECT_EQ(s.qcThresholdBps, 6667);
    EXPECT_EQ(s.retention, 10000);
    EXPECT_EQ(s.snapshotEvery, 25);
    EXPECT_EQ(s.persistPath, "/app/data/rpc-index.json");
    EXPECT_EQ(s.activationSkewAllowSec, 120);
    EXPECT_EQ(s.checktxMaxFuture, 128u);
    EXPECT_EQ(s.stateRootsKept, 128u);
    EXPECT_EQ(s.checktxSenderMax, 50000);
    EXPECT_EQ(s.baseSentinelBps, 8000);
    EXPECT_EQ(s.pbsSentinelBps, 2000);
    EXPECT_EQ(s.challengerRewardBps, 5000);
    EXPECT_FALSE(s.slashAmount.has_value());
    EXPECT_EQ(s.disputeDedupeTTL, 604800);
    EXPECT_TRUE(s.validatorRegistry.isZero());
}

// Each case: the environment, a check on the result, and the one invalid-value line expected
// (empty: no line at all).
struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    // Predicate over the settings read; each capture-less lambda in the table converts to this
    // function pointer.
    bool (*check)(const AppSettings&);
    const char* logLine;
};

// Values rejected by the ranged and bps parsers log 'invalid NAME value "x", using default d',
// rejected addresses log 'invalid NAME: x', and the silent readers (retention, snapshot interval,
// slash amount) log nothing.
TEST(AppSettings, ParsersAndDerivedRules) {
    const Case cases[] = {
        {"threshold 0",
         {{"ORVEX_QC_THRESHOLD_BPS", "0"}},
         [](const AppSettings& s) { return s.qcThresholdBps == 6667; },
         R"([init] invalid ORVEX_QC_THRESHOLD_BPS value "0", using default 6667)"},
        {"threshold 10001",
         {{"ORVEX_QC_THRESHOLD_BPS", "10001"}},
         [](const AppSettings& s) { return s.qcThresholdBps == 6667; },
         R"([init] invalid ORVEX_QC_THRESHOLD_BPS value "10001", using default 6667)"},
        {"threshold 10000",
         {{"ORVEX_QC_THRESHOLD_BPS", "10000"}},
         [](const AppSettings& s) { return s.qcThresholdBps == 10000; },
         ""},
        {"slash bps 10001",
         {{"ORVEX_SLASH_BPS", "10001"}},
         [](const AppSettings& s) { return s.slashBps == 0; },
         R"([init] invalid ORVEX_SLASH_BPS value "10001", using default 0)"},
        {"slash bps 0",
         {{"ORVEX_SLASH_BPS", "0"}},
         [](const AppSettings& s) { return s.slashBps == 0; },
         ""},
        {"enforce Yes",
         {{"ORVEX_QC_ENFORCE", "Yes"}},
         [](const AppSettings& s) { return s.qcEnforce; },
         ""},
        {"enforce OFF",
         {{"ORVEX_QC_ENFORCE", "OFF"}},
         [](const AppSettings& s) { return !s.qcEnforce; },
         ""},
        {"enforce enabled",
         {{"ORVEX_QC_ENFORCE", "enabled"}},
         [](const AppSettings& s) { return s.qcEnforce; },
         R"([init] invalid ORVEX_QC_ENFORCE value "enabled", using default true)"},
        {"retention -5",
         {{"ORVEX_RPC_RETENTION", "-5"}},
         [](const AppSettings& s) { return s.retention == 10000; },
         ""},
        {"retention abc",
         {{"ORVEX_RPC_RETENTION", "abc"}},
         [](const AppSettings& s) { return s.retention == 10000; },
         ""},
        {"archival wins",
         {{"ORVEX_RPC_RETENTION", "50"}, {"ORVEX_RPC_ARCHIVAL", "1"}},
         [](const AppSettings& s) { return s.retention == 0; },
         ""},
        {"snapshot 0 kept",
         {{"ORVEX_RPC_SNAPSHOT_EVERY", "0"}},
         [](const AppSettings& s) { return s.snapshotEvery == 25; },
         ""},
        {"receipts off",
         {{"ORVEX_RPC_STORE_RECEIPTS", "false"}},
         [](const AppSettings& s) {
             // Receipts off cascades: logs and memory logs follow it off, and enforceMemoryLogs
             // stays silent because no logs are stored.
             return !s.rpcStoreReceipts && !s.rpcStoreLogs && !s.rpcMemoryLogs;
         },
         ""},
        {"input off zeroes max",
         {{"ORVEX_RPC_STORE_INPUT", "no"}, {"ORVEX_RPC_INPUT_MAX", "9"}},
         [](const AppSettings& s) { return !s.rpcStoreInput && s.rpcInputMax == 0; },
         ""},
        {"sender max 0",
         {{"ORVEX_CHECKTX_SENDER_CACHE_MAX", "0"}},
         [](const AppSettings& s) { return !s.checktxSenderEnabled && s.checktxSenderMax == 0; },
         ""},
        {"skew 0",
         {{"ORVEX_ACTIVATION_MAX_SKEW_SEC", "0"}},
         [](const AppSettings& s) { return s.activationSkewAllowSec == 120; },
         ""},
        {"skew -1",
         {{"ORVEX_ACTIVATION_MAX_SKEW_SEC", "-1"}},
         [](const AppSettings& s) { return s.activationSkewAllowSec == 120; },
         R"([init] invalid ORVEX_ACTIVATION_MAX_SKEW_SEC value "-1", using default 120)"},
        {"alloc sample",
         {{"ORVEX_METRICS_ALLOC_SAMPLE_N", "7"}},
         [](const AppSettings& s) { return s.metricsAllocSampleN == 7; },
         ""},
        {"registry 0x",
         {{"ORVEX_VALIDATOR_REGISTRY", "0x00000000000000000000000000000000000000aa"}},
         [](const AppSettings& s) { return s.validatorRegistry[19] == 0xaa; },
         ""},
        {"registry bare",
         {{"ORVEX_VALIDATOR_REGISTRY", "00000000000000000000000000000000000000bb"}},
         [](const AppSettings& s) { return s.validatorRegistry[19] == 0xbb; },
         ""},
        {"registry short",
         {{"ORVEX_VALIDATOR_REGISTRY", "0x1234"}},
         [](const AppSettings& s) { return s.validatorRegistry.isZero(); },
         "[init] invalid ORVEX_VALIDATOR_REGISTRY: 0x1234"},
        {"rewards bad hex",
         {{"ORVEX_SENTINEL_REWARDS", "0xzz00000000000000000000000000000000000000"}},
         [](const AppSettings& s) { return s.sentinelRewards.isZero(); },
         "[init] invalid ORVEX_SENTINEL_REWARDS: 0xzz00000000000000000000000000000000000000"},
        {"slash amount",
         {{"ORVEX_SLASH_AMOUNT_WEI", "123456789012345678901234567890"}},
         [](const AppSettings& s) {
             // The amount exceeds 64 bits and must round-trip through toDecimal unchanged.
             return s.slashAmount && toDecimal(*s.slashAmount) == "123456789012345678901234567890";
         },
         ""},
        {"slash amount junk",
         {{"ORVEX_SLASH_AMOUNT_WEI", "12e3"}},
         [](const AppSettings& s) { return !s.slashAmount; },
         ""},
        {"max future 0",
         {{"ORVEX_CHECKTX_MAX_FUTURE", "0"}},
         [](const AppSettings& s) { return s.checktxMaxFuture == 0; },
         ""},
        {"roots kept",
         {{"ORVEX_STATE_ROOTS_KEPT", "16"}},
         [](const AppSettings& s) { return s.stateRootsKept == 16; },
         ""},
        {"roots kept 0",
         {{"ORVEX_STATE_ROOTS_KEPT", "0"}},
         [](const AppSettings& s) { return s.stateRootsKept == 128; },
         R"([init] invalid ORVEX_STATE_ROOTS_KEPT value "0", using default 128)"},
    };
    // Environment and capture are scoped to one iteration, and SCOPED_TRACE names the case in any
    // failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env(c.env);
        ScopedLogCapture cap;
        const AppSettings s = readAll();
        EXPECT_TRUE(c.check(s));
        const auto lines = cap.lines();
        // An empty expected line means the case must log nothing; otherwise it must log exactly
        // that one line.
        if (std::string_view(c.logLine).empty()) {
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], c.logLine);
        }
    }
}

// Memory logs off with no store open are forced back on with one "[config]" line, which the
// summary then reports; with the store open the setting stays off and nothing is logged.
TEST(AppSettings, MemoryLogsNeedTheStore) {
    {
        ScopedEnv env(testing::Vars{{"ORVEX_RPC_MEMORY_LOGS", "false"}, {"ORVEX_RPC_INDEX", ""}});
        ScopedLogCapture cap;
        const AppSettings s = readAll(/*indexStoreOpen=*/false);
        EXPECT_TRUE(s.rpcMemoryLogs);
        ASSERT_EQ(cap.lines().size(), 1u);
        EXPECT_TRUE(cap.lines()[0].starts_with("[config] "));
        cap.clear();
        logSettings(s, 0);
        EXPECT_TRUE(hasLine(cap.lines(),
                            "[config] RPC retention=10000 snapshotEvery=25 "
                            "indexPath=/app/data/rpc-index.json storeReceipts=true storeLogs=true "
                            "memoryLogs=true storeInput=true inputMax=0"));
    }
    {
        ScopedEnv env(testing::Vars{{"ORVEX_RPC_MEMORY_LOGS", "false"}, {"ORVEX_RPC_INDEX", ""}});
        ScopedLogCapture cap;
        const AppSettings s = readAll(/*indexStoreOpen=*/true);
        EXPECT_FALSE(s.rpcMemoryLogs);
        EXPECT_TRUE(cap.lines().empty());
    }
}

// readAll runs before the capture opens, so only logSettings output is checked: receipts off turns
// logs and memory logs off, a sender limit of 0 disables the sender cache, and both reward
// contracts being zero suppresses the Rewards line.
TEST(AppSettings, SummaryLines) {
    ScopedEnv env(testing::Vars{{"ORVEX_RPC_STORE_RECEIPTS", "0"},
                                {"ORVEX_CHECKTX_SENDER_CACHE_MAX", "0"},
                                {"ORVEX_SLASH_AMOUNT_WEI", "77"},
                                {"ORVEX_RPC_INDEX_DB", "/tmp/index-db"},
                                {"ORVEX_RPC_INDEX", ""}});
    const AppSettings s = readAll();
    ScopedLogCapture cap;
    logSettings(s, 3);
    const auto lines = cap.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0],
              "[dispute] dedupe file=/app/data/dispute-dedupe.json ttlSec=604800 entries=3");
    EXPECT_TRUE(hasLine(lines, "[config] QC enforce=true thresholdBps=6667 activateAt=0 within=0"));
    EXPECT_TRUE(
        hasLine(lines, "[config] PBS required=true activateAt=0 within=0 allowFallback=true"));
    EXPECT_TRUE(hasLineStarting(lines, "[config] RPC retention=10000 snapshotEvery=25 "));
    EXPECT_TRUE(hasLineStarting(lines, "[config] RPC ") &&
                hasLineStarting(lines,
                                "[config] RPC retention=10000 snapshotEvery=25 "
                                "indexPath=/app/data/rpc-index.json storeReceipts=false "
                                "storeLogs=false memoryLogs=false"));
    EXPECT_FALSE(hasLineStarting(lines, "[config] Rewards"));
    EXPECT_TRUE(hasLine(lines,
                        "[config] Slashing bps=0 amountWei=77 challengerRewardBps=5000 "
                        "rewardFromSlash=true"));
    EXPECT_TRUE(hasLine(lines,
                        "[config] CheckTx cache=true senderCache=false senderMax=0 "
                        "skipRecheck=false disableNonce=false maxFuture=128"));
    EXPECT_TRUE(hasLine(lines,
                        "[config] Prep log=false logSkips=false finalizeLog=false "
                        "metricsApplyTx=false allocSampleN=0"));
    EXPECT_TRUE(hasLine(lines, "[config] State rootsKept=128"));
    EXPECT_TRUE(hasLine(lines, "[config] DA service=(local)"));
    // After the summary: what is set but has no effect yet (the index store is built), and
    // where the chain would halt.
    EXPECT_FALSE(hasLineStarting(lines, "[init] set but not used yet"));
    // With QC enforcement on by default and builder fallback allowed, the quorum warning is the
    // last line, at height max(2, 0) = 2.
    EXPECT_EQ(lines.back(),
              "[init] quorum certificates are required from height 2: without attesters the "
              "chain stops there (ORVEX_QC_ENFORCE=false runs without them)");
}

// The executor's and data-availability settings: silent, read once with the rest.
TEST(AppSettings, EngineAndDataAvailability) {
    struct EngineCase {
        testing::Vars env;
        std::string genesis;
        bool applyLog;
        DAConfig da;
        std::string daLine;
    };
    // The second case accepts 0 parity chunks and reduces " a ,, b," to {"a", "b"}; the third
    // reads " true" as false and ignores chunk size 0 and parity -1 silently, because the sign
    // guards run before the range check.
    const EngineCase cases[] = {
        {{}, "", false, {1024, 2, {}}, "[config] DA service=(local)"},
        {{{"ORVEX_GENESIS", "/g.json"},
          {"ORVEX_APPLY_LOG", "On"},
          {"ORVEX_DA_CHUNK_SIZE", "512"},
          {"ORVEX_DA_PARITY_CHUNKS", "0"},
          {"ORVEX_DA_PROVIDERS", " a ,, b,"},
          {"ORVEX_DA_SERVICE_URL", "http://da:9/x"}},
         "/g.json",
         true,
         {512, 0, {"a", "b"}},
         "[config] DA service=http://da:9/x"},
        {{{"ORVEX_APPLY_LOG", " true"},
          {"ORVEX_DA_CHUNK_SIZE", "0"},
          {"ORVEX_DA_PARITY_CHUNKS", "-1"}},
         "",
         false,
         {1024, 2, {}},
         "[config] DA service=(local)"},
    };
    for (const auto& c : cases) {
        ScopedEnv env(c.env);
        ScopedLogCapture cap;
        AppSettings s;
        readEngineSettings(s);
        // Reading engine settings logs nothing for any of these inputs.
        EXPECT_TRUE(cap.lines().empty());
        EXPECT_EQ(s.genesisPath, c.genesis);
        EXPECT_EQ(s.applyLog, c.applyLog);
        EXPECT_EQ(s.da.chunkSize, c.da.chunkSize);
        EXPECT_EQ(s.da.parityChunks, c.da.parityChunks);
        EXPECT_EQ(s.da.providers, c.da.providers);
        logSettings(s, 0);
        EXPECT_TRUE(hasLine(cap.lines(), c.daLine));
    }
}

// A value the node cannot run with safely is refused with one line and the default kept.
TEST(AppSettings, OutOfRangeValuesFallBack) {
    // Each of the three out-of-range numbers logs its range and falls back to the default; QC
    // enforcement off removes the quorum warning, while required builder payments without fallback
    // add the builder warning at height 2.
    ScopedEnv env(testing::Vars{{"ORVEX_DA_CHUNK_SIZE", "99999999999"},
                                {"ORVEX_DA_PARITY_CHUNKS", "100000"},
                                {"ORVEX_CHECKTX_MAX_FUTURE", "5000000"},
                                {"ORVEX_PBS_REQUIRED", "true"},
                                {"ORVEX_ALLOW_BUILDER_FALLBACK", "false"},
                                {"ORVEX_QC_ENFORCE", "false"}});
    ScopedLogCapture cap;
    // readEngineSettings runs after readAll, so its DA range lines land in the same capture.
    AppSettings s = readAll();
    readEngineSettings(s);
    EXPECT_EQ(s.da.chunkSize, 1024);
    EXPECT_EQ(s.da.parityChunks, 2);
    EXPECT_EQ(s.checktxMaxFuture, 128u);
    const auto lines = cap.lines();
    EXPECT_TRUE(hasLine(lines, "[init] ORVEX_DA_CHUNK_SIZE value 99999999999 out of range "
                               "[1, 1048576], using default 1024"));
    EXPECT_TRUE(hasLine(lines, "[init] ORVEX_DA_PARITY_CHUNKS value 100000 out of range "
                               "[0, 256], using default 2"));
    EXPECT_TRUE(hasLine(lines, "[init] ORVEX_CHECKTX_MAX_FUTURE value 5000000 out of range "
                               "[0, 100000], using default 128"));
    ScopedLogCapture summary;
    logSettings(s, 0);
    EXPECT_FALSE(hasLineStarting(summary.lines(), "[init] quorum certificates"));
    EXPECT_TRUE(hasLineStarting(summary.lines(), "[init] builder payments are required from "
                                                 "height 2 without fallback"));
}

// The address is given in lower case; the summary prints it in checksum form and the unset
// sentinel contract as the zero address.
TEST(AppSettings, RewardsLineWhenAnAddressIsSet) {
    ScopedEnv env(
        testing::Vars{{"ORVEX_VALIDATOR_REWARDS", "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"}});
    const AppSettings s = readAll();
    ScopedLogCapture cap;
    logSettings(s, 0);
    EXPECT_TRUE(hasLine(cap.lines(),
                        "[config] Rewards sentinel=0x0000000000000000000000000000000000000000 "
                        "validator=0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"));
}

}  // namespace
}  // namespace orvex::app
