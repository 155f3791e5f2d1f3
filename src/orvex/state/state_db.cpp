#include "orvex/state/state_db.hpp"

#include <algorithm>

#include "orvex/common/hex.hpp"
#include "orvex/crypto/keccak.hpp"
#include "orvex/rlp/rlp.hpp"
#include "orvex/state/state_object.hpp"

namespace orvex::state {

using detail::Entry;
using detail::Object;
using detail::Op;
using detail::SlotKey;

namespace {

/// The RIPEMD-160 precompile. Mainnet block 2675119 touched this (empty) account in a call that
/// ran out of gas; the client of the day kept the touch despite the revert, the account was
/// deleted as empty, and every client has had to reproduce that since: a touch of this address
/// (a `Touch` journal entry: `touch` or a zero-amount balance change) survives the revert of
/// the frame that made it, so `finalise` still deletes the account when it is empty. Only the
/// touch survives; a value change to the account is reverted as usual.
const Address kRipemdAddress = [] {
    Address a;
    a[19] = 3;
    return a;
}();

Hash slotHash(const uint256& key) {
    const auto b = key.toBytes32();
    return crypto::keccak256(BytesView{b.data(), b.size()});
}

const std::shared_ptr<const Bytes>& emptyCode() {
    static const auto kEmpty = std::make_shared<const Bytes>();
    return kEmpty;
}

}  // namespace

struct StateDB::Impl {
    std::shared_ptr<Database> db;
    trie::Trie accountTrie;
    Hash committedRoot;
    std::optional<Error> dbError;

    boost::unordered_flat_map<Address, std::unique_ptr<Object>, std::hash<Address>> objects;

    // Current transaction.
    std::vector<Entry> journal;
    boost::unordered_flat_map<Address, int, std::hash<Address>> dirties;  // journal entries per address
    std::vector<std::pair<int, std::size_t>> snapshots;                 // (id, journal length)
    int nextSnapshot = 0;
    boost::unordered_flat_set<Address, std::hash<Address>> accessAddresses;
    boost::unordered_flat_set<SlotKey, detail::SlotKeyHash> accessSlots;

    // Block.
    boost::unordered_flat_set<Address, std::hash<Address>> pendingAccounts;  // finalised, not in the trie
    std::vector<Address> toCommit;  // updated in the trie since the last commit
    Hash txHash;
    std::uint32_t txIndex = 0;
    std::uint32_t logIndex = 0;
    std::unordered_map<Hash, std::vector<Log>> logsByTx;
    std::vector<Log>* txLogs = nullptr;

    Bytes buf;  // reused encode buffer

    Impl(std::shared_ptr<Database> d, trie::Trie t, const Hash& root)
        : db(std::move(d)), accountTrie(std::move(t)), committedRoot(root) {}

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
        auto v = o->storage->find(slotHash(key));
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
        return value;
    }

    void revertEntry(Entry& e) {
        switch (e.op) {
            case Op::Create:
                if (e.prevObject)
                    objects[e.addr] = std::move(e.prevObject);
                else
                    objects.erase(e.addr);
                break;
            case Op::Balance:
                objects[e.addr]->data.balance = e.prev;
                break;
            case Op::Nonce:
                objects[e.addr]->data.nonce = e.prev.low64();
                break;
            case Op::Code: {
                Object* o = objects[e.addr].get();
                o->data.codeHash = e.prevHash;
                o->code = std::move(e.prevCode);
                o->codeDirty = e.flag;
                break;
            }
            case Op::Storage: {
                Object* o = objects[e.addr].get();
                if (e.flag)
                    o->dirty[e.key] = e.prev;
                else
                    o->dirty.erase(e.key);
                break;
            }
            case Op::SelfDestruct: {
                Object* o = objects[e.addr].get();
                o->selfDestructed = e.flag;
                o->data.balance = e.prev;
                break;
            }
            case Op::Touch:
                break;
            case Op::AccessAddress:
                accessAddresses.erase(e.addr);
                break;
            case Op::AccessSlot:
                accessSlots.erase(SlotKey{e.addr, e.key});
                break;
            case Op::Log:
                txLogs->pop_back();
                --logIndex;
                break;
        }
        if (!e.dirties())
            return;
        if (e.op == Op::Touch && e.addr == kRipemdAddress)
            return;  // the touch stays (see kRipemdAddress)
        auto it = dirties.find(e.addr);
        if (--it->second == 0)
            dirties.erase(it);
    }

