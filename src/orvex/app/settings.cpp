// GCC 12 misreads cpp_int copies at -O3 as out of bounds.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wstringop-overflow"

#include "orvex/app/settings.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"
#include "orvex/common/settings.hpp"
#include "orvex/crypto/eip55.hpp"

namespace orvex::app {

namespace {

/// Decimal setting whose parse failure keeps the default without a word.
std::optional<std::int64_t> silentDecimal(std::string_view name) {
    // An unset or empty variable gives nullopt; otherwise the parser's result is returned
    // unchanged, so an unparsable value also yields nullopt and the caller keeps its default
    // without logging.
    const std::string raw = getEnv(name);
    if (raw.empty())
        return std::nullopt;
    return parseDecimalInt64(raw);
}

// Leaves out untouched when the variable is unset or invalid; only an invalid value is logged, as
// "[init] invalid NAME: value".
void readAddress(std::string_view name, Address& out) {
    const std::string raw = getEnv(name);
    if (raw.empty())
        return;
    if (auto a = parseHexAddressStrict(raw))
        out = *a;
    else
        logf("[init] invalid %s: %s", name, raw);
}

// Strips only space, tab, newline and carriage return from both ends.
std::string trim(std::string_view s) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && ws(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && ws(s.back()))
        s.remove_suffix(1);
    return std::string(s);
}

// Accepts one optional sign followed by at least one decimal digit and nothing else, so "", "-",
// "12e3" and " 5" give nullopt; the BigInt has no width limit and "-0" yields 0.
std::optional<BigInt> parseDecimalBig(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i >= text.size())
        return std::nullopt;
    BigInt v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        v *= 10;
        v += c - '0';
    }
    return negative ? BigInt(-v) : v;
}

}  // namespace

// The 0x or 0X prefix is optional; what remains must be exactly 40 characters that fromHex decodes
// to 20 bytes, so "0x1234" or a non-hex character fails.
std::optional<Address> parseHexAddressStrict(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    if (text.size() != 40)
        return std::nullopt;
    auto bytes = fromHex(text);
    if (!bytes || bytes->size() != 20)
        return std::nullopt;
    return Address::fromRight(*bytes);
}

DAConfig readDAConfig() {
    // A count is applied only if it parses and passes its sign guard; unset, unparsable or
    // non-positive chunk sizes keep 1024 silently, while withinRange logs an out-of-range value
    // and keeps the default (99999999999 becomes 1024).
    DAConfig c;
    // The commitment allocates (data chunks + parity chunks) × chunk size per block.
    if (auto v = parseDecimalInt64(getEnv("ORVEX_DA_CHUNK_SIZE")); v && *v > 0)
        c.chunkSize = withinRange("ORVEX_DA_CHUNK_SIZE", *v, 1024, 1, 1 << 20);
    // Zero parity chunks are accepted; -1 fails the guard and keeps 2 without a log line.
    if (auto v = parseDecimalInt64(getEnv("ORVEX_DA_PARITY_CHUNKS")); v && *v >= 0)
        c.parityChunks = withinRange("ORVEX_DA_PARITY_CHUNKS", *v, 2, 0, 256);
    const std::string providers = getEnv("ORVEX_DA_PROVIDERS");
    std::size_t start = 0;
    // start passes size() only after the last segment, which ends the loop; a trailing comma
    // leaves one empty segment that is dropped, so " a ,, b," yields {"a", "b"}.
    while (!providers.empty() && start <= providers.size()) {
        std::size_t comma = providers.find(',', start);
        if (comma == std::string::npos)
            comma = providers.size();
        std::string p = trim(std::string_view(providers).substr(start, comma - start));
        if (!p.empty())
            c.providers.push_back(std::move(p));
        start = comma + 1;
    }
    return c;
}

// Genesis path and DA service URL are copied verbatim; an empty DA URL makes the summary print
// "(local)".
void readEngineSettings(AppSettings& s) {
    s.genesisPath = getEnv("ORVEX_GENESIS");
    s.applyLog = parseExecBoolEnv("ORVEX_APPLY_LOG", false);
    s.da = readDAConfig();
    s.daServiceUrl = getEnv("ORVEX_DA_SERVICE_URL");
}

