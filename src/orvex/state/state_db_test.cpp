/*
 * Exercises StateDB against a shared Database. Writes are staged, closed per transaction with
 * finalise, committed to a root, and then read back through fresh StateDB objects opened at that
 * root. A Fixture owns one store and a StateDB at kEmptyRoot. View captures everything a
 * transaction can observe, so snapshot reverts can be checked. Window retains the last n committed
 * roots and releases older ones, so the node collector can free them. Randomised tests use fixed
 * seeds, so a failure replays identically. Threaded tests open readers at an old root while the
 * main thread commits and collects.
 */
#include "orvex/state/state_db.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <random>
#include <thread>

#include "orvex/crypto/keccak.hpp"
#include "orvex/rlp/rlp.hpp"
#include "orvex/trie/trie.hpp"

namespace orvex::state {
namespace {

// Sets byte 0 to 0xaa and byte 19 to n, so each n gives a distinct address. Because byte 0 is set,
// addr(3) still differs from kRipemd, which sets only byte 19.
Address addr(std::uint8_t n) {
    Address a;
    a[0] = 0xaa;
    a[19] = n;
    return a;
}

// Only byte 19 is set, to 3. The deletion cases expect a reverted touch of this address to still
// remove it, unlike a reverted touch of any other address.
const Address kRipemd = [] {
    Address a;
    a[19] = 3;
    return a;
}();

// Each test gets its own store and a StateDB at kEmptyRoot. The test relies on opening at
// kEmptyRoot succeeding.
struct Fixture {
    std::shared_ptr<Database> db = std::make_shared<Database>();
    std::unique_ptr<StateDB> st = StateDB::open(db, kEmptyRoot).value();

