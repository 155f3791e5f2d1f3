// The key-value index store on RocksDB: the only file that sees its headers.

#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "orvex/app/index_store.hpp"
#include "orvex/common/log.hpp"

namespace orvex::app {

namespace {

// Holds the highest block height written, as the 8 raw bytes of encodeHeight; the "m:" prefix
// keeps it outside the "b:" range that Load scans.
constexpr std::string_view kMaxHeightKey = "m:maxHeight";

// Builds "b:" followed by the height as 8 big-endian bytes, so key byte order matches numeric
// order for non-negative heights; e.g. height 258 gives "b:", six zero bytes, then 0x01 0x02.
std::string blockKey(std::int64_t height) {
    std::string k = "b:";
    const auto h = static_cast<std::uint64_t>(height);
    for (int i = 7; i >= 0; --i)
        k.push_back(static_cast<char>((h >> (8 * i)) & 0xff));
    return k;
}

std::string txKey(const Hash& h) {
    std::string k = "t:";
    k.append(reinterpret_cast<const char*>(h.bytes.data()), h.bytes.size());
    return k;
}

// Folds bytes most significant first, undoing blockKey's encoding: the 8 bytes after "b:" give
// back the height.
std::uint64_t bigEndian(std::string_view b) {
    std::uint64_t v = 0;
    for (const char c : b)
        v = (v << 8) | static_cast<unsigned char>(c);
    return v;
}

// The 8-byte height alone, reusing blockKey's encoding by dropping its 2-byte prefix; getMaxHeight
// accepts a stored value only when it is exactly 8 bytes long.
std::string encodeHeight(std::int64_t h) {
    return blockKey(h).substr(2);
}

Error storeError(std::string_view what, const rocksdb::Status& s) {
    return Error{std::string(what) + ": " + s.ToString()};
}

// The only state is the open handle; a null db_ means Close has run, after which reads return
// empty results and Apply fails.
class kvIndexStore final : public indexStore {
  public:
    kvIndexStore(std::unique_ptr<rocksdb::DB> db, bool syncWrites)
        : db_(std::move(db)), syncWrites_(syncWrites) {}
    // Close's result is dropped here; a caller that needs the close status calls Close first,
    // which turns this call into a no-op.
    ~kvIndexStore() override { (void)Close(); }

    // Every put and delete of one write goes into a single WriteBatch, so blocks, txs, evictions
    // and the max-height marker land together or not at all. A batch applies its operations in
    // order, so a key both written and evicted in the same write ends up deleted.
    Status Apply(const indexStoreWrite& w) override {
        if (!db_)
            return fail("index store closed");
        // h starts from the stored maximum and only rises, so evicting blocks never lowers the
        // marker; e.g. a stored 100 with blocks 101 and 102 written gives 102.
        const std::int64_t m = getMaxHeight();
        std::int64_t h = m;
        rocksdb::WriteBatch batch;
        for (const auto& b : w.blocks) {
            batch.Put(blockKey(b.height), b.json);
            h = std::max(h, b.height);
        }
        for (const auto& t : w.txs)
            batch.Put(txKey(t.hash), t.json);
        for (const auto height : w.evictBlocks)
            batch.Delete(blockKey(height));
        for (const auto& hash : w.evictTxs)
            batch.Delete(txKey(hash));
        // The marker is rewritten only when the maximum changed; on an empty store with no blocks
        // h stays 0 and nothing is stored.
        if (h > 0 && h != m)
            batch.Put(std::string(kMaxHeightKey), encodeHeight(h));
        rocksdb::WriteOptions wo;
        // With sync on, Write returns only after the batch reaches disk, trading latency for
        // durability across a crash.
        wo.sync = syncWrites_;
        if (auto s = db_->Write(wo, &batch); !s.ok())
            return std::unexpected(storeError("index store write", s));
        return ok();
    }

