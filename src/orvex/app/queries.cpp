// Read accessors over the chain index for the RPC gateway. Readers never receive a pointer into
// the index: blocks come back as deep copies, transactions as value copies whose shared parts
// (receipts) the index never mutates in place.

#include "orvex/app/app.hpp"

#include <limits>

namespace orvex::app {

namespace {

// Only a field of exactly 32 bytes can match. A 20-byte CometBFT hash is never found this way.
bool matches32(const Bytes& b, const Hash& h) {
    return b.size() == 32 && std::equal(b.begin(), b.end(), h.bytes.begin());
}

// A block answers to either its EVM hash or its CometBFT hash.
bool holdsHash(const blockRecord& rec, const Hash& h) {
    return matches32(rec.EVMHash, h) || matches32(rec.BlockHash, h);
}

// A record can serve as the finalized head only when it is finalized and not invalidated. Null
// counts as no head.
bool validHead(const blockRecord* rec) {
    return rec != nullptr && rec->Finalized && !rec->Invalidated;
}

}  // namespace

// Callers must already hold mu_. Readers call this first, so blocks whose challenge window has
// closed are marked final before being read.
void OrvexApp::finalityCheckLocked() {
    maybeFinalizeOldLocked(0);
}

// The executor pointer is only loaded, never built here. Until it exists, or when its config has
// no chain id, kDefaultChainID is returned.
BigInt OrvexApp::RPC_ChainID() {
    // Asking for the chain id must not build the executor (and load the genesis) on its own.
    if (const auto* e = exec_.load(std::memory_order_acquire))
        if (const auto& id = e->chainConfig().chainId)
            return toBigInt(*id);
    return BigInt(kDefaultChainID);
}

std::uint64_t OrvexApp::RPC_BlockNumber() const {
    const std::int64_t h = height_.load();
    // A negative height, before any commit, is reported as block 0.
    return h < 0 ? 0 : static_cast<std::uint64_t>(h);
}

OrvexApp::StateAvailabilityView OrvexApp::RPC_StateAvailability(std::int64_t height) {
    std::lock_guard lock(mu_);
    finalityCheckLocked();
    StateAvailabilityView v;
    v.available = index_.blockInfo.contains(height);
    // With nothing indexed, earliestHeight is 0 and the asked height is echoed back. Any retention
    // of 0 or below means archival.
    v.earliest = index_.earliestHeight != 0 ? index_.earliestHeight : height;
    v.retention = index_.retention;
    v.archival = index_.retention <= 0;
    return v;
}

std::optional<txRecord> OrvexApp::RPC_GetTx(const Hash& h) {
    std::lock_guard lock(mu_);
    auto it = index_.txIndex.find(h);
    if (it == index_.txIndex.end())
        return std::nullopt;
    // A value copy of the record. The receipt inside it may be shared with the index.
    return it->second;
}

std::optional<txRecord> OrvexApp::RPC_GetTxWithLogs(const Hash& h) {
    auto rec = RPC_GetTx(h);
    if (!rec)
        return std::nullopt;
    // Stored logs are consulted only when the store holds receipts and logs, memory does not, the
    // store is open, and this receipt's logs were truncated.
    const bool logsInStore = !s_.rpcMemoryLogs && s_.rpcStoreReceipts && s_.rpcStoreLogs &&
                             indexStoreOpen_ && rec->Receipt && rec->Receipt->LogsTruncated;
    if (!logsInStore)
        return rec;
    // Read without the application lock: the store has its own.
    const auto stored = storedTx(h);
    if (!stored || !stored->Receipt || stored->Receipt->Logs.empty())
        return rec;
    // A fresh receipt is built, because the shared one in the index must not change. Its bloom is
    // recomputed from the full logs.
    auto receipt = std::make_shared<liteReceipt>(*rec->Receipt);
    receipt->Logs = stored->Receipt->Logs;
    receipt->Bloom = bloomFromLiteLogs(receipt->Logs);
    receipt->LogsTruncated = false;
    rec->Receipt = std::move(receipt);
    return rec;
}

std::vector<OrvexApp::BlockLogsView> OrvexApp::RPC_BlockLogsInRange(
    std::uint64_t from, std::uint64_t to, std::size_t maxBlocks,
    const std::function<bool(const core::Bloom&)>& mayMatch, std::optional<std::uint64_t>& next) {
    constexpr auto kMaxHeight =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const core::Bloom none{};
    std::vector<BlockLogsView> out;
    // from > to leaves `next` empty, so the loop never runs and the caller sees no resume point.
    next = from <= to ? std::optional(from) : std::nullopt;
    std::lock_guard lock(mu_);
    finalityCheckLocked();
    // maxBlocks counts heights examined, including missing or skipped ones. With from 5, to 7 and
    // maxBlocks 2, heights 5 and 6 are read and `next` comes back as 7.
    for (std::size_t examined = 0; next && examined < maxBlocks; ++examined) {
        const std::uint64_t height = *next;
        // `to` may be the largest 64-bit value: the end is told by equality, never by passing it.
        next = height == to || height >= kMaxHeight ? std::nullopt : std::optional(height + 1);
        // A height past the largest signed 64-bit value cannot be a key in blockInfo, so the walk
        // stops there.
        if (height > kMaxHeight)
            break;
        const auto it = index_.blockInfo.find(static_cast<std::int64_t>(height));
        if (it == index_.blockInfo.end() || !it->second)
            continue;
        const blockRecord& b = *it->second;
        // An all-zero bloom is not trusted to exclude anything, so such blocks skip mayMatch and
        // are always scanned if they hold transactions.
        if (b.TxHashes.empty() || (b.LogsBloom != none && !mayMatch(b.LogsBloom)))
            continue;
        BlockLogsView& v = out.emplace_back();
        v.height = static_cast<std::uint64_t>(b.Height < 0 ? 0 : b.Height);
        v.displayHash = b.EVMHash.empty() ? b.BlockHash : b.EVMHash;
        // Each entry keeps the transaction's position in the block. Transactions missing from
        // txIndex or lacking a receipt are left out, without renumbering.
        v.txs.reserve(b.TxHashes.size());
        for (std::size_t i = 0; i < b.TxHashes.size(); ++i) {
            const auto tx = index_.txIndex.find(b.TxHashes[i]);
            if (tx != index_.txIndex.end() && tx->second.Receipt)
                v.txs.push_back({i, tx->second.hash, tx->second.Receipt});
        }
    }
    return out;
}

// The same merge as in RPC_GetTxWithLogs, for a receipt the caller already holds. It takes no
// application lock, and returns the input unchanged when nothing is stored.
std::shared_ptr<const liteReceipt> OrvexApp::RPC_ReceiptWithStoredLogs(
    const Hash& txHash, std::shared_ptr<const liteReceipt> receipt) {
    const bool logsInStore = !s_.rpcMemoryLogs && s_.rpcStoreReceipts && s_.rpcStoreLogs &&
                             indexStoreOpen_ && receipt && receipt->LogsTruncated;
    if (!logsInStore)
        return receipt;
    const auto stored = storedTx(txHash);
    if (!stored || !stored->Receipt || stored->Receipt->Logs.empty())
        return receipt;
    auto full = std::make_shared<liteReceipt>(*receipt);
    full->Logs = stored->Receipt->Logs;
    full->Bloom = bloomFromLiteLogs(full->Logs);
    full->LogsTruncated = false;
    return full;
}

std::shared_ptr<blockRecord> OrvexApp::RPC_GetBlockByNumber(std::int64_t height) {
    std::lock_guard lock(mu_);
    finalityCheckLocked();
    auto it = index_.blockInfo.find(height);
    if (it == index_.blockInfo.end())
        return nullptr;
    // cloneBlockRecord gives a deep copy, so the caller may change it freely.
    return cloneBlockRecord(it->second);
}

std::shared_ptr<blockRecord> OrvexApp::RPC_GetBlockByHash(const Hash& h) {
    std::lock_guard lock(mu_);
    finalityCheckLocked();
    // The hash index is trusted only if the record it points at still holds this hash. Otherwise
    // the full scan below decides.
    if (auto hit = index_.blockByHash.find(h); hit != index_.blockByHash.end()) {
        auto it = index_.blockInfo.find(hit->second);
        if (it != index_.blockInfo.end() && it->second && holdsHash(*it->second, h))
            return cloneBlockRecord(it->second);
    }
    // The secondary index missed (or is stale): walk every record.
    for (const auto& [height, rec] : index_.blockInfo)
        if (rec && holdsHash(*rec, h))
            return cloneBlockRecord(rec);
    return nullptr;
}

std::optional<Bytes> OrvexApp::RPC_GetEthBlockHash(std::int64_t height) {
    std::lock_guard lock(mu_);
    auto it = index_.blockInfo.find(height);
    if (it == index_.blockInfo.end() || !it->second)
        return std::nullopt;
    // The EVM hash is preferred, with the CometBFT hash used when there is none. No finality check
    // is done first.
    return it->second->EVMHash.empty() ? it->second->BlockHash : it->second->EVMHash;
}

std::optional<Bytes> OrvexApp::RPC_GetStateRoot(std::int64_t height) {
    std::lock_guard lock(mu_);
    finalityCheckLocked();
    auto it = index_.blockInfo.find(height);
    if (it == index_.blockInfo.end() || !it->second)
        return std::nullopt;
    return it->second->StateRoot;
}

std::optional<OrvexApp::DACommitmentView> OrvexApp::RPC_GetDACommitment(std::int64_t height) {
    std::lock_guard lock(mu_);
    finalityCheckLocked();
    auto it = index_.blockInfo.find(height);
    if (it == index_.blockInfo.end() || !it->second)
        return std::nullopt;
    DACommitmentView v;
    v.commitment = it->second->DACommitment;
    if (it->second->daParams)
        v.params = std::make_shared<DAParams>(*it->second->daParams);
    return v;
}

std::pair<std::int64_t, Bytes> OrvexApp::RPC_FinalizedHead() {
    std::lock_guard lock(mu_);
    finalityCheckLocked();
    // A zero head with blocks present may just not have been computed yet, so it is recomputed on
    // demand.
    if (index_.finalizedHeadHeight == 0 && !index_.blockInfo.empty())
        index_.recomputeFinalizedHeadLocked();
    return {index_.finalizedHeadHeight, index_.finalizedHeadHash};
}

std::shared_ptr<blockRecord> OrvexApp::RPC_GetFinalizedHead() {
    std::lock_guard lock(mu_);
    finalityCheckLocked();
    if (index_.finalizedHeadHeight == 0 && !index_.blockInfo.empty())
        index_.recomputeFinalizedHeadLocked();
    // Yields a deep copy of the recorded head, or null when that height is gone or no longer a
    // valid head.
    const auto headAt = [this]() -> std::shared_ptr<blockRecord> {
        auto it = index_.blockInfo.find(index_.finalizedHeadHeight);
        if (it == index_.blockInfo.end() || !validHead(it->second.get()))
            return nullptr;
        return cloneBlockRecord(it->second);
    };
    // Still zero after the lazy recompute means nothing is final yet.
    if (index_.finalizedHeadHeight == 0)
        return nullptr;
    if (auto head = headAt())
        return head;
    // The head went stale (evicted or invalidated since): recompute once.
    index_.recomputeFinalizedHeadLocked();
    if (index_.finalizedHeadHeight == 0)
        return nullptr;
    return headAt();
}

}  // namespace orvex::app