    // Opens a second, independent StateDB over the same store. Reads from it show only what the
    // given root holds, never st's pending writes.
    std::unique_ptr<StateDB> at(const Hash& root) { return StateDB::open(db, root).value(); }
    // A failed commit becomes a non-fatal expectation failure carrying the error message. A
    // default Hash is returned so the test keeps running.
    Hash commit(bool deleteEmpty = true) {
        auto r = st->commit(deleteEmpty);
        EXPECT_TRUE(r.has_value()) << r.error().message;
        return r.value_or(Hash{});
    }
};

TEST(StateDB, EmptyStateAndBasicRoundTrip) {
    Fixture f;
    EXPECT_EQ(f.st->intermediateRoot(true), kEmptyRoot);
    EXPECT_FALSE(f.st->exists(addr(1)));
    EXPECT_TRUE(f.st->isEmpty(addr(1)));
    // A missing account reports a default Hash, whereas an existing account without code reports
    // kEmptyCodeHash further down.
    EXPECT_EQ(f.st->getCodeHash(addr(1)), Hash{});
    EXPECT_TRUE(f.st->getCode(addr(1))->empty());

    f.st->addBalance(addr(1), 1000);
    f.st->setNonce(addr(1), 7);
    f.st->setCode(addr(2), Bytes{0x60, 0x00});
    f.st->setState(addr(2), 1, 0x1234);
    // The largest slot key checks that keys at the top of the uint256 range survive the trie round
    // trip.
    f.st->setState(addr(2), uint256::max(), 1);
    const Hash root1 = f.commit();
    EXPECT_NE(root1, kEmptyRoot);
    EXPECT_EQ(f.st->committedRoot(), root1);

    // More blocks on the same object, then both roots read back from fresh objects.
    f.st->subBalance(addr(1), 1);
    f.st->setState(addr(2), 1, 0);
    const Hash root2 = f.commit();

    auto old = f.at(root1);
    EXPECT_EQ(old->getBalance(addr(1)), uint256(1000));
    EXPECT_EQ(old->getNonce(addr(1)), 7u);
    EXPECT_EQ(*old->getCode(addr(2)), (Bytes{0x60, 0x00}));
    EXPECT_EQ(old->getCodeHash(addr(2)), crypto::keccak256(Bytes{0x60, 0x00}));
    EXPECT_EQ(old->getCodeSize(addr(2)), 2u);
    EXPECT_EQ(old->getState(addr(2), 1), uint256(0x1234));
    EXPECT_EQ(old->getState(addr(2), uint256::max()), uint256(1));
    EXPECT_EQ(old->getCodeHash(addr(1)), kEmptyCodeHash);

    auto cur = f.at(root2);
    EXPECT_EQ(cur->getBalance(addr(1)), uint256(999));
    EXPECT_EQ(cur->getState(addr(2), 1), uint256(0));
    EXPECT_EQ(cur->getState(addr(2), uint256::max()), uint256(1));
    // A freshly opened state with no pending writes hashes back to the root it was opened at.
    EXPECT_EQ(cur->intermediateRoot(true), root2);
    EXPECT_FALSE(cur->error().has_value());

    // A root never committed to this store is refused outright rather than read as an empty state.
    EXPECT_FALSE(StateDB::open(f.db, crypto::keccak256(Bytes{1})).has_value());
}

// Rebuilds the expected storage trie by hand. Keys are 32-byte big-endian slot numbers, hashed by
// SecureTrie. Values are RLP strings of the minimal big-endian value, so 0x100 is stored as the
// two bytes 01 00. The committed StateDB roots must match this hand-built trie.
TEST(StateDB, StorageRootUsesMinimalBigEndianValues) {
    Fixture f;
    f.st->setNonce(addr(1), 1);
    const std::pair<uint256, uint256> slots[] = {
        {0, 1}, {1, 0x100}, {2, uint256::max()}, {uint256::max(), 0x7f}};
    trie::SecureTrie want;
    for (const auto& [k, v] : slots) {
        f.st->setState(addr(1), k, v);
        ASSERT_TRUE(want.put(k.toBytes32(), rlp::encodeBytes(v.toMinimalBigEndian())).has_value());
    }
    f.commit();
    EXPECT_EQ(f.st->getAccount(addr(1))->storageRoot, want.rootHash());

    // The fields are nonce 1 and balance 0, matching what was set on the account, plus the
    // hand-built storage root. The account trie rebuilt from this one entry must equal the
    // committed state root.
    Account a{1, 0, want.rootHash(), kEmptyCodeHash};
    trie::SecureTrie accounts;
    ASSERT_TRUE(accounts.put(addr(1), encodeAccount(a)).has_value());
    EXPECT_EQ(f.st->committedRoot(), accounts.rootHash());
    EXPECT_EQ(decodeAccount(encodeAccount(a)).value().storageRoot, a.storageRoot);
    // 0xc0 is the RLP empty list; it lacks every account field, so decoding must fail.
    EXPECT_FALSE(decodeAccount(Bytes{0xc0}).has_value());
}

/// Everything a transaction can observe about a few accounts.
struct View {
    // s1 and s2 are the current values of slots 1 and 2. c1 is the committed baseline of slot 1.
    // warm records whether the address is in the access list, and warmSlot whether slot 1 is.
    struct Acct {
        bool exists, destructed;
        uint256 balance;
        std::uint64_t nonce;
        Hash codeHash;
        uint256 s1, s2, c1;
        bool warm, warmSlot;
    };
    std::vector<Acct> accts;
    std::size_t logs;
    // Compares field by field, so any observable difference after a revert fails the equality.
    bool operator==(const View& o) const {
        if (logs != o.logs || accts.size() != o.accts.size())
            return false;
        for (std::size_t i = 0; i < accts.size(); ++i) {
            const Acct &a = accts[i], &b = o.accts[i];
            if (a.exists != b.exists || a.destructed != b.destructed || a.balance != b.balance ||
                a.nonce != b.nonce || a.codeHash != b.codeHash || a.s1 != b.s1 ||
                a.s2 != b.s2 || a.c1 != b.c1 || a.warm != b.warm || a.warmSlot != b.warmSlot)
                return false;
        }
        return true;
    }
};

// Reads addr(1) through addr(4), the same addresses the random operations target, plus the number
// of logs of the current transaction.
View capture(StateDB& st) {
    View v;
    for (std::uint8_t i = 1; i <= 4; ++i) {
        const Address a = addr(i);
        v.accts.push_back({st.exists(a), st.hasSelfDestructed(a), st.getBalance(a), st.getNonce(a),
                           st.getCodeHash(a), st.getState(a, 1), st.getState(a, 2),
                           st.getCommittedState(a, 1), st.addressInAccessList(a),
                           st.slotInAccessList(a, 1)});
    }
    v.logs = st.txLogs().size();
    return v;
}

TEST(StateDB, NestedSnapshotsRevertEverything) {
    // Random operations with snapshots taken at random points; every revert must bring back
    // exactly what was observable when its snapshot was taken.
    std::mt19937_64 rng(99);
    for (int round = 0; round < 30; ++round) {
        Fixture f;
        f.st->addBalance(addr(1), 50);
        f.st->setState(addr(1), 1, 9);
        f.st->setCode(addr(2), Bytes{1, 2, 3});
        f.st->setState(addr(2), 2, 4);
        f.commit();
        // A transaction context is set so addLog has a transaction to attach logs to.
        f.st->setTxContext(crypto::keccak256(Bytes{1}), 0);
        // Only addr(9) is warmed here, so any access-list entries for addr(1) to addr(4) come from
        // the random operations and must be undone by reverts.
        f.st->prepareAccessList(addr(9), nullptr, addr(9), {});

        std::vector<std::pair<int, View>> snaps;
        for (int step = 0; step < 60; ++step) {
            // Chooses among addr(1) to addr(4), matching what capture reads. val is 0, 1 or 2, so
            // zero-value calls, which count as touches, are frequent.
            const Address a = addr(static_cast<std::uint8_t>(1 + rng() % 4));
            const uint256 val = rng() % 3;
            // Cases 0 to 10 mutate state; case 11 takes a snapshot and case 12 reverts to a
            // randomly chosen earlier one.
            switch (rng() % 13) {
                case 0: f.st->addBalance(a, val); break;
                case 1: f.st->subBalance(a, val); break;
                case 2: f.st->setNonce(a, rng() % 5); break;
                case 3: f.st->setCode(a, Bytes{static_cast<std::uint8_t>(rng())}); break;
                case 4: f.st->setState(a, 1 + rng() % 2, val); break;
                case 5: f.st->createAccount(a); break;
                case 6: f.st->selfDestruct(a); break;
                case 7: f.st->touch(a); break;
                case 8: f.st->addAddressToAccessList(a); break;
                case 9: f.st->addSlotToAccessList(a, 1); break;
                case 10: {
                    const Hash topic = crypto::keccak256(Bytes{1});
                    f.st->addLog(a, std::span<const Hash>(&topic, 1), Bytes{1});
                    break;
                }
                case 11:
                    snaps.emplace_back(f.st->snapshot(), capture(*f.st));
                    break;
                case 12:
                    if (!snaps.empty()) {
                        const std::size_t k = rng() % snaps.size();
                        f.st->revertToSnapshot(snaps[k].first);
                        ASSERT_TRUE(capture(*f.st) == snaps[k].second)
                            << "round " << round << " step " << step;
                        // resize(k) drops snapshot k along with every later one. Each id is
                        // therefore reverted at most once, and never after a revert to an earlier
                        // snapshot.
                        snaps.resize(k);
                    }
                    break;
            }
        }
        // The snapshots still held are unwound newest first, and each must still restore its
        // captured view.
        while (!snaps.empty()) {
            f.st->revertToSnapshot(snaps.back().first);
            ASSERT_TRUE(capture(*f.st) == snaps.back().second) << "round " << round;
            snaps.pop_back();
        }
    }
}

TEST(StateDB, EmptyAccountDeletion) {
    struct Case {
        const char* name;
        // When true, the target is touched and committed without deletion, so it sits in the trie
        // with nothing in it.
        bool preExisting;  // the account is committed empty beforehand (pre-EIP-161 leftover)
        Address target;
        bool deleteEmpty;
        bool revertTouch;  // the touch happens inside a reverted snapshot
        // Whether the target must exist after finalise and commit, both in this object and when
        // read back from the new root.
        bool existsAfter;
    };
    const Case cases[] = {
        {"touch of a missing account", false, addr(1), true, false, false},
        {"touch of a missing account before EIP-161", false, addr(1), false, false, true},
        {"touch of an empty account", true, addr(1), true, false, false},
        {"reverted touch of an empty account", true, addr(1), true, true, true},
        {"reverted touch of the RIPEMD account still deletes it", true, kRipemd, true, true,
         false},
        {"reverted touch of a missing RIPEMD account", false, kRipemd, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.st->addBalance(addr(7), 1);  // keeps the state non-empty
        if (c.preExisting)
            f.st->touch(c.target);
        // Committing with deleteEmpty false keeps a touched empty target in the trie, which sets
        // up the pre-existing case.
        const Hash before = f.commit(false);
        EXPECT_EQ(f.st->exists(c.target), c.preExisting);

        const int snap = f.st->snapshot();
        // Adding zero changes no value but still counts as a touch, which is what triggers
        // empty-account deletion.
        f.st->addBalance(c.target, 0);  // a zero-value transfer
        if (c.revertTouch)
            f.st->revertToSnapshot(snap);
        f.st->finalise(c.deleteEmpty);
        EXPECT_EQ(f.st->exists(c.target), c.existsAfter);
        const Hash after = f.commit(c.deleteEmpty);
        // The root changes exactly when the target's existence changed. For example, an empty
        // pre-existing account that gets deleted gives a different root.
        EXPECT_EQ(after == before, c.existsAfter == c.preExisting);
        EXPECT_EQ(f.at(after)->exists(c.target), c.existsAfter);
    }
    // A funded account touched and emptied in the same transaction goes away too.
    Fixture f;
    f.st->addBalance(addr(1), 5);
    f.commit();
    f.st->subBalance(addr(1), 5);
    // addr(1) was the only account, so deleting it leaves the empty trie's root.
    EXPECT_EQ(f.commit(), kEmptyRoot);
}

TEST(StateDB, CreateOverExistingKeepsBalanceAndDropsStorage) {
    Fixture f;
    f.st->addBalance(addr(1), 100);
    f.st->setNonce(addr(1), 3);
    f.st->setState(addr(1), 1, 5);
    f.st->setState(addr(1), 2, 6);
    f.commit();

    // Written after the commit, this value is held only in this block.
    f.st->setState(addr(1), 2, 7);  // pending in the block, must not survive either
    f.st->finalise(true);
    // createAccount over a live account keeps its balance of 100. It resets the nonce to 0 and
    // discards every slot, both pending and committed, as the following checks show.
    f.st->createAccount(addr(1));
    EXPECT_EQ(f.st->getBalance(addr(1)), uint256(100));
    EXPECT_EQ(f.st->getNonce(addr(1)), 0u);
    EXPECT_EQ(f.st->getState(addr(1), 1), uint256(0));
    EXPECT_EQ(f.st->getState(addr(1), 2), uint256(0));
    EXPECT_EQ(f.st->getCommittedState(addr(1), 1), uint256(0));
    f.st->setNonce(addr(1), 1);
    f.st->setState(addr(1), 3, 8);
    const Hash root = f.commit();
    EXPECT_EQ(f.st->getState(addr(1), 1), uint256(0));

    // The same state built directly.
    Fixture g;
    g.st->addBalance(addr(1), 100);
    g.st->setNonce(addr(1), 1);
    g.st->setState(addr(1), 3, 8);
    // An identical root built from scratch shows that the old slots 1 and 2 left nothing in the
    // committed storage trie.
    EXPECT_EQ(g.commit(), root);
    EXPECT_EQ(f.at(root)->getState(addr(1), 1), uint256(0));
}

TEST(StateDB, SelfDestruct) {
    Fixture f;
    f.st->addBalance(addr(1), 100);
    f.st->setCode(addr(1), Bytes{0xff});
    f.st->setState(addr(1), 1, 5);
    f.st->addBalance(addr(2), 1);
    const Hash start = f.commit();

    // Destroyed: still visible until the end of the transaction, gone afterwards.
    f.st->selfDestruct(addr(1));
    EXPECT_TRUE(f.st->hasSelfDestructed(addr(1)));
    EXPECT_TRUE(f.st->exists(addr(1)));
    // The balance is zeroed as soon as selfDestruct runs, even though the account still exists
    // until finalise.
    EXPECT_EQ(f.st->getBalance(addr(1)), uint256(0));
    f.st->finalise(true);
    EXPECT_FALSE(f.st->exists(addr(1)));
    EXPECT_FALSE(f.st->hasSelfDestructed(addr(1)));
    EXPECT_EQ(f.st->getState(addr(1), 1), uint256(0));
    EXPECT_TRUE(f.st->getCode(addr(1))->empty());

    // Revived by a later transaction of the block: fresh, without the old storage.
    f.st->addBalance(addr(1), 2);
    EXPECT_EQ(f.st->getState(addr(1), 1), uint256(0));
    const Hash revived = f.commit();
    // The expected state has addr(1) with only the new balance of 2 and no code or storage, beside
    // the untouched addr(2).
    Fixture g;
    g.st->addBalance(addr(1), 2);
    g.st->addBalance(addr(2), 1);
    EXPECT_EQ(g.commit(), revived);

    // Destroyed and re-created within one transaction: only the new account remains.
    auto h = f.at(start);
    h->selfDestruct(addr(1));
    h->createAccount(addr(1));
    h->setState(addr(1), 2, 9);
    h->setNonce(addr(1), 1);
    EXPECT_EQ(h->getState(addr(1), 1), uint256(0));
    h->finalise(true);
    EXPECT_TRUE(h->exists(addr(1)));
    EXPECT_EQ(h->getState(addr(1), 2), uint256(9));
    EXPECT_EQ(h->getState(addr(1), 1), uint256(0));
    // The balance reads 0 because selfDestruct already zeroed it and createAccount keeps whatever
    // balance remains.
    EXPECT_EQ(h->getBalance(addr(1)), uint256(0));
}

// A StateDB carried over from block to block must end each block where one opened afresh at
// the last root does: the same reads, the same root. Random blocks over a few accounts and
// slots, with self-destructs, re-creations, emptied accounts and reverted transactions.
TEST(StateDB, CarriedOverBlocksMatchFreshOnes) {
    auto db = std::make_shared<Database>();
    auto carried = StateDB::open(db, kEmptyRoot).value();
    Hash root = kEmptyRoot;
    // kind picks the operation, a the account index (0 to 5), k the slot (0 to 4), and v a value
    // from 1 to 200.
    struct Op {
        std::uint8_t kind, a, k, v;
    };
    auto apply = [](StateDB& st, const Op& op) {
        const Address a = addr(op.a);
        switch (op.kind) {
            case 0: st.addBalance(a, op.v); break;
            case 1: st.setNonce(a, st.getNonce(a) + 1); break;
            case 2:
            case 3: st.setState(a, op.k, op.v % 3); break;  // a third of the writes delete
            // Only existing accounts are destroyed, so selfDestruct is never called on a missing
            // address.
            case 4: if (st.exists(a)) st.selfDestruct(a); break;
            case 5: st.createAccount(a); break;
            case 6: st.setCode(a, Bytes{op.v}); break;
            default: st.subBalance(a, st.getBalance(a)); break;  // empty: deleted unless more
        }
    };
    for (int block = 0; block < 60; ++block) {
        // Each block opens a new object at the last committed root; carried keeps its object
        // across all blocks.
        auto fresh = StateDB::open(db, root).value();
        // A default Hash serves as the transaction hash for every transaction, which lets the log
        // check after carryOver query it by that value.
        const Hash tx{};
        for (StateDB* st : {carried.get(), fresh.get()}) {
            // The generator is reseeded from the block number for each object, so carried and
            // fresh run the identical operation sequence.
            std::mt19937_64 blockRng(static_cast<std::uint64_t>(block));
            st->addBalance(addr(6), 1);  // every block changes something
            st->finalise(true);
            for (int t = 0; t < 4; ++t) {
                const bool reverted = blockRng() % 4 == 0;
                const int id = st->snapshot();
                st->setTxContext(tx, static_cast<std::uint32_t>(t));
                // One log per transaction, added before the operations, so every block leaves logs
                // for carryOver to clear.
                st->addLog(addr(1), {}, Bytes{1});
                for (int i = 0; i < 5; ++i) {
                    const auto r = blockRng();
                    apply(*st, Op{static_cast<std::uint8_t>(r % 8),
                                  static_cast<std::uint8_t>((r >> 8) % 6),
                                  static_cast<std::uint8_t>((r >> 16) % 5),
                                  static_cast<std::uint8_t>(1 + (r >> 24) % 200)});
                }
                if (reverted)
                    st->revertToSnapshot(id);
                st->finalise(true);
            }
        }
        // carryOver is expected to refuse while the block's changes are still uncommitted.
        EXPECT_FALSE(carried->carryOver(1 << 20)) << "changes not committed";
        const auto a = carried->commit(true), b = fresh->commit(true);
        ASSERT_TRUE(a && b);
        ASSERT_EQ(*a, *b) << "block " << block;
        root = *a;
        // Indices 0 to 6 cover every account the operations touch (0 to 5) and addr(6), which each
        // block funds.
        for (std::uint8_t n = 0; n < 7; ++n) {
            const Address x = addr(n);
            ASSERT_EQ(carried->exists(x), fresh->exists(x)) << "block " << block;
            ASSERT_EQ(carried->getBalance(x), fresh->getBalance(x));
            ASSERT_EQ(carried->getNonce(x), fresh->getNonce(x));
            ASSERT_EQ(carried->getCodeHash(x), fresh->getCodeHash(x));
            for (std::uint8_t k = 0; k < 5; ++k)
                ASSERT_EQ(carried->getState(x, k), fresh->getState(x, k));
        }
        // A bound of 1 is expected to be refused, while 1 << 20 on the next line is accepted.
        EXPECT_FALSE(carried->carryOver(1)) << "past the bound";
        ASSERT_TRUE(carried->carryOver(1 << 20));
        EXPECT_TRUE(carried->getLogs(tx, 1).empty()) << "the block's logs go";
    }
}

TEST(StateDB, BusiestStorageWrittenBesideCommitsTheSameState) {
    // A commit puts the slots of its busiest storage trie on the side thread and runs the
    // caller's work meanwhile; the root, the nodes stored and what reads back must not change.
    // The other side: the same blocks hashed through intermediate roots first (no side path).
    Fixture f;
    auto other = std::make_shared<Database>();
    auto g = StateDB::open(other, kEmptyRoot).value();
    const Address token = addr(9), second = addr(10);
    // Maps (account index, slot) to the value the slot should read after all three blocks. A value
    // of 0 means the slot was deleted.
    std::map<std::pair<std::uint8_t, std::uint32_t>, std::uint64_t> model;
    for (std::uint32_t block = 0; block < 3; ++block) {
        for (StateDB* st : {f.st.get(), g.get()}) {
            // One transaction writes a thousand slots; the ones after it a few each.
            st->setNonce(token, 1);  // not empty: touched empty accounts are deleted
            st->setNonce(second, 1);
            for (std::uint32_t k = 0; k < 1000; ++k)
                st->setState(token, k * 7 + block, 1 + k + block);
            st->finalise(true);
            for (std::uint32_t t = 0; t < 300; ++t) {
                // In block 2 every fourth slot is deleted. For example, t = 4 writes 0 to slot 52.
                st->setState(token, t * 13, block == 2 && t % 4 == 0 ? 0 : t + 5 * block);
                st->setState(second, t % 200, t);
                // Balances are spread over addr(0) to addr(39). addr(3) is credited at t = 3, 43,
                // and so on up to 283, which is 8 times per block.
                st->addBalance(addr(static_cast<std::uint8_t>(t % 40)), 1);
                st->finalise(true);
            }
        }
        // The model replays the writes in the same order as the states, so a slot hit by both
        // loops keeps the later value.
        for (std::uint32_t k = 0; k < 1000; ++k)
            model[{9, k * 7 + block}] = 1 + k + block;
        for (std::uint32_t t = 0; t < 300; ++t) {
            model[{9, t * 13}] = block == 2 && t % 4 == 0 ? 0 : t + 5 * block;
            model[{10, t % 200}] = t;
        }
        int alongside = 0;
        // The callback is the caller's work that runs alongside the side-thread storage write; it
        // must run exactly once per commit.
        const auto a = f.st->commit(true, [&] { ++alongside; });
        g->intermediateRoot(true);
        const auto b = g->commit(true);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a, *b) << "block " << block;
        EXPECT_EQ(alongside, 1);
    }
    auto back = f.at(f.st->committedRoot());
    for (const auto& [at, v] : model)
        ASSERT_EQ(back->getState(addr(at.first), at.second), v) << int(at.first) << " " << at.second;
    // 8 credits per block over 3 blocks gives 24.
    EXPECT_EQ(back->getBalance(addr(3)), 3 * 8);
}

TEST(StateDB, CommittedStateIsTheTransactionBaseline) {
    Fixture f;
    f.st->setNonce(addr(1), 1);
    f.st->setState(addr(1), 1, 10);
    f.commit();
    struct Step {
        uint256 write;
        bool endTx;
        uint256 wantCurrent, wantCommitted;
    };
    const Step steps[] = {
        {11, false, 11, 10},
        {12, false, 12, 10},
        {0, true, 12, 12},   // a new transaction starts from 12 (pending, not yet in the trie)
        {13, false, 13, 12},
        {0, true, 13, 13},
    };
    // Each step either ends a transaction or writes slot 1. Committed state moves to the current
    // value only at finalise, even though nothing reaches the trie until commit.
    for (const auto& s : steps) {
        if (s.endTx)
            f.st->finalise(true);
        else
            f.st->setState(addr(1), 1, s.write);
        EXPECT_EQ(f.st->getState(addr(1), 1), s.wantCurrent);
        EXPECT_EQ(f.st->getCommittedState(addr(1), 1), s.wantCommitted);
    }
    // A revert restores the value pending from earlier transactions of the block, not the trie's
    // original 10.
    const int snap = f.st->snapshot();
    f.st->setState(addr(1), 1, 0);
    EXPECT_EQ(f.st->getState(addr(1), 1), uint256(0));
    f.st->revertToSnapshot(snap);
    EXPECT_EQ(f.st->getState(addr(1), 1), uint256(13));
    f.commit();
    // After commit the baseline is the committed 13.
    EXPECT_EQ(f.st->getCommittedState(addr(1), 1), uint256(13));
}

TEST(StateDB, LogsAndAccessLists) {
    Fixture f;
    const Hash tx1 = crypto::keccak256(Bytes{1}), tx2 = crypto::keccak256(Bytes{2});
    const Hash topic = crypto::keccak256(Bytes{3});
    f.st->setTxContext(tx1, 0);
    f.st->addLog(addr(1), std::span<const Hash>(&topic, 1), Bytes{1});
    f.st->finalise(true);
    f.st->setTxContext(tx2, 1);
    const Address pre[] = {kRipemd};
    // The expected result is that addr(1), addr(2) and every listed address become warm. addr(3),
    // which is not passed, stays cold.
    f.st->prepareAccessList(addr(1), nullptr, addr(2), pre);
    EXPECT_TRUE(f.st->addressInAccessList(addr(1)));
    EXPECT_TRUE(f.st->addressInAccessList(addr(2)));
    EXPECT_TRUE(f.st->addressInAccessList(kRipemd));
    EXPECT_FALSE(f.st->addressInAccessList(addr(3)));
    f.st->addLog(addr(2), {}, Bytes{2});
    const int snap = f.st->snapshot();
    f.st->addLog(addr(3), {}, Bytes{3});
    // Returns true on first insertion and false on a duplicate. Adding a slot also warms its
    // address.
    EXPECT_TRUE(f.st->addSlotToAccessList(addr(4), 7));
    EXPECT_FALSE(f.st->addSlotToAccessList(addr(4), 7));
    EXPECT_TRUE(f.st->addressInAccessList(addr(4)));
    // The revert removes the slot and the address warmed after the snapshot, and drops the log of
    // addr(3).
    f.st->revertToSnapshot(snap);
    EXPECT_FALSE(f.st->slotInAccessList(addr(4), 7));
    EXPECT_FALSE(f.st->addressInAccessList(addr(4)));
    f.st->addLog(addr(5), {}, Bytes{5});
    ASSERT_EQ(f.st->txLogs().size(), 2u);

    auto logs1 = f.st->getLogs(tx1, 42);
    ASSERT_EQ(logs1.size(), 1u);
    // Log indexes run across the block. tx1's log is 0, and tx2's logs are 1 and, after the
    // reverted log gave up its index, 2. blockNumber comes from the getLogs argument.
    EXPECT_EQ(logs1[0].index, 0u);
    EXPECT_EQ(logs1[0].blockNumber, 42u);
    EXPECT_EQ(logs1[0].topics, std::vector<Hash>{topic});
    auto logs2 = f.st->getLogs(tx2, 42);
    ASSERT_EQ(logs2.size(), 2u);
    EXPECT_EQ(logs2[0].address, addr(2));
    EXPECT_EQ(logs2[1].address, addr(5));
    EXPECT_EQ(logs2[1].index, 2u);  // the reverted log gave its index back
    EXPECT_EQ(logs2[1].txIndex, 1u);
    EXPECT_EQ(logs2[1].txHash, tx2);
    EXPECT_TRUE(f.st->getLogs(crypto::keccak256(Bytes{9}), 1).empty());

    // The receipt's way: only once the transaction is final, and then moved out.
    EXPECT_TRUE(f.st->takeTxLogs(7).empty());
    f.st->finalise(true);
    const auto taken = f.st->takeTxLogs(7);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[1].address, addr(5));
    EXPECT_EQ(taken[1].blockNumber, 7u);
    // takeTxLogs moved the logs out, so tx2 no longer has any.
    EXPECT_TRUE(f.st->getLogs(tx2, 42).empty());
}

TEST(StateDB, Proofs) {
    Fixture f;
    f.st->addBalance(addr(1), 1);
    // Nonces give addr(2) to addr(59) non-empty accounts, so the account trie holds many entries.
    for (std::uint8_t i = 2; i < 60; ++i)
        f.st->setNonce(addr(i), i);
    for (std::uint64_t k = 0; k < 40; ++k)
        f.st->setState(addr(1), k, k + 1);
    const Hash root = f.commit();
    f.st->setState(addr(1), 1, 1000);  // uncommitted: proofs stay at the committed root
    f.st->intermediateRoot(true);

    auto check = [&](const Address& a, bool present) {
        auto proof = f.st->accountProof(a);
        // The outer result fails on a malformed proof. The inner optional is empty when the proof
        // shows the key is absent.
        auto v = trie::verifyProof(root, crypto::keccak256(a), proof);
        ASSERT_TRUE(v.has_value()) << v.error().message;
        ASSERT_EQ(v->has_value(), present);
        if (present) {
            // The proven account's nonce must match a read at the same committed root.
            EXPECT_EQ(decodeAccount(**v).value().nonce, f.at(root)->getNonce(a));
        }
    };
    check(addr(1), true);
    check(addr(30), true);
    check(addr(200), false);

    const Hash storageRoot = f.at(root)->getAccount(addr(1))->storageRoot;
    // Keys 40 and 1000 were never set, so their proofs must show absence. Key 1 must prove its
    // committed value 2, not the pending 1000.
    for (std::uint64_t k : {0u, 1u, 39u, 40u, 1000u}) {
        auto proof = f.st->storageProof(addr(1), k);
        auto v = trie::verifyProof(storageRoot, crypto::keccak256(uint256(k).toBytes32()), proof);
        ASSERT_TRUE(v.has_value()) << v.error().message;
        EXPECT_EQ(v->has_value(), k < 40);
        if (k < 40) {
            EXPECT_EQ(**v, rlp::encodeBytes(uint256(k + 1).toMinimalBigEndian()));
        }
    }
    // Both accounts lack storage, so their storage proofs come back empty.
    EXPECT_TRUE(f.st->storageProof(addr(2), 1).empty());    // no storage
    EXPECT_TRUE(f.st->storageProof(addr(200), 1).empty());  // no account
}

TEST(StateDB, ReadersOfOldRootsWhileCommitting) {
    Fixture f;
    for (std::uint8_t i = 0; i < 50; ++i)
        f.st->addBalance(addr(i), 1);
    const Hash first = f.commit();

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<bool> wrong{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            // Readers keep going until the writer is done and at least 20 reads have happened, so
            // reads overlap the commits.
            while (!done.load() || reads.load() < 20) {
                auto r = StateDB::open(f.db, first);
                if (!r) {
                    // Failing to open the old root means its nodes vanished while the reader
                    // needed them.
                    wrong = true;
                    return;
                }
                for (std::uint8_t i = 0; i < 50; ++i)
                    if ((*r)->getBalance(addr(i)) != uint256(1) || (*r)->getState(addr(i), 1) != 0)
                        wrong = true;
                ++reads;
            }
        });
    }
    std::vector<Hash> roots;
    for (int block = 0; block < 40; ++block) {
        for (std::uint8_t i = 0; i < 50; ++i) {
            f.st->addBalance(addr(i), 1);
            f.st->setState(addr(i), 1, static_cast<std::uint64_t>(block + 1));
        }
        roots.push_back(f.commit());
        f.st = f.at(roots.back());  // a new block opens a fresh state at the last root
    }
    done = true;
    for (auto& t : readers)
        t.join();
    EXPECT_FALSE(wrong.load());
    auto last = f.at(roots.back());
    EXPECT_EQ(last->getBalance(addr(3)), uint256(41));
    // The balance is 1 initially plus 40 blocks, giving 41. Slot 1 holds the last block's value,
    // 39 + 1 = 40.
    EXPECT_EQ(last->getState(addr(3), 1), uint256(40));
}