    // A second call finds db_ null and succeeds; db_ is reset even when closing fails, so the
    // store counts as closed either way.
    Status Close() override {
        if (!db_)
            return ok();
        const auto s = db_->Close();
        db_.reset();
        return s.ok() ? ok() : std::unexpected(storeError("index store close", s));
    }

    // A missing key gives an empty optional rather than an error, as does a closed store; only a
    // failed read or an undecodable record is an error.
    Result<std::optional<txRecord>> GetTx(const Hash& hash) override {
        if (!db_)
            return std::optional<txRecord>();
        std::string value;
        const auto s = db_->Get(rocksdb::ReadOptions(), txKey(hash), &value);
        if (s.IsNotFound())
            return std::optional<txRecord>();
        if (!s.ok())
            return std::unexpected(storeError("index store read", s));
        auto rec = txRecordFromPersist(value);
        if (!rec)
            return std::unexpected(rec.error());
        return std::optional<txRecord>(std::move(*rec));
    }

    // Scans the block keys, keeps those above the retention cutoff, then reads the tx record of
    // each hash those blocks list. Blocks and txs that do not decode are skipped rather than
    // reported, so one bad record does not stop the load.
    Result<PersistedIndex> Load(std::int64_t retention) override {
        PersistedIndex out;
        if (!db_)
            return out;
        const std::int64_t m = getMaxHeight();
        // Only blocks above m - retention are kept: max height 1000 with retention 100 gives
        // cutoff 900 and keeps 901 through 1000; a stored max of 0 or a non-positive retention
        // keeps every block.
        const std::int64_t cutoff = m > 0 && retention > 0 ? m - retention : 0;
        // A set, so a hash listed by several blocks is read once.
        std::set<Hash> hashes;
        {
            const std::string lower = "b:";
            // ';' follows ':' in byte order, so this bound ends iteration at the first key past
            // the "b:" prefix, before the "m:" and "t:" ranges.
            const std::string upper = "b;";  // the prefix with its last byte incremented
            rocksdb::Slice upperSlice(upper);
            rocksdb::ReadOptions ro;
            ro.iterate_upper_bound = &upperSlice;
            std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(ro));
            for (it->Seek(lower); it->Valid(); it->Next()) {
                const rocksdb::Slice k = it->key();
                // A block key is 2 prefix bytes plus 8 height bytes; shorter keys under the prefix
                // are passed over.
                if (k.size() < 10)
                    continue;
                const auto height =
                    static_cast<std::int64_t>(bigEndian(std::string_view(k.data() + 2, 8)));
                if (cutoff != 0 && height <= cutoff)
                    continue;
                auto rec = blockRecordFromPersist(it->value().ToStringView());
                if (!rec)
                    continue;
                for (const auto& h : rec->TxHashes)
                    hashes.insert(h);
                out.blocks[height] = std::make_shared<blockRecord>(std::move(*rec));
            }
            // An iterator stopped by an error just turns invalid, so the status must be checked
            // after the loop to tell a full scan from a cut-off one.
            if (!it->status().ok())
                return std::unexpected(storeError("index store scan", it->status()));
        }
        for (const auto& h : hashes) {
            std::string value;
            const auto s = db_->Get(rocksdb::ReadOptions(), txKey(h), &value);
            // A block may list a tx with no stored record; the block is kept without it.
            if (s.IsNotFound())
                continue;
            if (!s.ok())
                return std::unexpected(storeError("index store read", s));
            auto rec = txRecordFromPersist(value);
            if (!rec)
                continue;
            out.txs[h] = std::move(*rec);
        }
        return out;
    }

  private:
    // A failed read, a missing key or a value not exactly 8 bytes all read as 0, which Apply and
    // Load both treat as no maximum yet.
    std::int64_t getMaxHeight() {
        std::string value;
        const auto s = db_->Get(rocksdb::ReadOptions(), std::string(kMaxHeightKey), &value);
        if (!s.ok() || value.size() != 8)
            return 0;
        return static_cast<std::int64_t>(bigEndian(value));
    }

