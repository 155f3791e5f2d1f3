#pragma once

// Every environment setting the application reads at construction, with its parser, default
// and derived rule. Reading never fails: a bad value keeps the default (with a log line where
// the reader says so).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/common/bigint.hpp"
#include "orvex/common/bytes.hpp"

namespace orvex::app {

/// How the local data-availability commitment cuts a block.
struct DAConfig {
    std::int64_t chunkSize = 1024;
    std::int64_t parityChunks = 2;
    std::vector<std::string> providers;
};

/// Builder relay automation (ORVEX_BUILDER_*).
struct BuilderRelaySettings {
    bool automation = false;
    /// Trimmed, one trailing "/" removed, empty entries dropped.
    std::vector<std::string> relayURLs;
    std::string token;  // trimmed; never logged
    std::chrono::milliseconds assignTimeout{1500};
    std::chrono::seconds slashInterval{5};
    std::chrono::milliseconds slashTimeout{8000};
};

struct AppSettings {
    // The executor and data availability.
    std::string genesisPath;  // empty: the executor's search places
    bool applyLog = false;
    DAConfig da;
    std::string daServiceUrl;  // empty: the local commitment only


    // First block: quorum certificates, logging, activation windows, index storage.
    bool qcEnforce = true;
    std::int64_t qcActivateAt = 0;
    bool prepLog = false;
    bool prepLogSkips = false;
    bool finalizeLog = false;
    bool metricsApplyTx = false;
    std::uint64_t metricsAllocSampleN = 0;
    std::int64_t qcActivateWithin = 0;
    std::int64_t pbsActivateWithin = 0;
    std::int64_t activationSkewAllowSec = 120;
    std::int64_t retention = 10000;
    std::string persistPath = "/app/data/rpc-index.json";
    std::int64_t snapshotEvery = 25;
    /// ORVEX_RPC_INDEX_DB as given: where the key-value index store goes (see
    /// indexStoreLocation); empty: no store.
    std::string indexDb;
    /// Every store commit forced to the disk.
    bool indexSync = false;
    bool rpcStoreReceipts = true;
    bool rpcStoreLogs = true;
    bool rpcMemoryLogs = true;
    bool rpcStoreInput = true;
    std::int64_t rpcInputMax = 0;
    /// Committed state roots the executor keeps readable (ORVEX_STATE_ROOTS_KEPT, at least 1).
    std::uint64_t stateRootsKept = 128;

    // Second block: rewards, builder market, challenge window, admission, slashing.
    Address validatorRegistry;
    std::int64_t qcThresholdBps = 6667;
    Address sentinelRewards;
    Address validatorRewards;
    std::int64_t baseSentinelBps = 8000;
    std::int64_t tipsSentinelBps = 8000;
    std::int64_t pbsSentinelBps = 2000;
    std::int64_t baseDelaySeconds = 1800;
    bool builderPaymentRequired = true;
    std::int64_t pbsActivateAt = 0;
    bool allowBuilderFallback = true;
    std::int64_t challengeWindowSec = 0;
    bool checktxCacheEnabled = true;
    bool checktxSenderEnabled = true;
    std::int64_t checktxSenderMax = 50000;
    bool checktxSkipRecheck = false;
    bool checktxDisableNonce = false;
    std::uint64_t checktxMaxFuture = 128;
    /// Blocks a transaction may wait above a nonce gap before a re-check refuses it; 0 = never.
    std::int64_t checktxGapTtlBlocks = 600;
    /// The mempool index (replacement by fee, txpool_*): at most this many transactions and
    /// bytes of their encodings; CometBFT's default mempool holds 5000 transactions.
    std::int64_t mempoolIndexMax = 5000;
    std::int64_t mempoolIndexMaxBytes = 64 << 20;
    std::optional<BigInt> slashAmount;
    std::int64_t slashBps = 0;
    std::int64_t challengerRewardBps = 5000;
    bool rewardFromSlash = true;

    BuilderRelaySettings builder;

    // Dispute dedupe file.
    std::string disputeDedupePath = "/app/data/dispute-dedupe.json";
    std::int64_t disputeDedupeTTL = 604800;
};

/// Reads the executor's and the data-availability settings (all silent).
void readEngineSettings(AppSettings& s);
/// ORVEX_DA_CHUNK_SIZE, ORVEX_DA_PARITY_CHUNKS and ORVEX_DA_PROVIDERS.
DAConfig readDAConfig();
/// Reads the first block of settings (quorum certificates to input limit) with derived rules.
void readFirstSettings(AppSettings& s);
/// Reads the second block (validator registry to reward-from-slash).
void readSecondSettings(AppSettings& s);
/// ORVEX_BUILDER_RELAY_URL split at ",": entries trimmed, one trailing "/" removed, empty ones
/// dropped.
std::vector<std::string> splitRelayURLs(std::string_view text);
/// The builder relay settings; with automation switched off nothing else is read.
BuilderRelaySettings readBuilderRelaySettings();
/// Reads the dispute dedupe path and lifetime.
void readDisputeSettings(AppSettings& s);

/// The step after opening the index store: without the key-value store the JSON snapshot is
/// written from memory, so logs must stay there.
void enforceMemoryLogs(AppSettings& s, bool indexStoreOpen);

/// The "[config]" summary lines written at the end of construction (dedupe line first).
void logSettings(const AppSettings& s, std::size_t dedupeEntries);

/// A 20-byte address of exactly 40 hex digits, with or without "0x".
std::optional<Address> parseHexAddressStrict(std::string_view text);

}  // namespace orvex::app