TEST(StateDB, MissingNodesSurfaceAsCommitError) {
    // A state whose storage trie nodes are absent from the store (a damaged database).
    Fixture f;
    f.st->setNonce(addr(1), 1);
    for (std::uint64_t k = 0; k < 20; ++k)
        f.st->setState(addr(1), k, 1);
    const Hash root = f.commit();
    const Hash storageRoot = f.st->getAccount(addr(1))->storageRoot;

    auto partial = std::make_shared<Database>();
    // Copies only the account-trie nodes on addr(1)'s path. The account decodes, but its storage
    // trie root node is absent from the copy.
    auto accountNodes = trie::Trie::open(&f.db->nodes(), root).value().prove(crypto::keccak256(addr(1))).value();
    for (const Bytes& n : accountNodes)
        partial->nodes().put(crypto::keccak256(n), n);
    auto st = StateDB::open(partial, root).value();
    EXPECT_EQ(st->getNonce(addr(1)), 1u);
    // A read through a missing node returns 0 and records the error on the state instead of
    // failing the call.
    EXPECT_EQ(st->getState(addr(1), 3), uint256(0));
    ASSERT_TRUE(st->error().has_value());
    st->setNonce(addr(1), 2);
    auto r = st->commit(true);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("missing"), std::string::npos) << r.error().message;
    // The storage root is not the empty root, so the storage nodes really were needed.
    EXPECT_NE(storageRoot, kEmptyRoot);
}