// Order matters for the derived rules: retention is read before the archival switch that may zero
// it, and receipts, logs and memory logs are read in that order so that receipts off also turns
// logs and memory logs off.
void readFirstSettings(AppSettings& s) {
    s.qcEnforce = parseBoolEnv("ORVEX_QC_ENFORCE", true);
    s.qcActivateAt = parseInt64Env("ORVEX_QC_ACTIVATE_AT", 0);
    s.prepLog = parseBoolEnv("ORVEX_PREP_LOG", false);
    s.prepLogSkips = parseBoolEnv("ORVEX_PREP_LOG_SKIPS", false);
    s.finalizeLog = parseBoolEnv("ORVEX_FINALIZE_LOG", false);
    s.metricsApplyTx = parseBoolEnv("ORVEX_METRICS_APPLY_TX", false);
    // Only a positive sample count replaces the default 0.
    if (const auto n = parseInt64Env("ORVEX_METRICS_ALLOC_SAMPLE_N", 0); n > 0)
        s.metricsAllocSampleN = static_cast<std::uint64_t>(n);
    s.qcActivateWithin = parseInt64Env("ORVEX_QC_ACTIVATE_WITHIN", 0);
    s.pbsActivateWithin = parseInt64Env("ORVEX_PBS_ACTIVATE_WITHIN", 0);
    // A result below 1 ends as 120; a negative value is already logged by the parser, while 0
    // passes it and is reset here silently.
    s.activationSkewAllowSec = parseInt64Env("ORVEX_ACTIVATION_MAX_SKEW_SEC", 120);
    if (s.activationSkewAllowSec < 1)
        s.activationSkewAllowSec = 120;
    // Retention and snapshot interval use silentDecimal: a non-positive or unparsable value keeps
    // 10000 or 25 without logging.
    if (const auto r = silentDecimal("ORVEX_RPC_RETENTION"); r && *r > 0)
        s.retention = *r;
    // Archival mode wins over any retention given, setting it to 0 whatever ORVEX_RPC_RETENTION
    // said.
    if (parseBoolEnv("ORVEX_RPC_ARCHIVAL", false))
        s.retention = 0;
    // An empty ORVEX_RPC_INDEX keeps the default path.
    if (std::string p = getEnv("ORVEX_RPC_INDEX"); !p.empty())
        s.persistPath = std::move(p);
    if (const auto n = silentDecimal("ORVEX_RPC_SNAPSHOT_EVERY"); n && *n > 0)
        s.snapshotEvery = *n;
    s.indexDb = getEnv("ORVEX_RPC_INDEX_DB");
    s.indexSync = parseBoolEnv("ORVEX_RPC_INDEX_SYNC", false);
    s.rpcStoreReceipts = parseBoolEnv("ORVEX_RPC_STORE_RECEIPTS", true);
    s.rpcStoreLogs = parseBoolEnv("ORVEX_RPC_STORE_LOGS", true);
    if (!s.rpcStoreReceipts)
        s.rpcStoreLogs = false;
    s.rpcMemoryLogs = parseBoolEnv("ORVEX_RPC_MEMORY_LOGS", true);
    if (!s.rpcStoreLogs)
        s.rpcMemoryLogs = false;
    s.rpcStoreInput = parseBoolEnv("ORVEX_RPC_STORE_INPUT", true);
    // Input cap bounded to [0, 2^30] with default 0; turning input storage off then forces it to 0
    // regardless.
    s.rpcInputMax = withinRange("ORVEX_RPC_INPUT_MAX", parseInt64Env("ORVEX_RPC_INPUT_MAX", 0), 0, 0,
                                std::int64_t{1} << 30);
    if (!s.rpcStoreInput)
        s.rpcInputMax = 0;
    // The lower bound of 1 keeps the value non-negative for the unsigned cast; 0 or less logs and
    // falls back to 128.
    s.stateRootsKept = static_cast<std::uint64_t>(parseInt64EnvIn(
        "ORVEX_STATE_ROOTS_KEPT", 128, 1, std::numeric_limits<std::int64_t>::max()));
}

