// End of transaction (finalise) and of block (intermediate root, commit): moving the
// journaled changes into the tries.

#include "orvex/state/state_db_impl.hpp"

#include <algorithm>
#include <vector>

#include "orvex/common/side_worker.hpp"

namespace orvex::state {

using detail::Entry;
using detail::Object;
using detail::Op;
using detail::SlotKey;

std::size_t StateDB::Impl::putStorage(Object* o, Bytes& enc, std::optional<Error>& error) const {
    if (o->pending.empty())
        return 0;
    const auto note = [&](const Error& e) {
        if (!error)
            error = e.wrap("storage of " + hexData(o->addr));
    };
    if (o->fresh) {
        o->storage.emplace(&db->nodes());
        o->fresh = false;
    } else if (!o->storage) {
        auto t = trie::Trie::open(&db->nodes(), o->data.storageRoot);
        if (!t) {
            note(t.error());
            return 0;
        }
        o->storage.emplace(std::move(*t));
    }
    std::size_t loaded = 0;
    // Put in key order: the new nodes are then laid out in key order too, and the commit's
    // hashing, which walks them that way, runs far faster than over nodes scattered by the
    // table's order. (The hashes are copied: adding to slotHashes moves its entries.)
    std::vector<std::pair<Hash, const detail::StorageMap::value_type*>> order;
    order.reserve(o->pending.size());
    for (const auto& kv : o->pending) {
        // Kept for the next block's writes of the slot, which need not read it first (its
        // value is in the read cache from here on).
        auto [known, added] = o->slotHashes.try_emplace(kv.first);
        if (added)
            known->second = detail::slotHash(kv.first);
        order.emplace_back(known->second, &kv);
    }
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [kh, kvp] : order) {
        const auto& [k, v] = *kvp;
        Status st;
        if (v.isZero()) {
            st = o->storage->remove(kh);
        } else {
            std::uint8_t be[32];
            v.toBigEndian(be);
            const std::size_t skip = v.countLeadingZeroBits() / 8;
            enc.clear();
            rlp::appendBytes(enc, BytesView{be + skip, 32 - skip});
            st = o->storage->put(kh, enc);
        }
        if (!st)
            note(st.error());
        loaded += o->origin.insert_or_assign(k, v).second;
    }
    o->pending.clear();
    return loaded;
}

void StateDB::Impl::updateStorage(Object* o, trie::NodeBatch* batch) {
    std::optional<Error> error;
    const std::size_t loaded = putStorage(o, buf, error);
    finishStorage(o, batch, loaded, error);
}

void StateDB::Impl::finishStorage(Object* o, trie::NodeBatch* batch, std::size_t loaded,
                                  const std::optional<Error>& error) {
    slotsLoaded += loaded;
    if (error)
        recordError(*error);
    if (o->storage)
        o->data.storageRoot = batch ? o->storage->commit(*batch) : o->storage->rootHash();
}