TEST(StateDB, FailedCommitLeavesNothingInTheStore) {
    // Two slots under one branch; the store lacks the second slot's leaf, which only the
    // deletion of the first one needs (the branch folds into its sibling): the commit fails
    // half-way, after the other tries were committed.
    const auto nibble = [](std::uint64_t k) {
        const auto key = uint256(k).toBytes32();
        return crypto::keccak256(BytesView{key.data(), key.size()})[0] >> 4;
    };
    std::uint64_t other = 2;
    // Finds a slot whose hashed key starts with a different nibble, so slots 1 and other hang from
    // separate children of one branch.
    while (nibble(other) == nibble(1))
        ++other;
    Fixture f;
    f.st->setNonce(addr(1), 1);
    f.st->setState(addr(1), 1, 1);
    f.st->setState(addr(1), other, 1);
    const Hash root = f.commit();

    auto damaged = std::make_shared<Database>();
    // The damaged store gets the account proof and slot 1's storage proof, but not other's leaf.
    for (const Bytes& n : f.st->accountProof(addr(1)))
        damaged->nodes().put(crypto::keccak256(n), n);
    for (const Bytes& n : f.st->storageProof(addr(1), 1))
        damaged->nodes().put(crypto::keccak256(n), n);
    const std::size_t before = damaged->nodes().size();

    auto st = StateDB::open(damaged, root).value();
    // Deleting slot 1 leaves the branch with one child, which must be folded and so needs the
    // missing leaf.
    st->setState(addr(1), 1, 0);
    // addr(2)'s new account and code give the commit something it would write before reaching the
    // failing storage trie.
    st->setNonce(addr(2), 1);
    st->setCode(addr(2), Bytes{0x60, 0x00, 0x60, 0x00, 0xf3});
    // No error shows up before commit, because nothing has needed the missing leaf yet.
    ASSERT_FALSE(st->error().has_value());
    auto r = st->commit(true);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("missing"), std::string::npos) << r.error().message;

    // Collects in batches of 64 until a batch frees fewer, which drains everything freeable now.
    while (damaged->nodes().collect(64) == 64) {
    }
    // A failed commit must leave the node count where it was and store no code.
    EXPECT_EQ(damaged->nodes().size(), before);
    EXPECT_EQ(damaged->codeCount(), 0u);
}

