// The undo journal: snapshots and reverting to them.

#include <algorithm>

#include "orvex/state/state_db_impl.hpp"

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

}  // namespace

void StateDB::Impl::revertEntry(Entry& e) {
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

}  // namespace orvex::state