    /// Moves finalised storage into the storage trie and sets the account's storage root.
    /// With a batch, the trie is committed into it on the way (each node encoded once).
    void updateStorage(Object* o, trie::NodeBatch* batch) {
        if (!o->pending.empty()) {
            if (o->fresh) {
                o->storage.emplace(&db->nodes());
                o->fresh = false;
            } else if (!o->storage) {
                auto t = trie::Trie::open(&db->nodes(), o->data.storageRoot);
                if (!t) {
                    recordError(t.error().wrap("storage of " + hexData(o->addr)));
                    return;
                }
                o->storage.emplace(std::move(*t));
            }
            for (const auto& [k, v] : o->pending) {
                const Hash kh = slotHash(k);
                Status st;
                if (v.isZero()) {
                    st = o->storage->remove(kh);
                } else {
                    std::uint8_t be[32];
                    v.toBigEndian(be);
                    const std::size_t skip = v.countLeadingZeroBits() / 8;
                    buf.clear();
                    rlp::appendBytes(buf, BytesView{be + skip, 32 - skip});
                    st = o->storage->put(kh, buf);
                }
                if (!st)
                    recordError(st.error().wrap("storage of " + hexData(o->addr)));
                o->origin.insert_or_assign(k, v);
            }
            o->pending.clear();
        }
        if (o->storage)
            o->data.storageRoot = batch ? o->storage->commit(*batch) : o->storage->rootHash();
    }

    /// Writes every finalised account change into the tries. With a batch, commits them:
    /// storage tries and code of every account changed since the last commit, then the
    /// account trie; returns the root.
    Hash updateTries(trie::NodeBatch* batch) {
        if (batch != nullptr) {
            // Accounts hashed by an intermediateRoot since the last commit.
            for (const Address& addr : toCommit) {
                Object* o = objects[addr].get();
                o->queuedForCommit = false;
                if (o->exists)
                    writeOut(o, *batch);
            }
            toCommit.clear();
        }
        for (const Address& addr : pendingAccounts) {
            Object* o = objects[addr].get();
            if (!o->exists) {
                if (auto st = accountTrie.remove(o->addrHash); !st)
                    recordError(st.error().wrap("delete account " + hexData(addr)));
                continue;
            }
            updateStorage(o, batch);
            buf.clear();
            appendAccount(buf, o->data);
            if (auto st = accountTrie.put(o->addrHash, buf); !st)
                recordError(st.error().wrap("write account " + hexData(addr)));
            if (batch != nullptr) {
                writeOut(o, *batch);
            } else if (!o->queuedForCommit) {
                o->queuedForCommit = true;
                toCommit.push_back(addr);
            }
        }
        pendingAccounts.clear();
        return batch ? accountTrie.commit(*batch) : accountTrie.rootHash();
    }

    void writeOut(Object* o, trie::NodeBatch& batch) {
        if (o->storage)
            o->storage->commit(batch);
        if (o->codeDirty) {
            db->putCode(o->data.codeHash, o->code);
            o->codeDirty = false;
        }
    }
};

StateDB::StateDB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StateDB::~StateDB() = default;

