#pragma once

// The inside of a StateDB, shared by the files that implement it (state_db.cpp: reads and
// writes; journal.cpp: undo; commit.cpp: end of transaction and block). Private to the state
// library. The small helpers every read and write goes through stay inline here: they are the
// hot path of the interpreter's state access.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "orvex/common/hex.hpp"
#include "orvex/crypto/keccak.hpp"
#include "orvex/rlp/rlp.hpp"
#include "orvex/state/state_db.hpp"
#include "orvex/state/state_object.hpp"

namespace orvex::state {

namespace detail {

/// Empties a table that every transaction fills afresh. A flat table is swept (cleared, and
/// walked) in the time of its capacity: one transaction that wrote or touched thousands of
/// entries must not leave every later one sweeping that much room.
template <typename Table>
void clearForNextTx(Table& t) {
    constexpr std::size_t kKeepBuckets = 256;
    if (t.bucket_count() > kKeepBuckets)
        t = Table{};
    else
        t.clear();
}

/// The storage trie key of a slot.
inline Hash slotHash(const uint256& key) {
    const auto b = key.toBytes32();
    return crypto::keccak256(BytesView{b.data(), b.size()});
}

}  // namespace detail

struct StateDB::Impl {
    using Entry = detail::Entry;
    using Object = detail::Object;
    using Op = detail::Op;
    using SlotKey = detail::SlotKey;

    std::shared_ptr<Database> db;
    trie::Trie accountTrie;
    Hash committedRoot;
    Hash heldRoot;  // retained in the node store while this StateDB lives; zero for none
    std::optional<Error> dbError;

    boost::unordered_flat_map<Address, std::unique_ptr<Object>, std::hash<Address>> objects;

    // Current transaction.
    std::vector<Entry> journal;
    // Journal entries per address.
    boost::unordered_flat_map<Address, int, std::hash<Address>> dirties;
    std::vector<std::pair<int, std::size_t>> snapshots;  // (id, journal length)
    int nextSnapshot = 0;
    boost::unordered_flat_set<Address, std::hash<Address>> accessAddresses;
    boost::unordered_flat_set<SlotKey, detail::SlotKeyHash> accessSlots;

    // Block.
    // Finalised, not in the trie.
    boost::unordered_flat_set<Address, std::hash<Address>> pendingAccounts;
    std::vector<Address> toCommit;  // updated in the trie since the last commit
    Hash txHash;
    std::uint32_t txIndex = 0;
    std::uint32_t logIndex = 0;
    // Flat: an entry per transaction of the block, without an allocation each. Adding one
    // moves the others, so txLogs is taken again after every addition.
    boost::unordered_flat_map<Hash, std::vector<Log>, std::hash<Hash>> logsByTx;
    std::vector<Log>* txLogs = nullptr;

    /// A commit writes a storage trie with at least this many changed slots on the side thread.
    static constexpr std::size_t kParallelStorageSlots = 256;

    std::size_t slotsLoaded = 0;  // storage slots taken into the read caches, for carryOver

    Bytes buf;  // reused encode buffer
    /// Code of the commit in progress, stored only once the commit succeeds.
    std::vector<std::pair<Hash, std::shared_ptr<const Bytes>>> newCode;

