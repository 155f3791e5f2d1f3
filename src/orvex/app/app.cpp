/*
 * Builds the application and serves its simple accessors. The constructor reads the settings in
 * stages, then opens and loads the chain index and starts the persistence thread. It then builds
 * the CheckTx caches, the mempool index and the dispute dedupe record. The destructor closes the
 * persistence queue and joins that thread. executor() creates the executor lazily, and chainId,
 * signerFor, openState and InitChain all go through it.
 */
#include "orvex/app/app.hpp"

#include <prometheus/registry.h>

#include "orvex/app/contract_abi.hpp"
#include "orvex/common/log.hpp"
#include "orvex/core/signer.hpp"

namespace orvex::app {

std::unique_ptr<OrvexApp> OrvexApp::NewOrvexApp(core::SystemAddresses system) {
    return std::make_unique<OrvexApp>(std::move(system));
}

OrvexApp::OrvexApp(core::SystemAddresses system) : system_(std::move(system)) {
    // The embedded contract interfaces are fixed text: a broken one stops the program here.
    (void)contractAbis();
    // The index's retention is set before the index is loaded. The store is opened before
    // enforceMemoryLogs, which is told whether it opened.
    readEngineSettings(s_);
    readFirstSettings(s_);
    index_.retention = s_.retention;
    indexStoreOpen_ = initIndexStore();
    enforceMemoryLogs(s_, indexStoreOpen_);
    {
        // The index is loaded under mu_, which guards it, before the persistence thread starts.
        std::lock_guard lock(mu_);
        loadIndexLocked();
    }
    startIndexPersistLoop();
    readSecondSettings(s_);
    qcActivateAt_ = s_.qcActivateAt;
    pbsActivateAt_ = s_.pbsActivateAt;
    senderCache_ = std::make_unique<SenderCache>(s_.checktxSenderEnabled, s_.checktxSenderMax);
    nonceCache_ = std::make_unique<NonceCache>(s_.checktxCacheEnabled, checktxEpoch_);
    // Well above CometBFT's default mempool size (5 000), so every waiting transaction fits.
    nonceGaps_ = std::make_unique<NonceGapWatch>(s_.checktxGapTtlBlocks, 100'000);
    mempool_ = std::make_unique<MempoolIndex>(static_cast<std::size_t>(s_.mempoolIndexMax),
                                              static_cast<std::size_t>(s_.mempoolIndexMaxBytes));
    initBuilderAutomation();
    readDisputeSettings(s_);
    std::size_t dedupeEntries = 0;
    {
        std::lock_guard lock(mu_);
        // The dedupe record is replaced and loaded under mu_. Its size is taken inside the lock so
        // that logSettings runs without it.
        disputeDedupe_ = DisputeDedupe(s_.disputeDedupePath, s_.disputeDedupeTTL);
        loadDisputeDedupeLocked();
        dedupeEntries = disputeDedupe_.size();
    }
    logSettings(s_, dedupeEntries);
}

OrvexApp::~OrvexApp() {
    // The persistence task writes what is already queued (at most the queue's capacity), then
    // ends: nothing of the index refers to a destroyed object meanwhile.
    if (indexPersistCh_)
        indexPersistCh_->close();
    if (indexPersistThread_.joinable())
        indexPersistThread_.join();
}

exec::EmbeddedExec* OrvexApp::executor() {
    // Double-checked creation. The acquire load is the lock-free path, and the second check under
    // execInitMu_ lets only one caller create the executor. The release store publishes the
    // executor only after execOwner_ holds it. A failed creation stores nothing, so a later call
    // tries again.
    if (auto* e = exec_.load(std::memory_order_acquire))
        return e;
    std::lock_guard lock(execInitMu_);
    if (auto* e = exec_.load(std::memory_order_acquire))
        return e;
    exec::ExecConfig config;
    config.GenesisPath = s_.genesisPath;
    config.ApplyLog = s_.applyLog;
    config.System = system_;
    config.StateRootsKept = s_.stateRootsKept;
    auto created = exec::EmbeddedExec::NewEmbeddedExec(config);
    if (!created)
        return nullptr;
    execOwner_ = std::move(*created);
    exec_.store(execOwner_.get(), std::memory_order_release);
    return execOwner_.get();
}

std::optional<uint256> OrvexApp::chainId() {
    auto* e = executor();
    if (e == nullptr)
        return std::nullopt;
    return e->chainConfig().chainId;
}

core::Signer OrvexApp::signerFor(std::uint64_t height, std::uint64_t time) {
    auto* e = executor();
    // Without an executor or a configured chain id, the homestead signer is answered.
    if (e == nullptr || !e->chainConfig().chainId)
        return core::Signer::homestead();
    return core::makeSigner(e->chainConfig(), height, time);
}

Metrics& OrvexApp::metrics() {
    // call_once makes concurrent first callers build the metric set exactly once.
    std::call_once(metricsOnce_, [this] { met_ = newMetrics(); });
    return *met_;
}

prometheus::Registry& OrvexApp::MetricsRegistry() {
    return *metrics().reg;
}

Result<std::unique_ptr<state::StateDB>> OrvexApp::openState() {
    auto* e = executor();
    if (e == nullptr)
        return fail("state database not initialized");
    exec::StateSnapshot snap = e->stateSnapshot();
    if (!snap.stateDB)
        return fail("state database not initialized");
    return state::StateDB::open(snap.stateDB, snap.lastRoot);
}

std::pair<std::int64_t, Bytes> OrvexApp::Status() {
    // Height and hash are read under one lock so that they belong to the same commit.
    std::lock_guard lock(mu_);
    return {height_.load(), appHash_};
}

Result<abci::InfoResponse> OrvexApp::Info(const abci::InfoRequest&) {
    abci::InfoResponse r;
    r.data = "orvex-abci v0.3";
    r.version = "0.3";
    r.appVersion = 1;
    auto [h, hash] = Status();
    r.lastBlockHeight = h;
    r.lastBlockAppHash = std::move(hash);
    return r;
}

Result<abci::InitChainResponse> OrvexApp::InitChain(const abci::InitChainRequest&) {
    abci::InitChainResponse r;
    (void)executor();
    // A zero registry address skips the refresh. A failed refresh is logged, and InitChain still
    // succeeds without validator updates.
    if (!s_.validatorRegistry.isZero()) {
        auto updates = refreshValidatorSet();
        if (!updates)
            logf("[init] validator refresh failed: %v", updates.error());
        else
            r.validators = std::move(*updates);
    }
    r.consensusParams = abci::ConsensusParams{};
    return r;
}

QCConfigView OrvexApp::QCConfig() const {
    return {s_.qcEnforce, s_.qcThresholdBps, qcActivateAt_.load(), s_.qcActivateWithin};
}

PBSConfigView OrvexApp::PBSConfig() const {
    return {s_.builderPaymentRequired, pbsActivateAt_.load(), s_.pbsActivateWithin,
            s_.allowBuilderFallback};
}

void OrvexApp::RPC_SetRetention(std::int64_t n) {
    Eviction ev;
    {
        std::lock_guard lock(mu_);
        // A negative window becomes 0. Eviction runs at once at the committed height, and only a
        // non-empty eviction is queued, outside mu_, as a snapshot task.
        index_.retention = n < 0 ? 0 : n;
        ev = index_.evictOldLocked(height_.load());
    }
    if (!ev.empty()) {
        indexPersistTask task;
        task.evicted = std::move(ev);
        task.snapshot = true;
        queueIndexPersist(std::move(task));
    }
}

std::map<std::int64_t, std::shared_ptr<blockRecord>> OrvexApp::Blocks() {
    std::lock_guard lock(mu_);
    std::map<std::int64_t, std::shared_ptr<blockRecord>> out;
    for (const auto& [h, rec] : index_.blockInfo)
        out.emplace(h, cloneBlockRecord(rec));
    return out;
}

std::optional<txRecord> OrvexApp::txByHash(const Hash& h) {
    std::lock_guard lock(mu_);
    auto it = index_.txIndex.find(h);
    if (it == index_.txIndex.end())
        return std::nullopt;
    return it->second;
}

}  // namespace orvex::app