Hash StateDB::Impl::updateTries(trie::NodeBatch* batch, const std::function<void()>& alongside) {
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
    // On a commit the slots of the busiest storage trie (a token every transfer of the block
    // wrote) are put on the side thread meanwhile the other accounts are written here, and the
    // caller's own work after them (rather than on the side thread ahead of that trie). The
    // trie meets the account trie only at its root, put last; its commit, like the account
    // trie's, splits over both threads.
    Object* busiest = nullptr;
    if (batch != nullptr) {
        std::size_t most = kParallelStorageSlots - 1;
        for (const Address& addr : pendingAccounts) {
            Object* o = objects[addr].get();
            if (o->exists && o->pending.size() > most) {
                most = o->pending.size();
                busiest = o;
            }
        }
    }
    const auto putAccount = [&](Object* o) {
        buf.clear();
        appendAccount(buf, o->data);
        if (auto st = accountTrie.put(o->addrHash, buf); !st)
            recordError(st.error().wrap("write account " + hexData(o->addr)));
        if (batch != nullptr) {
            writeOut(o, *batch);
        } else if (!o->queuedForCommit) {
            o->queuedForCommit = true;
            toCommit.push_back(o->addr);
        }
    };
    const auto others = [&] {
        // In key order, as the slots of a storage trie.
        std::vector<Object*> order;
        order.reserve(pendingAccounts.size());
        for (const Address& addr : pendingAccounts)
            if (Object* o = objects[addr].get(); o != busiest)
                order.push_back(o);
        std::sort(order.begin(), order.end(),
                  [](const Object* a, const Object* b) { return a->addrHash < b->addrHash; });
        for (Object* o : order) {
            const Address& addr = o->addr;
            if (!o->exists) {
                if (auto st = accountTrie.remove(o->addrHash); !st)
                    recordError(st.error().wrap("delete account " + hexData(addr)));
                continue;
            }
            updateStorage(o, batch);
            putAccount(o);
        }
    };
    if (busiest == nullptr) {
        if (alongside)
            runBeside(alongside, others);
        else
            others();
    } else {
        Bytes enc;
        std::optional<Error> error;
        std::size_t loaded = 0;
        runBeside([&] { loaded = putStorage(busiest, enc, error); },
                  [&] {
                      others();
                      if (alongside)
                          alongside();
                  });
        finishStorage(busiest, batch, loaded, error);
        putAccount(busiest);
    }
    pendingAccounts.clear();
    return batch ? accountTrie.commit(*batch) : accountTrie.rootHash();
}

void StateDB::Impl::writeOut(Object* o, trie::NodeBatch& batch) {
    if (o->storage)
        o->storage->commit(batch);
    if (o->codeDirty) {
        if (o->data.codeHash != kEmptyCodeHash && o->code != nullptr) {
            newCode.emplace_back(o->data.codeHash, o->code);
            batch.holdCode(o->data.codeHash);
        }
        o->codeDirty = false;
    }
}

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
            detail::clearForNextTx(o->dirty);
            o->storage.reset();
        } else {
            for (const auto& [k, v] : o->dirty)
                o->pending.insert_or_assign(k, v);
            detail::clearForNextTx(o->dirty);
        }
        s.pendingAccounts.insert(addr);
    }
    detail::clearForNextTx(s.dirties);
    s.journal.clear();
    s.snapshots.clear();
}

Hash StateDB::intermediateRoot(bool deleteEmptyObjects) {
    finalise(deleteEmptyObjects);
    return impl_->updateTries(nullptr, {});
}

Result<Hash> StateDB::commit(bool deleteEmptyObjects, const std::function<void()>& alongside) {
    Impl& s = *impl_;
    finalise(deleteEmptyObjects);
    if (s.dbError) {
        if (alongside)
            alongside();
        return fail(*s.dbError);
    }
    trie::NodeBatch batch;
    s.newCode.clear();
    const Hash root = s.updateTries(&batch, alongside);
    if (s.dbError) {
        // Nothing is written: no root would hold the nodes, and they would never be freed.
        s.newCode.clear();
        return fail(*s.dbError);
    }
    // Code first: the store counts the leaves naming it only once it is there.
    for (auto& [hash, code] : s.newCode)
        s.db->putCode(hash, std::move(code));
    s.newCode.clear();
    s.db->nodes().putBatch(batch);
    s.committedRoot = root;
    s.holdRoot(root);
    return root;
}

bool StateDB::carryOver(std::size_t maxLoaded) {
    Impl& s = *impl_;
    if (s.dbError || !s.journal.empty() || !s.dirties.empty() || !s.pendingAccounts.empty() ||
        !s.toCommit.empty())
        return false;
    if (s.objects.size() + s.slotsLoaded > maxLoaded)
        return false;
    // After the commit every object holds its committed account and storage (pending values
    // went into the tries and the read cache), which is what the next block starts from.
    s.logsByTx.clear();
    s.txLogs = nullptr;
    s.txHash = {};
    s.txIndex = 0;
    s.logIndex = 0;
    s.snapshots.clear();
    s.nextSnapshot = 0;
    // Cleared after every transaction, and a flat table clears in the time of its capacity: a
    // block (or a genesis) that touched thousands of accounts at once must not leave the next
    // block's transactions sweeping that much room.
    s.dirties = {};
    s.accessAddresses = {};
    s.accessSlots = {};
    return true;
}

}  // namespace orvex::state
