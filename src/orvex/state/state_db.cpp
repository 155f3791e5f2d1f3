/*
 * Implements StateDB's reads and writes over the `Impl` shared with the journal and commit code.
 * Reads go through `live`, which loads and caches the account and answers null for a missing one,
 * so each getter returns a zero default. Writes go through `getOrCreate`, which may itself journal
 * a Create. They then record a journal entry holding the prior value before changing the object,
 * so `revertToSnapshot` can undo them in reverse order. Access-list additions and logs are
 * journaled the same way. Proofs open fresh tries at the last committed root.
 */
#include "orvex/state/state_db.hpp"

#include "orvex/state/state_db_impl.hpp"

namespace orvex::state {

using detail::Entry;
using detail::Object;
using detail::Op;
using detail::SlotKey;
using detail::slotHash;

namespace {

// A shared empty buffer keeps `getCode` from returning null or allocating for accounts without
// code.
const std::shared_ptr<const Bytes>& emptyCode() {
    static const auto kEmpty = std::make_shared<const Bytes>();
    return kEmpty;
}

}  // namespace

StateDB::StateDB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StateDB::~StateDB() = default;

Result<std::unique_ptr<StateDB>> StateDB::open(std::shared_ptr<Database> db, const Hash& root) {
    if (db == nullptr)
        return fail("state: no database");
    // A zero root becomes kEmptyRoot for the hold and the committed root, while `Trie::open`
    // receives `root` as given.
    const Hash r = root.isZero() ? kEmptyRoot : root;
    // Held for the StateDB's life: nodes below a root nobody holds may be freed at any time.
    const bool held = r != kEmptyRoot && db->nodes().retain(r);
    auto t = trie::Trie::open(&db->nodes(), root);
    if (!t) {
        // Releasing the hold here means a failed open leaves no root pinned in the node store.
        if (held)
            db->nodes().release(r);
        return fail(t.error().wrap("state"));
    }
    t->setAccountTrie();
    auto impl = std::make_unique<Impl>(std::move(db), std::move(*t), r);
    // heldRoot stays zero unless the retain succeeded; the Impl destructor releases it through
    // holdRoot.
    if (held)
        impl->heldRoot = r;
    return std::unique_ptr<StateDB>(new StateDB(std::move(impl)));
}

// ---- Reads ----

bool StateDB::exists(const Address& addr) {
    // This uses `load`, not `live`, so a missing account caches a marker object and answers false.
    return impl_->load(addr)->exists;
}

bool StateDB::isEmpty(const Address& addr) {
    Object* o = impl_->live(addr);
    // A missing account counts as empty.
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
    // This returns the zero hash for a missing account, as opposed to kEmptyCodeHash for an
    // existing account without code.
    return o ? o->data.codeHash : Hash{};
}

std::shared_ptr<const Bytes> StateDB::getCode(const Address& addr) {
    Object* o = impl_->live(addr);
    if (o == nullptr || o->data.codeHash == kEmptyCodeHash)
        return emptyCode();
    // Code is fetched from the Database once and then kept on the object. When the fetch fails,
    // only the first error is kept, and the next call tries again because `o->code` stays null.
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
    // This transaction's writes in `dirty` win over the value at the start of the transaction.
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
    // `load` runs first so an existing balance is carried over. The balance set on the new object
    // needs no entry of its own, because reverting the Create puts back the whole previous object.
    const uint256 balance = prev->exists ? prev->data.balance : uint256{};
    impl_->create(addr)->data.balance = balance;
}

void StateDB::setBalance(const Address& addr, const uint256& amount) {
    Object* o = impl_->getOrCreate(addr);
    // `getOrCreate` may journal a Create before this Balance entry, and a revert undoes both in
    // reverse order.
    impl_->record(Op::Balance, addr).prev = o->data.balance;
    o->data.balance = amount;
}

// A zero amount is a touch and is journaled as one, so that the RIPEMD rule applies to it.
void StateDB::addBalance(const Address& addr, const uint256& amount) {
    if (amount.isZero()) {
        // A zero amount changes nothing but must still count as a touch for the empty-account
        // deletion in `finalise`.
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
    // The nonce is kept in the 256-bit `prev` field, and revert reads it back with `low64`.
    impl_->record(Op::Nonce, addr).prev = o->data.nonce;
    o->data.nonce = nonce;
}

void StateDB::setCode(const Address& addr, Bytes code) {
    Object* o = impl_->getOrCreate(addr);
    Entry& e = impl_->record(Op::Code, addr);
    e.prevHash = o->data.codeHash;
    // The previous code pointer and dirty flag move into the entry so a revert restores them
    // exactly. The hash is taken before `code` is moved into the shared buffer.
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
    // A write equal to the current value records nothing. For example, with a committed 5, setting
    // 5 is a no-op. Setting 7 journals had=false, prev=5, and a revert then erases the dirty slot
    // so that reads see 5 again.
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
    // Self-destructing a missing account does nothing. Otherwise the entry keeps the previous flag
    // and balance, so a revert undoes a repeated self-destruct correctly.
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
    // This creates the account if it is missing, and the Touch entry marks it dirty so that
    // `finalise` considers it.
    impl_->getOrCreate(addr);
    impl_->record(Op::Touch, addr);
}

// ---- Access lists ----

void StateDB::prepareAccessList(const Address& sender, const Address* dest,
                                const Address& coinbase, std::span<const Address> precompiles) {
    // These inserts are not journaled, so no revert removes the sender, destination, coinbase or
    // precompiles.
    detail::clearForNextTx(impl_->accessAddresses);
    detail::clearForNextTx(impl_->accessSlots);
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
    // An entry is journaled only on a new insert, so a revert removes exactly what this call
    // added.
    if (!impl_->accessAddresses.insert(addr).second)
        return false;
    impl_->record(Op::AccessAddress, addr);
    return true;
}

bool StateDB::addSlotToAccessList(const Address& addr, const uint256& key) {
    // The address gets its own entry when it is new. The return value reflects only the slot.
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
    // Inserting into the flat map can move other entries, so the pointer is taken again here.
    // Clearing it means rerunning the same hash starts with no logs.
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
    // The index rises per log and falls on revert, so positions within the block stay consecutive.
    l.index = impl_->logIndex++;
    impl_->record(Op::Log, addr);
}

std::vector<Log> StateDB::getLogs(const Hash& txHash, std::uint64_t blockNumber) const {
    auto it = impl_->logsByTx.find(txHash);
    if (it == impl_->logsByTx.end())
        return {};
    // This returns a copy stamped with the block number; the stored logs keep their stored
    // `blockNumber`.
    std::vector<Log> out = it->second;
    for (Log& l : out)
        l.blockNumber = blockNumber;
    return out;
}

std::vector<Log> StateDB::takeTxLogs(std::uint64_t blockNumber) {
    // A non-empty journal means the transaction is not finalised, so a revert could still pop logs
    // from this vector.
    if (impl_->txLogs == nullptr || !impl_->journal.empty())
        return {};  // not finalised: a revert would still pop what is taken
    std::vector<Log> out = std::move(*impl_->txLogs);
    // Clearing after the move leaves a defined empty vector, so `getLogs` finds nothing for this
    // transaction.
    impl_->txLogs->clear();
    for (Log& l : out)
        l.blockNumber = blockNumber;
    return out;
}

const std::vector<Log>& StateDB::txLogs() const {
    static const std::vector<Log> kNone;
    return impl_->txLogs ? *impl_->txLogs : kNone;
}

// ---- Proofs ----

std::vector<Bytes> StateDB::accountProof(const Address& addr) {
    // The proof reflects only committed state, not uncommitted changes. Any failure yields an
    // empty vector.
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
    // A missing account, an undecodable record or an empty storage root yields an empty proof.
    if (!v || !*v)
        return {};
    auto a = decodeAccount(**v);
    if (!a || a->storageRoot == kEmptyRoot)
        return {};
    auto st = trie::Trie::open(&impl_->db->nodes(), a->storageRoot);
    if (!st)
        return {};
    // The storage trie is keyed by the slot's Keccak hash, not by the raw key.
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