/// The executor's window in miniature: the last `n` committed roots held, older ones released,
/// doomed nodes collected in small steps.
struct Window {
    std::shared_ptr<Database> db;
    std::size_t n;
    std::deque<Hash> roots;

    // Retains the new root first, then releases the oldest roots until at most n are held.
    void keep(const Hash& root) {
        EXPECT_TRUE(db->nodes().retain(root));
        roots.push_back(root);
        while (roots.size() > n) {
            db->nodes().release(roots.front());
            roots.pop_front();
        }
    }
    void collect() {
        while (db->nodes().collect(64) == 64) {
        }
    }
    // Releases every held root and collects, which leaves only what something else still retains.
    void releaseAll() {
        for (const Hash& r : roots)
            db->nodes().release(r);
        roots.clear();
        collect();
    }
};

/// What a state should read back: accounts by index, and the storage of contracts.
struct Model {
    // Maps account index to balance and nonce. A missing entry means the account must not exist.
    std::map<std::uint8_t, std::pair<uint256, std::uint64_t>> accounts;  // balance, nonce
    // For contracts 0 to 7, maps slot to its non-zero value; a missing slot must read 0.
    std::map<std::uint8_t, std::map<std::uint64_t, std::uint64_t>> slots;
};

// One code shared by all contracts, so code storage is shared across accounts and must survive
// until the last user goes.
const Bytes kSharedCode{0x60, 0x01, 0x60, 0x00, 0x55};