Result<std::unique_ptr<StateDB>> StateDB::open(std::shared_ptr<Database> db, const Hash& root) {
    if (db == nullptr)
        return fail("state: no database");
    auto t = trie::Trie::open(&db->nodes(), root);
    if (!t)
        return fail(t.error().wrap("state"));
    const Hash r = root.isZero() ? kEmptyRoot : root;
    auto impl = std::make_unique<Impl>(std::move(db), std::move(*t), r);
    return std::unique_ptr<StateDB>(new StateDB(std::move(impl)));
}

// ---- Reads ----

bool StateDB::exists(const Address& addr) {
    return impl_->load(addr)->exists;
}

bool StateDB::isEmpty(const Address& addr) {
    Object* o = impl_->live(addr);
    return o == nullptr || o->empty();
}

uint256 StateDB::getBalance(const Address& addr) {
    Object* o = impl_->live(addr);
    return o ? o->data.balance : uint256{};
}

std::uint64_t StateDB::getNonce(const Address& addr) {
    Object* o = impl_->live(addr);
    return o ? o->data.nonce : 0;
}

Hash StateDB::getCodeHash(const Address& addr) {
    Object* o = impl_->live(addr);
    return o ? o->data.codeHash : Hash{};
}

std::shared_ptr<const Bytes> StateDB::getCode(const Address& addr) {
    Object* o = impl_->live(addr);
    if (o == nullptr || o->data.codeHash == kEmptyCodeHash)
        return emptyCode();
    if (!o->code) {
        o->code = impl_->db->code(o->data.codeHash);
        if (!o->code) {
            impl_->recordError(Error("missing code " + hexData(o->data.codeHash)));
            return emptyCode();
        }
    }
    return o->code;
}

std::size_t StateDB::getCodeSize(const Address& addr) {
    return getCode(addr)->size();
}

uint256 StateDB::getState(const Address& addr, const uint256& key) {
    Object* o = impl_->live(addr);
    if (o == nullptr)
        return {};
    if (auto it = o->dirty.find(key); it != o->dirty.end())
        return it->second;
    return impl_->committedValue(o, key);
}

uint256 StateDB::getCommittedState(const Address& addr, const uint256& key) {
    Object* o = impl_->live(addr);
    return o ? impl_->committedValue(o, key) : uint256{};
}

std::optional<Account> StateDB::getAccount(const Address& addr) {
    Object* o = impl_->live(addr);
    if (o == nullptr)
        return std::nullopt;
    return o->data;
}

// ---- Writes ----

void StateDB::createAccount(const Address& addr) {
    Object* prev = impl_->load(addr);
    const uint256 balance = prev->exists ? prev->data.balance : uint256{};
    impl_->create(addr)->data.balance = balance;
}

void StateDB::setBalance(const Address& addr, const uint256& amount) {
    Object* o = impl_->getOrCreate(addr);
    impl_->record(Op::Balance, addr).prev = o->data.balance;
    o->data.balance = amount;
}

// A zero amount is a touch and is journaled as one, so that the RIPEMD rule applies to it.
void StateDB::addBalance(const Address& addr, const uint256& amount) {
    if (amount.isZero()) {
        touch(addr);
        return;
    }
    Object* o = impl_->getOrCreate(addr);
    impl_->record(Op::Balance, addr).prev = o->data.balance;
    o->data.balance += amount;
}

void StateDB::subBalance(const Address& addr, const uint256& amount) {
    if (amount.isZero()) {
        touch(addr);
        return;
    }
    Object* o = impl_->getOrCreate(addr);
    impl_->record(Op::Balance, addr).prev = o->data.balance;
    o->data.balance -= amount;
}

void StateDB::setNonce(const Address& addr, std::uint64_t nonce) {
    Object* o = impl_->getOrCreate(addr);
    impl_->record(Op::Nonce, addr).prev = o->data.nonce;
    o->data.nonce = nonce;
}

void StateDB::setCode(const Address& addr, Bytes code) {
    Object* o = impl_->getOrCreate(addr);
    Entry& e = impl_->record(Op::Code, addr);
    e.prevHash = o->data.codeHash;
    e.prevCode = std::move(o->code);
    e.flag = o->codeDirty;
    o->data.codeHash = crypto::keccak256(code);
    o->code = std::make_shared<const Bytes>(std::move(code));
    o->codeDirty = true;
}