    std::unique_ptr<rocksdb::DB> db_;
    bool syncWrites_;
};

// create_if_missing lets both the first open and the reopen after a corrupt store is set aside
// start from an empty store.
Result<std::unique_ptr<rocksdb::DB>> openDB(const std::string& location) {
    rocksdb::Options options;
    options.create_if_missing = true;
    // Writes are small batches of JSON; the defaults are sized for far larger stores.
    options.max_open_files = 256;
    options.write_buffer_size = 16 << 20;
    options.keep_log_file_num = 4;
    rocksdb::DB* raw = nullptr;
    const auto s = rocksdb::DB::Open(options, location, &raw);
    if (!s.ok()) {
        // The "corrupt: " prefix is what newKVIndexStore matches to decide whether to set the
        // store aside, so the two must stay in step.
        if (s.IsCorruption())
            return fail("corrupt: " + s.ToString());
        return std::unexpected(storeError("open " + location, s));
    }
    return std::unique_ptr<rocksdb::DB>(raw);
}

}  // namespace

// Trims the setting, then maps blank to an empty string, "1" or "true" in any case to a path
// derived from persistPath, and anything else to itself as the path. E.g. "true" with persistPath
// "/data/idx.json" gives "/data/idx" followed by kIndexStoreSuffix.
std::string indexStoreLocation(std::string_view setting, const std::string& persistPath) {
    while (!setting.empty() && std::isspace(static_cast<unsigned char>(setting.front())))
        setting.remove_prefix(1);
    while (!setting.empty() && std::isspace(static_cast<unsigned char>(setting.back())))
        setting.remove_suffix(1);
    if (setting.empty())
        return {};
    std::string lower(setting);
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "1" && lower != "true")
        return std::string(setting);
    std::string base = persistPath.empty() ? std::string("/app/data/rpc-index") : persistPath;
    // The extension is cut only when the last dot comes after the last slash, so a dot in a
    // directory name like "/a.b/file" stays, and the default base is never cut.
    const auto dot = base.rfind('.');
    const auto slash = base.rfind('/');
    if (!persistPath.empty() && dot != std::string::npos &&
        (slash == std::string::npos || dot > slash))
        base.resize(dot);
    return base + std::string(kIndexStoreSuffix);
}

// Creates a missing parent directory, opens the store, and if it is corrupt moves it aside and
// opens a fresh one once; the new name is reported through setAside when that is non-null.
Result<std::unique_ptr<indexStore>> newKVIndexStore(const std::string& location, bool syncWrites,
                                                    std::string* setAside) {
    if (location.empty())
        return fail("empty index store location");
    const std::filesystem::path p(location);
    if (const auto parent = p.parent_path(); !parent.empty()) {
        std::error_code ec;
        // With an error_code, is_directory reports false instead of throwing when the path is
        // absent.
        if (!std::filesystem::is_directory(parent, ec)) {
            std::filesystem::create_directories(parent, ec);
            if (ec)
                return fail("mkdir " + parent.string() + ": " + ec.message());
            std::filesystem::permissions(parent, std::filesystem::perms(0755), ec);
        }
    }
    auto db = openDB(location);
    if (!db && db.error().message.starts_with("corrupt: ")) {
        // Kept for an operator to look at; the index comes back through replay.
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // The Unix-seconds suffix keeps set-aside copies from different runs under distinct names.
        const std::string aside = location + ".broken-" + std::to_string(now);
        std::error_code ec;
        std::filesystem::rename(location, aside, ec);
        if (ec)
            return fail("open " + location + ": " + db.error().message + "; set aside: " +
                        ec.message());
        if (setAside != nullptr)
            *setAside = aside;
        // This reopen decides the outcome: if it fails too, corrupt or not, its error is returned
        // below.
        db = openDB(location);
    }
    if (!db)
        return std::unexpected(db.error());
    return std::unique_ptr<indexStore>(std::make_unique<kvIndexStore>(std::move(*db), syncWrites));
}

}  // namespace orvex::app