// Checks accounts 0 to accounts - 1 for existence, balance and nonce. For each contract it also
// checks the shared code and slots 0 to 11.
void expectState(StateDB& st, const Model& m, std::uint8_t accounts) {
    for (std::uint8_t i = 0; i < accounts; ++i) {
        SCOPED_TRACE(int(i));
        auto it = m.accounts.find(i);
        ASSERT_EQ(st.exists(addr(i)), it != m.accounts.end());
        if (it == m.accounts.end())
            continue;
        EXPECT_EQ(st.getBalance(addr(i)), it->second.first);
        EXPECT_EQ(st.getNonce(addr(i)), it->second.second);
        const auto s = m.slots.find(i);
        if (s != m.slots.end()) {
            EXPECT_EQ(*st.getCode(addr(i)), kSharedCode);
            for (std::uint64_t k = 0; k < 12; ++k) {
                const auto v = s->second.find(k);
                EXPECT_EQ(st.getState(addr(i), k), uint256(v == s->second.end() ? 0 : v->second));
            }
        }
    }
    EXPECT_FALSE(st.error().has_value());
}

TEST(StateWindow, KeptRootsReadBackExactlyAndTheRestIsFreed) {
    constexpr std::uint8_t kAccounts = 32;  // 0..7 are contracts sharing one code
    Fixture f;
    Window w{f.db, 6, {}};
    std::mt19937 rng(7);
    Model model;
    std::map<Hash, Model> models;
    std::vector<Hash> history;
    Hash last = kEmptyRoot;
    for (int block = 0; block < 80; ++block) {
        auto st = f.at(last);
        for (int op = 0; op < 30; ++op) {
            const auto i = static_cast<std::uint8_t>(rng() % kAccounts);
            // Indices below 8 are contracts. Each is created on first use with nonce 1 so it is
            // not empty and survives finalise.
            if (i < 8) {
                auto& slots = model.slots[i];
                if (!model.accounts.contains(i)) {
                    st->setCode(addr(i), kSharedCode);
                    st->setNonce(addr(i), 1);
                    model.accounts[i] = {uint256{}, 1};
                }
                // One operation in ten destroys the contract, dropping its account and storage
                // from the model.
                if (rng() % 10 == 0) {
                    st->selfDestruct(addr(i));
                    model.accounts.erase(i);
                    model.slots.erase(i);
                } else {
                    const std::uint64_t k = rng() % 12;
                    // One write in five stores 0, which deletes the slot.
                    const std::uint64_t v = rng() % 5 == 0 ? 0 : rng() % 1000 + 1;
                    st->setState(addr(i), k, v);
                    if (v == 0)
                        slots.erase(k);
                    else
                        slots[k] = v;
                }
            } else {
                const std::uint64_t amount = rng() % 100 + 1;
                st->addBalance(addr(i), amount);
                auto& a = model.accounts[i];
                a.first += uint256(amount);
                if (rng() % 3 == 0)
                    st->setNonce(addr(i), ++a.second);
            }
            st->finalise(true);  // each operation is a transaction
        }
        last = st->commit(true).value();
        models[last] = model;
        history.push_back(last);
        w.keep(last);
        w.collect();
    }
    // Over 80 blocks with a window of 6, nodes of released roots must actually have been freed.
    ASSERT_GT(f.db->nodes().freed(), 0u);

    for (const Hash& root : w.roots) {
        auto st = f.at(root);
        expectState(*st, models.at(root), kAccounts);
    }
    // Roots that left the window are refused, not read in part.
    for (std::size_t b = 0; b + w.n < history.size(); b += 10) {
        if (std::find(w.roots.begin(), w.roots.end(), history[b]) != w.roots.end())
            continue;
        auto st = StateDB::open(f.db, history[b]);
        ASSERT_FALSE(st.has_value());
        EXPECT_NE(st.error().message.find("missing root node"), std::string::npos);
    }
    // Every count balances: with no root held, nothing is left.
    w.releaseAll();
    // Every retain was matched by a release, so no nodes, no bytes and no code are left.
    EXPECT_EQ(f.db->nodes().size(), 0u);
    EXPECT_EQ(f.db->nodes().byteSize(), 0u);
    EXPECT_EQ(f.db->codeCount(), 0u);
}