void StateDB::setState(const Address& addr, const uint256& key, const uint256& value) {
    Object* o = impl_->getOrCreate(addr);
    auto it = o->dirty.find(key);
    const bool had = it != o->dirty.end();
    const uint256 cur = had ? it->second : impl_->committedValue(o, key);
    if (cur == value)
        return;
    Entry& e = impl_->record(Op::Storage, addr);
    e.key = key;
    e.flag = had;
    e.prev = cur;
    o->dirty.insert_or_assign(key, value);
}

void StateDB::selfDestruct(const Address& addr) {
    Object* o = impl_->live(addr);
    if (o == nullptr)
        return;
    Entry& e = impl_->record(Op::SelfDestruct, addr);
    e.flag = o->selfDestructed;
    e.prev = o->data.balance;
    o->selfDestructed = true;
    o->data.balance = 0;
}

bool StateDB::hasSelfDestructed(const Address& addr) {
    Object* o = impl_->live(addr);
    return o != nullptr && o->selfDestructed;
}

void StateDB::touch(const Address& addr) {
    impl_->getOrCreate(addr);
    impl_->record(Op::Touch, addr);
}

// ---- Access lists ----

void StateDB::prepareAccessList(const Address& sender, const Address* dest,
                                const Address& coinbase, std::span<const Address> precompiles) {
    impl_->accessAddresses.clear();
    impl_->accessSlots.clear();
    impl_->accessAddresses.insert(sender);
    if (dest != nullptr)
        impl_->accessAddresses.insert(*dest);
    impl_->accessAddresses.insert(coinbase);
    for (const Address& p : precompiles)
        impl_->accessAddresses.insert(p);
}

bool StateDB::addressInAccessList(const Address& addr) const {
    return impl_->accessAddresses.contains(addr);
}

bool StateDB::slotInAccessList(const Address& addr, const uint256& key) const {
    return impl_->accessSlots.contains(SlotKey{addr, key});
}

bool StateDB::addAddressToAccessList(const Address& addr) {
    if (!impl_->accessAddresses.insert(addr).second)
        return false;
    impl_->record(Op::AccessAddress, addr);
    return true;
}

bool StateDB::addSlotToAccessList(const Address& addr, const uint256& key) {
    addAddressToAccessList(addr);
    if (!impl_->accessSlots.insert(SlotKey{addr, key}).second)
        return false;
    impl_->record(Op::AccessSlot, addr).key = key;
    return true;
}

// ---- Logs ----

void StateDB::setTxContext(const Hash& txHash, std::uint32_t txIndex) {
    impl_->txHash = txHash;
    impl_->txIndex = txIndex;
    impl_->txLogs = &impl_->logsByTx[txHash];
    impl_->txLogs->clear();
}

void StateDB::addLog(const Address& addr, std::span<const Hash> topics, BytesView data) {
    if (impl_->txLogs == nullptr)
        impl_->txLogs = &impl_->logsByTx[impl_->txHash];
    Log& l = impl_->txLogs->emplace_back();
    l.address = addr;
    l.topics.assign(topics.begin(), topics.end());
    l.data.assign(data.begin(), data.end());
    l.txHash = impl_->txHash;
    l.txIndex = impl_->txIndex;
    l.index = impl_->logIndex++;
    impl_->record(Op::Log, addr);
}

std::vector<Log> StateDB::getLogs(const Hash& txHash, std::uint64_t blockNumber) const {
    auto it = impl_->logsByTx.find(txHash);
    if (it == impl_->logsByTx.end())
        return {};
    std::vector<Log> out = it->second;
    for (Log& l : out)
        l.blockNumber = blockNumber;
    return out;
}

