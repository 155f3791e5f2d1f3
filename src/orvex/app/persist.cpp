// Persistence of the chain index: the key-value store (every block, incrementally) or the JSON
// snapshot file (the whole index every few blocks), fed by one background task through a
// bounded queue so that finalization never waits for the disk.

#include <chrono>
#include <filesystem>

#include "orvex/app/app.hpp"
#include "orvex/app/index_snapshot.hpp"
#include "orvex/common/durable_file.hpp"
#include "orvex/common/log.hpp"

namespace orvex::app {

namespace {

// Once 128 tasks are waiting, queueIndexPersist drops each new task with a log line instead of
// blocking finalization.
constexpr std::size_t kPersistQueueCapacity = 128;

/// Moves a file that cannot be used out of the way under a name no later failure reuses.
std::string setAsideWithTime(const std::string& path) {
    // The suffix is whole seconds since the epoch.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string aside = path + ".broken-" + std::to_string(now);
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    // On failure the file stays where it is, and the caller gets the error text in place of a
    // path. That text lands straight in its log message.
    return ec ? "(rename failed: " + ec.message() + ")" : aside;
}

/// The in-memory copy of a receipt whose logs live in the store only.
void dropLogsFromMemory(txRecord& t, bool storeLogs) {
    if (!t.Receipt)
        return;
    // A new receipt replaces the pointer instead of the shared one being edited, so anyone else
    // holding the old receipt keeps its logs and bloom.
    auto trimmed = std::make_shared<liteReceipt>(*t.Receipt);
    // The receipt is flagged only when it really had logs and those logs were written to the
    // store.
    trimmed->LogsTruncated = !t.Receipt->Logs.empty() && storeLogs;
    trimmed->Logs.clear();
    trimmed->Bloom = core::Bloom{};
    t.Receipt = std::move(trimmed);
}

}  // namespace

bool OrvexApp::initIndexStore() {
    const std::string location = indexStoreLocation(s_.indexDb, s_.persistPath);
    if (!location.empty()) {
        std::string aside;
        auto store = newKVIndexStore(location, s_.indexSync, &aside);
        // If the store cannot be opened, the node runs on without it. The snapshot file, if
        // configured, is then the only persistence.
        if (!store) {
            logf("[rpc] key-value index disabled: %v", store.error());
        } else {
            indexStore_ = std::move(*store);
            // A non-empty `aside` means the opener found the store damaged and moved it away, so
            // the new store starts empty.
            if (!aside.empty())
                logf("[rpc] key-value index at %s was damaged: set aside as %s; the index is "
                     "rebuilt as blocks are replayed",
                     location, aside);
            logf("[rpc] key-value index enabled at %s (sync=%v)", location, s_.indexSync);
        }
    }
    // The queue, and with it the background thread started in startIndexPersistLoop, exists only
    // when there is somewhere to persist to.
    if (indexStore_ || !s_.persistPath.empty())
        indexPersistCh_ = std::make_unique<PersistQueue<indexPersistTask>>(kPersistQueueCapacity);
    return indexStore_ != nullptr;
}

void OrvexApp::loadIndexLocked() {
    PersistedIndex loaded;
    if (indexStore_) {
        // Load receives the index retention setting.
        auto got = indexStore_->Load(index_.retention);
        if (!got) {
            // On failure the in-memory index stays as it was, and replayed blocks fill it.
            logf("[rpc] index load failed: %v; the index is rebuilt as blocks are replayed",
                 got.error());
            return;
        }
        loaded = std::move(*got);
        // Logs are kept in memory only when that is configured; otherwise the store stays their
        // one copy.
        if (!s_.rpcMemoryLogs && s_.rpcStoreLogs)
            for (auto& [h, t] : loaded.txs)
                if (t.Receipt && !t.Receipt->Logs.empty())
                    dropLogsFromMemory(t, true);
    } else if (!s_.persistPath.empty()) {
        auto content = readWholeFile(s_.persistPath);
        // readWholeFile fails for an unreadable file and holds an empty optional for a missing
        // one. Either way there is nothing to load.
        if (!content || !content->has_value())
            return;  // missing or unreadable: nothing to load
        auto got = decodePersistIndex(**content);
        if (!got) {
            // Kept aside rather than overwritten by the next snapshot.
            logf("[rpc] index snapshot %s unreadable (%v): set aside as %s; the index is rebuilt "
                 "as blocks are replayed",
                 s_.persistPath, got.error(), setAsideWithTime(s_.persistPath));
            return;
        }
        loaded = std::move(*got);
    } else {
        return;
    }
    index_.blockInfo = std::move(loaded.blocks);
    index_.txIndex = std::move(loaded.txs);
    // The block-hash lookup is not part of what is persisted, so it is rebuilt from the loaded
    // blocks.
    index_.rebuildBlockHashIndexLocked();
}

void OrvexApp::startIndexPersistLoop() {
    if (indexPersistCh_)
        indexPersistThread_ = std::thread([this] { indexPersistLoop(); });
}

void OrvexApp::queueIndexPersist(indexPersistTask task) {
    // Without a key-value store only snapshot tasks can do anything. Per-block tasks that carry no
    // snapshot request are discarded here.
    if (!indexPersistCh_ || (!indexStore_ && !task.snapshot))
        return;
    if (!indexPersistCh_->tryPush(task))
        logLine("[rpc] persist queue full; dropping update");
}

void OrvexApp::indexPersistLoop() {
    // The loop ends when pop yields nothing. done() is called only after a task has been fully
    // applied.
    while (auto task = indexPersistCh_->pop()) {
        (void)injectedFault("persist");
        applyIndexPersistTask(*task);
        indexPersistCh_->done();
    }
}

void OrvexApp::applyIndexPersistTask(const indexPersistTask& task) {
    // When a store exists it takes every task, and a task's snapshot flag is ignored.
    if (indexStore_) {
        indexStoreWrite w;
        if (task.block)
            w.blocks.push_back(persistBlockFromRecord(*task.block));
        w.txs.reserve(task.txs.size());
        for (const auto& t : task.txs)
            w.txs.push_back(persistTxFromRecordWithLogs(s_.rpcStoreLogs, t));
        // Evictions travel in the same write as the new block and transactions.
        w.evictBlocks = task.evicted.heights;
        w.evictTxs = task.evicted.txHashes;
        if (auto st = indexStore_->Apply(w); !st)
            logf("[rpc] index store update failed: %v", st.error());
        return;
    }
    if (task.snapshot) {
        if (auto st = persistIndexSnapshot(); !st)
            logf("[rpc] index snapshot failed: %v", st.error());
    }
}

Status OrvexApp::persistIndexSnapshot() {
    if (s_.persistPath.empty())
        return ok();
    // Copied under the lock, converted after it: finalization and queries wait only for the
    // copy.
    std::vector<std::shared_ptr<blockRecord>> blocks;
    std::vector<txRecord> txs;
    {
        // Block records are cloned under the lock, so later changes to the live records cannot
        // reach the copy. Transaction records are copied by value.
        std::lock_guard lock(mu_);
        blocks.reserve(index_.blockInfo.size());
        for (const auto& [h, rec] : index_.blockInfo)
            if (rec)
                blocks.push_back(cloneBlockRecord(rec));
        txs.reserve(index_.txIndex.size());
        for (const auto& [h, t] : index_.txIndex)
            txs.push_back(t);
    }
    std::vector<app::persistBlock> pb;
    pb.reserve(blocks.size());
    for (const auto& b : blocks)
        pb.push_back(persistBlockFromRecord(*b));
    // The copies are freed as soon as they are encoded, before the file write, so both forms are
    // not held during the disk I/O.
    blocks.clear();
    std::vector<persistTx> pt;
    pt.reserve(txs.size());
    for (const auto& t : txs)
        pt.push_back(persistTxFromRecordWithLogs(true, t));
    txs.clear();
    return writePersistIndexSnapshot(s_.persistPath, std::move(pb), std::move(pt));
}

std::optional<txRecord> OrvexApp::storedTx(const Hash& h) {
    // Gives nullopt both when there is no store and when the lookup fails or finds nothing.
    if (!indexStore_)
        return std::nullopt;
    auto got = indexStore_->GetTx(h);
    if (!got)
        return std::nullopt;
    return std::move(*got);
}

}  // namespace orvex::app