TEST(StateWindow, ReaderKeepsItsRootAcrossCollection) {
    Fixture f;
    // With a window of 1, first is released as soon as the next block's root is kept.
    Window w{f.db, 1, {}};
    for (std::uint8_t i = 0; i < 50; ++i) {
        f.st->addBalance(addr(i), 1);
        f.st->setState(addr(i), 1, 1);
    }
    const Hash first = f.commit();
    w.keep(first);
    // Drops the Fixture's own StateDB, leaving held as the state that keeps first.
    f.st.reset();

    // Each pass opens a fresh state at `first`, so every node is looked up in the store again
    // while blocks replace them all and the collector frees the replaced ones.
    auto held = f.at(first);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<bool> wrong{false};
    std::thread reader([&] {
        while (!done.load() || reads.load() < 5) {
            auto r = StateDB::open(f.db, first);
            if (!r) {
                wrong = true;
                return;
            }
            for (std::uint8_t i = 0; i < 50; ++i)
                if ((*r)->getBalance(addr(i)) != uint256(1) || (*r)->getState(addr(i), 1) != 1)
                    wrong = true;
            ++reads;
        }
    });
    Hash last = first;
    for (int block = 0; block < 40; ++block) {
        auto st = f.at(last);
        for (std::uint8_t i = 0; i < 50; ++i) {
            st->addBalance(addr(i), 1);
            st->setState(addr(i), 1, static_cast<std::uint64_t>(block + 2));
        }
        last = st->commit(true).value();
        st.reset();
        w.keep(last);
        w.collect();
    }
    done = true;
    reader.join();
    EXPECT_FALSE(wrong.load());
    EXPECT_GT(f.db->nodes().freed(), 0u);
    // held still reads first's values even though the window released it and collection ran.
    EXPECT_EQ(held->getBalance(addr(7)), uint256(1));

    // Once the last reader lets go, the root goes too.
    held.reset();
    w.collect();
    // With held gone, collection frees first, and opening it fails.
    EXPECT_FALSE(StateDB::open(f.db, first).has_value());
    // Slot 1 holds the last block's value, 39 + 2 = 41.
    EXPECT_EQ(f.at(last)->getState(addr(7), 1), uint256(41));
}

