#pragma once

// The key-value backend of the chain index. Layout (keys are raw bytes, values compact JSON of
// the persisted forms):
//   "b:" + height as 8-byte big-endian   a block
//   "t:" + 32-byte transaction hash      a transaction
//   "m:maxHeight"                        the highest height ever written (8-byte big-endian)
// The engine's own headers stay in its one source file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvex/app/persist_forms.hpp"
#include "orvex/common/result.hpp"

namespace orvex::app {

/// One write: what a finished block, a dispute verdict or a retention change leaves to store.
struct indexStoreWrite {
    std::vector<persistBlock> blocks;
    std::vector<persistTx> txs;
    std::vector<std::int64_t> evictBlocks;
    std::vector<Hash> evictTxs;
};

class indexStore {
  public:
    virtual ~indexStore() = default;
    /// The whole write as one atomic batch: after a crash it is there entirely or not at all.
    virtual Status Apply(const indexStoreWrite& w) = 0;
    virtual Status Close() = 0;
    /// The stored transaction, logs included; nullopt when it is not stored.
    virtual Result<std::optional<txRecord>> GetTx(const Hash& h) = 0;
    /// The blocks above (highest height written − `retention`) (all when either is ≤ 0) and
    /// their transactions. Undecodable values are skipped.
    virtual Result<PersistedIndex> Load(std::int64_t retention) = 0;
};

/// Opens (creating when missing) the store at `location`; its parent directory is created
/// (0755). The write-ahead log is always on, so a killed process loses no completed write;
/// `syncWrites` also forces every commit to the disk, so a power loss loses none either.
/// A store found damaged is moved aside to "<location>.broken-<unix seconds>" and a fresh one
/// opened in its place; `setAside` then tells where it went.
Result<std::unique_ptr<indexStore>> newKVIndexStore(const std::string& location, bool syncWrites,
                                                    std::string* setAside = nullptr);

/// Where ORVEX_RPC_INDEX_DB puts the store: "" (none) for an empty value; for "1" or "true"
/// (any case) the snapshot path without its extension (or "/app/data/rpc-index" when that is
/// empty) plus kIndexStoreSuffix; any other value is the location itself.
std::string indexStoreLocation(std::string_view setting, const std::string& persistPath);

inline constexpr std::string_view kIndexStoreSuffix = ".rocksdb";

}  // namespace orvex::app