    Impl(std::shared_ptr<Database> d, trie::Trie t, const Hash& root)
        : db(std::move(d)), accountTrie(std::move(t)), committedRoot(root) {}
    ~Impl() { holdRoot(Hash{}); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    /// Moves this StateDB's hold on the node store to `root` (the zero hash: none).
    void holdRoot(const Hash& root) {
        if (root == heldRoot)
            return;
        const Hash prev = heldRoot;
        heldRoot = {};
        if (!root.isZero() && root != kEmptyRoot && db->nodes().retain(root))
            heldRoot = root;
        if (!prev.isZero())
            db->nodes().release(prev);
    }

    void recordError(const Error& e) {
        if (!dbError)
            dbError = e;
    }

    /// The object at `addr`, loading it (or a marker for a missing account) on first use.
    Object* load(const Address& addr) {
        auto it = objects.find(addr);
        if (it != objects.end())
            return it->second.get();
        auto o = std::make_unique<Object>();
        o->addr = addr;
        o->addrHash = crypto::keccak256(addr);
        o->data.storageRoot = kEmptyRoot;
        o->data.codeHash = kEmptyCodeHash;
        auto v = accountTrie.find(o->addrHash);
        if (!v) {
            recordError(v.error().wrap("read account " + hexData(addr)));
        } else if (*v) {
            auto a = decodeAccount(**v);
            if (!a) {
                recordError(a.error().wrap("account " + hexData(addr)));
            } else {
                o->data = *a;
                o->exists = true;
            }
        }
        Object* raw = o.get();
        objects.emplace(addr, std::move(o));
        return raw;
    }

    Object* live(const Address& addr) {
        Object* o = load(addr);
        return o->exists ? o : nullptr;
    }

    Entry& record(Op op, const Address& addr) {
        Entry& e = journal.emplace_back();
        e.op = op;
        e.addr = addr;
        if (e.dirties())
            ++dirties[addr];
        return e;
    }

    /// Replaces whatever is at `addr` with a new, empty account (journaled).
    Object* create(const Address& addr) {
        auto& slot = objects[addr];
        auto o = std::make_unique<Object>();
        o->addr = addr;
        o->addrHash = slot ? slot->addrHash : crypto::keccak256(addr);
        o->data.storageRoot = kEmptyRoot;
        o->data.codeHash = kEmptyCodeHash;
        o->exists = true;
        o->fresh = true;
        Entry& e = record(Op::Create, addr);
        e.prevObject = std::move(slot);
        slot = std::move(o);
        return slot.get();
    }

    Object* getOrCreate(const Address& addr) {
        Object* o = load(addr);
        return o->exists ? o : create(addr);
    }

    /// Value at the start of the transaction: pending, then cached, then the storage trie.
    uint256 committedValue(Object* o, const uint256& key) {
        if (auto it = o->pending.find(key); it != o->pending.end())
            return it->second;
        if (auto it = o->origin.find(key); it != o->origin.end())
            return it->second;
        if (o->fresh)
            return {};
        if (!o->storage) {
            auto t = trie::Trie::open(&db->nodes(), o->data.storageRoot);
            if (!t) {
                recordError(t.error().wrap("storage of " + hexData(o->addr)));
                return {};
            }
            o->storage.emplace(std::move(*t));
        }
        uint256 value;
        const Hash kh = detail::slotHash(key);
        o->slotHashes.emplace(key, kh);
        auto v = o->storage->find(kh);
        if (!v) {
            recordError(v.error().wrap("storage of " + hexData(o->addr)));
            return {};
        }
        if (*v) {
            BytesView in = **v;
            auto b = rlp::readBytes(in);
            if (!b || b->size() > 32) {
                recordError(Error("bad storage value of " + hexData(o->addr)));
                return {};
            }
            value = uint256::fromBigEndian(*b);
        }
        o->origin.emplace(key, value);
        ++slotsLoaded;
        return value;
    }

    /// Undoes one journal entry (journal.cpp).
    void revertEntry(Entry& e);

    /// Moves finalised storage into the storage trie and sets the account's storage root.
    /// With a batch, the trie is committed into it on the way (each node encoded once).
    void updateStorage(Object* o, trie::NodeBatch* batch);
    /// Its first half, the finalised slots put into the trie, safe on another thread than the
    /// owner's: it touches `o` and the node store only, encodes into `enc`, keeps the first
    /// failure in `error` and returns how many slots it added to the read cache.
    std::size_t putStorage(Object* o, Bytes& enc, std::optional<Error>& error) const;
    /// Its second half, on the owner's thread: takes in what `putStorage` gave and sets the
    /// storage root (committing the trie into `batch` when there is one).
    void finishStorage(Object* o, trie::NodeBatch* batch, std::size_t loaded,
                       const std::optional<Error>& error);
    /// Writes every finalised account change into the tries. With a batch, commits them:
    /// storage tries and code of every account changed since the last commit, then the
    /// account trie; returns the root. `alongside` (if any) runs on this thread during it.
    Hash updateTries(trie::NodeBatch* batch, const std::function<void()>& alongside);
    void writeOut(Object* o, trie::NodeBatch& batch);
};

}  // namespace orvex::state