const std::vector<Log>& StateDB::txLogs() const {
    static const std::vector<Log> kNone;
    return impl_->txLogs ? *impl_->txLogs : kNone;
}

// ---- Snapshots ----

int StateDB::snapshot() {
    const int id = impl_->nextSnapshot++;
    impl_->snapshots.emplace_back(id, impl_->journal.size());
    return id;
}

void StateDB::revertToSnapshot(int id) {
    auto& snaps = impl_->snapshots;
    auto it = std::lower_bound(snaps.begin(), snaps.end(), id,
                               [](const auto& s, int v) { return s.first < v; });
    if (it == snaps.end() || it->first != id)
        return;  // unknown or already reverted past
    const std::size_t len = it->second;
    snaps.erase(it, snaps.end());
    auto& j = impl_->journal;
    while (j.size() > len) {
        impl_->revertEntry(j.back());
        j.pop_back();
    }
}

// ---- End of transaction and block ----

void StateDB::finalise(bool deleteEmptyObjects) {
    Impl& s = *impl_;
    for (const auto& [addr, count] : s.dirties) {
        auto it = s.objects.find(addr);
        if (it == s.objects.end() || !it->second->exists)
            continue;  // e.g. the RIPEMD touch kept after its creation was reverted
        Object* o = it->second.get();
        if (o->selfDestructed || (deleteEmptyObjects && o->empty())) {
            // Keep a marker so later reads in the block see nothing, and the trie drops it.
            o->exists = false;
            o->fresh = true;
            o->selfDestructed = false;
            o->codeDirty = false;
            o->code.reset();
            o->data = Account{0, {}, kEmptyRoot, kEmptyCodeHash};
            o->origin.clear();
            o->pending.clear();
            o->dirty.clear();
            o->storage.reset();
        } else {
            for (const auto& [k, v] : o->dirty)
                o->pending.insert_or_assign(k, v);
            o->dirty.clear();
        }
        s.pendingAccounts.insert(addr);
    }
    s.dirties.clear();
    s.journal.clear();
    s.snapshots.clear();
}

Hash StateDB::intermediateRoot(bool deleteEmptyObjects) {
    finalise(deleteEmptyObjects);
    return impl_->updateTries(nullptr);
}

Result<Hash> StateDB::commit(bool deleteEmptyObjects) {
    Impl& s = *impl_;
    finalise(deleteEmptyObjects);
    if (s.dbError)
        return fail(*s.dbError);
    trie::NodeBatch batch;
    const Hash root = s.updateTries(&batch);
    // Nodes are content-addressed, so writing them is harmless even if an update failed.
    s.db->nodes().putBatch(batch);
    if (s.dbError)
        return fail(*s.dbError);
    s.committedRoot = root;
    return root;
}

// ---- Proofs ----

std::vector<Bytes> StateDB::accountProof(const Address& addr) {
    auto t = trie::Trie::open(&impl_->db->nodes(), impl_->committedRoot);
    if (!t)
        return {};
    auto p = t->prove(crypto::keccak256(addr));
    return p ? std::move(*p) : std::vector<Bytes>{};
}

std::vector<Bytes> StateDB::storageProof(const Address& addr, const uint256& key) {
    auto t = trie::Trie::open(&impl_->db->nodes(), impl_->committedRoot);
    if (!t)
        return {};
    auto v = t->find(crypto::keccak256(addr));
    if (!v || !*v)
        return {};
    auto a = decodeAccount(**v);
    if (!a || a->storageRoot == kEmptyRoot)
        return {};
    auto st = trie::Trie::open(&impl_->db->nodes(), a->storageRoot);
    if (!st)
        return {};
    auto p = st->prove(slotHash(key));
    return p ? std::move(*p) : std::vector<Bytes>{};
}

Hash StateDB::committedRoot() const {
    return impl_->committedRoot;
}

const std::optional<Error>& StateDB::error() const {
    return impl_->dbError;
}

}  // namespace orvex::state