// Must run after readFirstSettings, whose log switches it reads; it changes something only when
// memory logs are off, logs are stored and no store is open, forcing memory logs back on with one
// "[config]" line.
void enforceMemoryLogs(AppSettings& s, bool indexStoreOpen) {
    // With logs off there is nothing to keep in memory, so the switch stays off.
    if (s.rpcMemoryLogs || indexStoreOpen || !s.rpcStoreLogs)
        return;
    logLine(
        "[config] ORVEX_RPC_MEMORY_LOGS=false needs the key-value index store; keeping logs in "
        "memory for the JSON snapshots");
    s.rpcMemoryLogs = true;
}

void readSecondSettings(AppSettings& s) {
    readAddress("ORVEX_VALIDATOR_REGISTRY", s.validatorRegistry);
    // Threshold in basis points limited to [1, 10000]; 0 or 10001 logs and keeps 6667.
    s.qcThresholdBps = parseInt64EnvIn("ORVEX_QC_THRESHOLD_BPS", 6667, 1, 10000);
    // An invalid reward address is logged and leaves the zero default; the reward ledger skips a
    // share whose contract is zero.
    readAddress("ORVEX_SENTINEL_REWARDS", s.sentinelRewards);
    readAddress("ORVEX_VALIDATOR_REWARDS", s.validatorRewards);
    s.baseSentinelBps = parseBpsEnv("ORVEX_BASEFEE_SENTINEL_BPS", 8000);
    s.tipsSentinelBps = parseBpsEnv("ORVEX_TIPS_SENTINEL_BPS", 8000);
    s.pbsSentinelBps = parseBpsEnv("ORVEX_PBS_SENTINEL_BPS", 2000);
    // Not range-checked: 0 or a negative delay pays base fees in the same block, and a delay too
    // large to add to the block time saturates so the entry never unlocks.
    s.baseDelaySeconds = parseInt64Env("ORVEX_BASEFEE_DELAY_SEC", 1800);
    s.builderPaymentRequired = parseBoolEnv("ORVEX_PBS_REQUIRED", true);
    s.pbsActivateAt = parseInt64Env("ORVEX_PBS_ACTIVATE_AT", 0);
    s.allowBuilderFallback = parseBoolEnv("ORVEX_ALLOW_BUILDER_FALLBACK", true);
    s.challengeWindowSec = parseInt64Env("ORVEX_CHALLENGE_WINDOW_SEC", 0);
    s.checktxCacheEnabled = parseBoolEnv("ORVEX_CHECKTX_CACHE", true);
    s.checktxSenderEnabled = parseBoolEnv("ORVEX_CHECKTX_SENDER_CACHE", true);
    // The sender cache limit may be 0; a limit below 1 then switches the sender cache off.
    s.checktxSenderMax =
        withinRange("ORVEX_CHECKTX_SENDER_CACHE_MAX",
                    parseInt64Env("ORVEX_CHECKTX_SENDER_CACHE_MAX", 50000), 50000, 0, 10'000'000);
    if (s.checktxSenderMax < 1)
        s.checktxSenderEnabled = false;
    s.checktxSkipRecheck = parseBoolEnv("ORVEX_CHECKTX_SKIP_RECHECK", false);
    s.checktxDisableNonce = parseBoolEnv("ORVEX_CHECKTX_DISABLE_NONCE", false);
    // Range [0, 100000]; 0 is accepted, and 5000000 logs and becomes 128.
    s.checktxMaxFuture = static_cast<std::uint64_t>(withinRange(
        "ORVEX_CHECKTX_MAX_FUTURE", parseInt64Env("ORVEX_CHECKTX_MAX_FUTURE", 128), 128, 0, 100'000));
    s.checktxGapTtlBlocks =
        withinRange("ORVEX_CHECKTX_GAP_TTL_BLOCKS",
                    parseInt64Env("ORVEX_CHECKTX_GAP_TTL_BLOCKS", 600), 600, 0, 10'000'000);
    s.mempoolIndexMax = withinRange("ORVEX_MEMPOOL_INDEX_MAX",
                                    parseInt64Env("ORVEX_MEMPOOL_INDEX_MAX", 5000), 5000, 0,
                                    1'000'000);
    s.mempoolIndexMaxBytes =
        withinRange("ORVEX_MEMPOOL_INDEX_MAX_BYTES",
                    parseInt64Env("ORVEX_MEMPOOL_INDEX_MAX_BYTES", 64 << 20), 64 << 20, 0,
                    std::int64_t{1} << 34);
    // A slash amount that does not parse as a signed decimal is dropped silently and slashAmount
    // stays unset, which the summary prints as 0.
    if (const std::string raw = getEnv("ORVEX_SLASH_AMOUNT_WEI"); !raw.empty())
        if (auto v = parseDecimalBig(raw))
            s.slashAmount = std::move(*v);
    s.slashBps = parseBpsEnv("ORVEX_SLASH_BPS", 0);
    s.challengerRewardBps = parseBpsEnv("ORVEX_CHALLENGER_REWARD_BPS", 5000);
    s.rewardFromSlash = parseBoolEnv("ORVEX_REWARD_FROM_SLASH", true);
}

// Each comma-separated piece is trimmed and loses one trailing "/", and empty pieces are dropped:
// "a/, ,b//" gives {"a", "b/"}; the loop returns after the piece with no comma behind it.
std::vector<std::string> splitRelayURLs(std::string_view text) {
    std::vector<std::string> out;
    while (true) {
        const auto comma = text.find(',');
        // With comma equal to npos, substr takes the rest of the text.
        std::string url = trim(text.substr(0, comma));
        if (!url.empty() && url.back() == '/')
            url.pop_back();
        if (!url.empty())
            out.push_back(std::move(url));
        if (comma == std::string_view::npos)
            return out;
        text.remove_prefix(comma + 1);
    }
}

// With automation off the defaults are returned without reading URLs, token or timeouts.
BuilderRelaySettings readBuilderRelaySettings() {
    BuilderRelaySettings b;
    b.automation = parseBoolEnv("ORVEX_BUILDER_AUTOMATION", false);
    if (!b.automation)
        return b;
    b.relayURLs = splitRelayURLs(getEnv("ORVEX_BUILDER_RELAY_URL"));
    b.token = trim(getEnv("ORVEX_BUILDER_TOKEN"));
    // Zero means the default, as an unset value does. The upper bounds keep deadlines and timer
    // periods far from overflowing the clocks.
    const auto positive = [](std::string_view name, std::int64_t def, std::int64_t hi) {
        // parseInt64EnvIn keeps def outside [0, hi], and an explicit 0 maps to def here too, so
        // with these defaults each result lies in [1, hi].
        const std::int64_t v = parseInt64EnvIn(name, def, 0, hi);
        return v == 0 ? def : v;
    };
    constexpr std::int64_t kHourMs = 3'600'000;
    b.assignTimeout =
        std::chrono::milliseconds(positive("ORVEX_BUILDER_ASSIGN_TIMEOUT_MS", 1500, kHourMs));
    b.slashInterval =
        std::chrono::seconds(positive("ORVEX_BUILDER_SLASH_INTERVAL_SEC", 5, 86'400));
    b.slashTimeout =
        std::chrono::milliseconds(positive("ORVEX_BUILDER_SLASH_TIMEOUT_MS", 8000, kHourMs));
    return b;
}

// An empty dedupe path keeps the default file; the TTL in seconds defaults to 604800, seven days.
void readDisputeSettings(AppSettings& s) {
    if (std::string p = getEnv("ORVEX_DISPUTE_DEDUPE"); !p.empty())
        s.disputeDedupePath = std::move(p);
    s.disputeDedupeTTL = parseInt64Env("ORVEX_DISPUTE_DEDUPE_TTL_SEC", 604800);
}

// Writes the dedupe line first, then one "[config]" line per area, then the "[init]" warnings
// last; the tests check the first and last lines by position.
void logSettings(const AppSettings& s, std::size_t dedupeEntries) {
    logf("[dispute] dedupe file=%s ttlSec=%d entries=%d", s.disputeDedupePath, s.disputeDedupeTTL,
         dedupeEntries);
    logf("[config] QC enforce=%v thresholdBps=%d activateAt=%d within=%d", s.qcEnforce,
         s.qcThresholdBps, s.qcActivateAt, s.qcActivateWithin);
    logf("[config] PBS required=%v activateAt=%d within=%d allowFallback=%v",
         s.builderPaymentRequired, s.pbsActivateAt, s.pbsActivateWithin, s.allowBuilderFallback);
    logf(
        "[config] RPC retention=%d snapshotEvery=%d indexPath=%s storeReceipts=%v storeLogs=%v "
        "memoryLogs=%v storeInput=%v inputMax=%d",
        s.retention, s.snapshotEvery, s.persistPath, s.rpcStoreReceipts, s.rpcStoreLogs,
        s.rpcMemoryLogs, s.rpcStoreInput, s.rpcInputMax);
    // The rewards line is skipped when both contracts are zero; otherwise both are printed in
    // EIP-55 checksum form, an unset one as the zero address.
    if (!s.sentinelRewards.isZero() || !s.validatorRewards.isZero())
        logf("[config] Rewards sentinel=%s validator=%s", crypto::toChecksumHex(s.sentinelRewards),
             crypto::toChecksumHex(s.validatorRewards));
    // An unset slash amount prints as 0.
    logf("[config] Slashing bps=%d amountWei=%s challengerRewardBps=%d rewardFromSlash=%v",
         s.slashBps, s.slashAmount ? toDecimal(*s.slashAmount) : std::string("0"),
         s.challengerRewardBps, s.rewardFromSlash);
    logf(
        "[config] CheckTx cache=%v senderCache=%v senderMax=%d skipRecheck=%v disableNonce=%v "
        "maxFuture=%d",
        s.checktxCacheEnabled, s.checktxSenderEnabled, s.checktxSenderMax, s.checktxSkipRecheck,
        s.checktxDisableNonce, s.checktxMaxFuture);
    logf("[config] CheckTx nonce-gap ttlBlocks=%d", s.checktxGapTtlBlocks);
    logf("[config] Mempool index max=%d maxBytes=%d", s.mempoolIndexMax, s.mempoolIndexMaxBytes);
    logf("[config] Prep log=%v logSkips=%v finalizeLog=%v metricsApplyTx=%v allocSampleN=%d",
         s.prepLog, s.prepLogSkips, s.finalizeLog, s.metricsApplyTx, s.metricsAllocSampleN);
    logf("[config] State rootsKept=%d", s.stateRootsKept);
    logf("[config] DA service=%s",
         s.daServiceUrl.empty() ? std::string("(local)") : s.daServiceUrl);

    // Settings of features still to come are read already; an operator who sets one must not
    // believe it acts.
    const std::vector<std::string> idle = setInEnvironment(
        {"ORVEX_METRICS_ALLOC_SAMPLE_N"});
    if (!idle.empty()) {
        std::string names;
        // Names are joined with ", " into a single line.
        for (const auto& n : idle)
            names += (names.empty() ? "" : ", ") + n;
        logf("[init] set but not used yet (the feature is not built): %s", names);
    }
    // Certificates and builder payments come from outside this node (attesters, builders): with
    // either requirement on and nobody providing them, the chain halts at the first height that
    // needs one.
    if (s.qcEnforce)
        logf("[init] quorum certificates are required from height %d: without attesters the "
             "chain stops there (ORVEX_QC_ENFORCE=false runs without them)",
             std::max<std::int64_t>(2, s.qcActivateAt));
    // Logged only when builder payments are required and fallback is off; as with the quorum line,
    // the height is the activation height but never below 2.
    if (s.builderPaymentRequired && !s.allowBuilderFallback)
        logf("[init] builder payments are required from height %d without fallback: without a "
             "builder market the chain stops there (ORVEX_ALLOW_BUILDER_FALLBACK=true builds "
             "its own blocks)",
             std::max<std::int64_t>(2, s.pbsActivateAt));
}

}  // namespace orvex::app