TEST(StateWindow, SharedCodeOutlivesOneSelfDestruct) {
    Fixture f;
    Window w{f.db, 1, {}};
    const Hash codeHash = crypto::keccak256(kSharedCode);
    f.st->setCode(addr(1), kSharedCode);
    f.st->setCode(addr(2), kSharedCode);
    f.st->setNonce(addr(1), 1);
    f.st->setNonce(addr(2), 1);
    f.st->addBalance(addr(3), 1);
    // addr(3) is funded so the state stays non-empty once both contracts are gone.
    w.keep(f.commit());

    f.st->selfDestruct(addr(1));
    w.keep(f.commit());
    w.collect();
    // addr(2) still uses the code, so destroying addr(1) must not free it.
    ASSERT_NE(f.db->code(codeHash), nullptr);
    auto st = f.at(w.roots.back());
    EXPECT_FALSE(st->exists(addr(1)));
    EXPECT_EQ(*st->getCode(addr(2)), kSharedCode);
    st.reset();

    f.st->selfDestruct(addr(2));
    w.keep(f.commit());
    w.collect();
    // With both users destroyed and the older roots released, the code is freed.
    EXPECT_EQ(f.db->code(codeHash), nullptr);
    EXPECT_EQ(f.db->codeCount(), 0u);
}

}  // namespace
}  // namespace orvex::state
