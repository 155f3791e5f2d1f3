#include "orvex/trie/trie.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "orvex/common/hex.hpp"
#include "orvex/common/side_worker.hpp"
#include "orvex/crypto/keccak.hpp"
#include "orvex/rlp/rlp.hpp"

namespace orvex::trie {
namespace {

namespace json = boost::json;

// Compares through string_view: GCC 12 warns falsely on vector<uint8_t>'s own operator<.
struct BytesLess {
    bool operator()(const Bytes& a, const Bytes& b) const { return asChars(a) < asChars(b); }
};
using Contents = std::map<Bytes, Bytes, BytesLess>;

json::value loadJson(const std::string& name) {
    std::ifstream in(std::string(ORVEX_ETHTESTS_DIR) + "/TrieTests/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str());
}

/// Test-file strings: "0x..." is hex, anything else is the text's own bytes; null is nothing.
std::optional<Bytes> decodeField(const json::value& v) {
    if (v.is_null())
        return std::nullopt;
    const std::string_view s = v.as_string();
    if (s.starts_with("0x")) {
        auto b = fromHex(s);
        EXPECT_TRUE(b.has_value()) << s;
        return b.value_or(Bytes{});
    }
    auto b = asBytes(s);
    return Bytes(b.begin(), b.end());
}

Hash hashOf(std::string_view hex) {
    return Hash::fromRight(fromHex(hex).value());
}

Bytes bytesOf(std::string_view s) {
    auto b = asBytes(s);
    return Bytes(b.begin(), b.end());
}

/// Applies the updates in order and checks the root, then checks the final contents through
/// a committed and reopened copy, with a proof per key.
void runCase(const std::string& name, const std::vector<std::pair<Bytes, std::optional<Bytes>>>& ops,
             const Hash& want, bool secure) {
    SCOPED_TRACE(name);
    NodeDatabase db;
    Trie t(&db);
    Contents expect;
    for (const auto& [k, v] : ops) {
        const Bytes key = secure ? crypto::keccak256(k).toBytes() : k;
        if (v && !v->empty()) {
            ASSERT_TRUE(t.put(key, *v).has_value());
            expect[key] = *v;
        } else {
            ASSERT_TRUE(t.remove(key).has_value());
            expect.erase(key);
        }
    }
    EXPECT_EQ(toHex(t.rootHash()), toHex(want));

    NodeBatch batch;
    EXPECT_EQ(t.commit(batch), want);
    db.putBatch(batch);
    auto reopened = Trie::open(&db, want);
    ASSERT_TRUE(reopened.has_value());
    for (const auto& [k, v] : expect) {
        auto got = reopened->get(k);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, std::optional<Bytes>(v));
        auto proof = reopened->prove(k);
        ASSERT_TRUE(proof.has_value());
        auto proven = verifyProof(want, k, *proof);
        ASSERT_TRUE(proven.has_value()) << proven.error().message;
        EXPECT_EQ(*proven, std::optional<Bytes>(v));
    }
    EXPECT_EQ(reopened->rootHash(), want);
}

TEST(TrieEthTests, OrderedUpdates) {
    int cases = 0;
    for (const char* file : {"trietest.json", "trietest_secureTrie.json"}) {
        const bool secure = std::string_view(file).find("secure") != std::string_view::npos;
        const json::value doc = loadJson(file);
        for (const auto& [name, test] : doc.as_object()) {
            std::vector<std::pair<Bytes, std::optional<Bytes>>> ops;
            for (const auto& op : test.at("in").as_array())
                ops.emplace_back(*decodeField(op.as_array()[0]), decodeField(op.as_array()[1]));
            runCase(std::string(file) + "/" + std::string(name), ops,
                    hashOf(test.at("root").as_string()), secure);
            ++cases;
        }
    }
    EXPECT_EQ(cases, 8);
}

TEST(TrieEthTests, AnyOrder) {
    int cases = 0;
    // trietestnextprev.json is not run: it tests ordered iteration, which this trie does not
    // offer (nothing in the engine walks a trie in key order).
    for (const char* file : {"trieanyorder.json", "trieanyorder_secureTrie.json",
                             "hex_encoded_securetrie_test.json"}) {
        const bool secure = std::string_view(file).find("secure") != std::string_view::npos;
        const json::value doc = loadJson(file);
        for (const auto& [name, test] : doc.as_object()) {
            std::vector<std::pair<Bytes, std::optional<Bytes>>> ops;
            for (const auto& [k, v] : test.at("in").as_object())
                ops.emplace_back(*decodeField(json::value(k)), decodeField(v));
            const Hash want = hashOf(test.at("root").as_string());
            runCase(std::string(file) + "/" + std::string(name), ops, want, secure);
            std::reverse(ops.begin(), ops.end());
            runCase(std::string(file) + "/" + std::string(name) + " reversed", ops, want, secure);
            ++cases;
        }
    }
    EXPECT_EQ(cases, 17);
}

TEST(Trie, EmptyTrie) {
    Trie t;
    EXPECT_EQ(t.rootHash(), kEmptyTrieRoot);
    EXPECT_EQ(toHex(kEmptyTrieRoot), toHex(crypto::keccak256(Bytes{0x80})));
    EXPECT_FALSE(t.get(bytesOf("a")).value().has_value());
    EXPECT_TRUE(t.prove(bytesOf("a")).value().empty());
    EXPECT_FALSE(verifyProof(kEmptyTrieRoot, bytesOf("a"), {}).value().has_value());
    EXPECT_TRUE(Trie::open(nullptr, Hash{}).has_value());
    EXPECT_TRUE(Trie::open(nullptr, kEmptyTrieRoot).has_value());
}

/// Random keys of mixed lengths with shared prefixes, so that every node shape and every
/// collapse rule comes up.
std::vector<Bytes> randomKeys(std::mt19937_64& rng, std::size_t n) {
    std::vector<Bytes> keys;
    std::set<Bytes, BytesLess> seen;
    while (keys.size() < n) {
        Bytes k(1 + rng() % 5);
        for (auto& b : k)
            b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : rng() % 3);
        if (seen.insert(k).second)
            keys.push_back(k);
    }
    return keys;
}

Bytes valueFor(std::mt19937_64& rng) {
    Bytes v(1 + rng() % 40);  // short and long values: embedded and hashed nodes
    for (auto& b : v)
        b = static_cast<std::uint8_t>(rng());
    return v;
}

TEST(Trie, DeletionMatchesFreshBuildAtEveryStep) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 20; ++round) {
        const auto keys = randomKeys(rng, 60);
        Contents live;
        NodeDatabase db;
        Trie t(&db);
        for (const auto& k : keys) {
            live[k] = valueFor(rng);
            ASSERT_TRUE(t.put(k, live[k]).has_value());
        }
        // Delete from a reopened trie so that collapses have to load siblings lazily.
        NodeBatch batch;
        const Hash committed = t.commit(batch);
        db.putBatch(batch);
        auto lazy = Trie::open(&db, committed).value();
        auto order = keys;
        std::shuffle(order.begin(), order.end(), rng);
        for (std::size_t i = 0; i < order.size(); ++i) {
            ASSERT_TRUE(lazy.remove(order[i]).has_value());
            live.erase(order[i]);
            if (i % 7 != 0 && i + 1 != order.size())
                continue;
            Trie fresh;
            for (const auto& [k, v] : live)
                ASSERT_TRUE(fresh.put(k, v).has_value());
            ASSERT_EQ(lazy.rootHash(), fresh.rootHash()) << "round " << round << " step " << i;
        }
        EXPECT_TRUE(lazy.empty());
        EXPECT_EQ(lazy.rootHash(), kEmptyTrieRoot);
    }
}

TEST(Trie, UpdatesAndNoOps) {
    Trie t;
    ASSERT_TRUE(t.put(bytesOf("dog"), bytesOf("puppy")).has_value());
    const Hash h1 = t.rootHash();
    ASSERT_TRUE(t.put(bytesOf("dog"), bytesOf("puppy")).has_value());  // same value
    ASSERT_TRUE(t.remove(bytesOf("cat")).has_value());                  // absent key
    ASSERT_TRUE(t.remove(bytesOf("do")).has_value());                   // prefix of a key
    EXPECT_EQ(t.rootHash(), h1);
    ASSERT_TRUE(t.put(bytesOf("dog"), bytesOf("hound")).has_value());
    EXPECT_NE(t.rootHash(), h1);
    EXPECT_EQ(t.get(bytesOf("dog")).value(), std::optional<Bytes>(bytesOf("hound")));
    ASSERT_TRUE(t.put(bytesOf("dog"), {}).has_value());  // empty value deletes
    EXPECT_TRUE(t.empty());
}

TEST(Trie, OldRootsStayReadableAfterLaterCommits) {
    NodeDatabase db;
    std::mt19937_64 rng(11);
    Trie t(&db);
    std::vector<std::pair<Hash, Contents>> history;
    Contents live;
    for (int block = 0; block < 8; ++block) {
        for (int i = 0; i < 50; ++i) {
            Bytes k = crypto::keccak256(Bytes{static_cast<std::uint8_t>(rng() % 200)}).toBytes();
            if (rng() % 4 == 0) {
                ASSERT_TRUE(t.remove(k).has_value());
                live.erase(k);
            } else {
                live[k] = valueFor(rng);
                ASSERT_TRUE(t.put(k, live[k]).has_value());
            }
        }
        NodeBatch batch;
        const std::size_t before = db.size();
        const Hash root = t.commit(batch);
        db.putBatch(batch);
        EXPECT_LE(db.size(), before + batch.size());
        NodeBatch again;
        EXPECT_EQ(t.commit(again), root);
        EXPECT_TRUE(again.empty()) << "a second commit must write nothing";
        history.emplace_back(root, live);
    }
    for (const auto& [root, contents] : history) {
        auto old = Trie::open(&db, root);
        ASSERT_TRUE(old.has_value());
        for (const auto& [k, v] : contents)
            EXPECT_EQ(old->get(k).value(), std::optional<Bytes>(v));
        EXPECT_EQ(old->rootHash(), root);
    }
}

TEST(NodeDatabase, ReleasedRootsFreeOnlyWhatNoHeldRootReaches) {
    NodeDatabase db;
    std::mt19937_64 rng(5);
    Trie t(&db);
    Contents contents;
    for (int i = 0; i < 300; ++i) {
        Bytes k = crypto::keccak256(Bytes{static_cast<std::uint8_t>(i), 1}).toBytes();
        contents[k] = valueFor(rng);
        ASSERT_TRUE(t.put(k, contents[k]).has_value());
    }
    const auto commit = [&] {
        NodeBatch batch;
        const Hash root = t.commit(batch);
        db.putBatch(batch);
        EXPECT_TRUE(db.retain(root));
        return root;
    };
    const Hash first = commit();
    const std::size_t firstNodes = db.size();
    // One more key: the second root shares every node off its path with the first.
    const Bytes extra = crypto::keccak256(Bytes{0xee}).toBytes();
    ASSERT_TRUE(t.put(extra, Bytes(40, 0x07)).has_value());
    const Hash second = commit();
    const std::size_t added = db.size() - firstNodes;
    ASSERT_GT(added, 0u);
    ASSERT_LT(added, 8u);

    // A node from outside naming children the store lacks is counted and freed like any other.
    Bytes branch;
    rlp::appendListHeader(branch, 17 * 33 - 16);
    for (int i = 0; i < 16; ++i) {
        branch.push_back(0xa0);
        branch.insert(branch.end(), 32, static_cast<std::uint8_t>(i));
    }
    branch.push_back(0x80);
    const Hash strangerHash = crypto::keccak256(branch);
    db.put(strangerHash, branch);
    ASSERT_TRUE(db.retain(strangerHash));
    db.release(strangerHash);

    db.release(first);
    while (db.collect(16) == 16) {
    }
    // What is left is exactly the second root's trie: the same contents built afresh.
    NodeDatabase fresh;
    Trie rebuilt(&fresh);
    for (const auto& [k, v] : contents)
        ASSERT_TRUE(rebuilt.put(k, v).has_value());
    ASSERT_TRUE(rebuilt.put(extra, Bytes(40, 0x07)).has_value());
    NodeBatch all;
    EXPECT_EQ(rebuilt.commit(all), second);
    fresh.putBatch(all);
    EXPECT_EQ(db.size(), fresh.size());
    EXPECT_FALSE(db.contains(first));
    EXPECT_FALSE(db.contains(strangerHash));
    EXPECT_FALSE(Trie::open(&db, first).has_value());
    auto kept = Trie::open(&db, second).value();
    for (const auto& [k, v] : contents)
        EXPECT_EQ(kept.get(k).value(), std::optional<Bytes>(v));
    EXPECT_EQ(kept.get(extra).value(), std::optional<Bytes>(Bytes(40, 0x07)));

    db.release(second);
    EXPECT_EQ(db.pending(), 1u);
    while (db.collect(16) == 16) {
    }
    EXPECT_EQ(db.size(), 0u);
    EXPECT_EQ(db.byteSize(), 0u);
    EXPECT_EQ(db.pending(), 0u);
}

TEST(Trie, ProofsOfPresenceAndAbsence) {
    NodeDatabase db;
    SecureTrie t(&db);
    std::mt19937_64 rng(3);
    for (std::uint8_t i = 0; i < 200; ++i)
        ASSERT_TRUE(t.put(Bytes{i}, valueFor(rng)).has_value());
    NodeBatch batch;
    const Hash root = t.commit(batch);
    db.putBatch(batch);
    auto reader = SecureTrie::open(&db, root).value();
    for (int i = 0; i < 256; ++i) {
        const Bytes key{static_cast<std::uint8_t>(i)};
        const Bytes hashed = crypto::keccak256(key).toBytes();
        auto proof = reader.prove(key);
        ASSERT_TRUE(proof.has_value());
        ASSERT_FALSE(proof->empty());
        auto got = verifyProof(root, hashed, *proof);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(*got, reader.get(key).value());
        EXPECT_EQ(got->has_value(), i < 200);
    }
    // Tampering, truncation and a wrong root are all caught.
    const Bytes key = crypto::keccak256(Bytes{5}).toBytes();
    auto proof = reader.prove(Bytes{5}).value();
    ASSERT_GE(proof.size(), 2u);
    auto truncated = proof;
    truncated.pop_back();
    EXPECT_FALSE(verifyProof(root, key, truncated).has_value());
    auto tampered = proof;
    tampered.back().back() ^= 1;
    auto r = verifyProof(root, key, tampered);
    EXPECT_TRUE(!r.has_value() || *r != reader.get(Bytes{5}).value());
    EXPECT_FALSE(verifyProof(crypto::keccak256(Bytes{1}), key, proof).has_value());
    std::vector<Bytes> garbage{Bytes{0xc3, 0x01, 0x02}};
    EXPECT_FALSE(verifyProof(crypto::keccak256(garbage[0]), key, garbage).has_value());
}

TEST(Trie, MissingAndMalformedNodesAreErrors) {
    NodeDatabase db;
    EXPECT_FALSE(Trie::open(&db, crypto::keccak256(Bytes{1})).has_value());
    // A root whose child is absent: reads that reach the child fail, others succeed.
    Trie t(&db);
    std::mt19937_64 rng(5);
    for (std::uint8_t i = 0; i < 32; ++i)
        ASSERT_TRUE(t.put(crypto::keccak256(Bytes{i}).toBytes(), valueFor(rng)).has_value());
    NodeBatch batch;
    const Hash root = t.commit(batch);
    NodeDatabase partial;
    for (const auto& e : batch.entries())
        if (e.hash == root)
            partial.put(e.hash, batch.encoded(e));
    auto lazy = Trie::open(&partial, root).value();
    EXPECT_FALSE(lazy.get(crypto::keccak256(Bytes{1}).toBytes()).has_value());
    // Undecodable node bytes under a known hash.
    const Bytes junk{0xc2, 0x80};  // a list of one item
    partial.put(crypto::keccak256(junk), junk);
    auto bad = Trie::open(&partial, crypto::keccak256(junk)).value();
    auto r = bad.get(bytesOf("x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("invalid node"), std::string::npos);
}

// A large commit hashes the top's subtrees on two threads; what it writes must not depend on
// that: the same root and the same nodes in the same order as on one thread (the side thread
// held by the caller, as a busy one is), for a fresh trie and for updates over a stored one.
TEST(Trie, CommitOnTwoThreadsWritesWhatOneThreadWrites) {
    auto fill = [](Trie& t, int from, int to) {
        for (int i = from; i < to; ++i) {
            const Hash k = crypto::keccak256(asBytes(std::to_string(i)));
            const Bytes value(static_cast<std::size_t>(1 + i % 40), static_cast<std::uint8_t>(i));
            ASSERT_TRUE(t.put(k.view(), value));
        }
    };
    auto sameBatch = [](const NodeBatch& a, const NodeBatch& b) {
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a.entries()[i].hash, b.entries()[i].hash) << i;
            EXPECT_TRUE(std::ranges::equal(a.encoded(a.entries()[i]), b.encoded(b.entries()[i])));
        }
    };
    NodeDatabase dbTwo, dbOne;
    Trie two(&dbTwo), one(&dbOne);
    for (const auto& [from, to] : {std::pair{0, 3000}, std::pair{2000, 2600}}) {
        fill(two, from, to);
        fill(one, from, to);
        const Hash expected = one.rootHash();
        NodeBatch batchTwo, batchOne;
        const Hash rootTwo = two.commit(batchTwo);
        Hash rootOne;
        runBeside([] {}, [&] { rootOne = one.commit(batchOne); });
        EXPECT_EQ(rootTwo, expected);
        EXPECT_EQ(rootOne, expected);
        sameBatch(batchTwo, batchOne);
        dbTwo.putBatch(batchTwo);
        dbOne.putBatch(batchOne);
    }
}

// A commit far larger than the hashing window: committed in several windows, each closing in
// the middle of a subtree, it must still give the root and store every node.
TEST(Trie, LargeCommitStoresEveryNode) {
    constexpr int kKeys = 20000;
    auto key = [](int i) { return crypto::keccak256(asBytes(std::to_string(i))); };
    auto value = [](int i) {
        return Bytes(static_cast<std::size_t>(1 + i % 40), static_cast<std::uint8_t>(i));
    };
    NodeDatabase db;
    Trie t(&db), plain;
    for (int i = 0; i < kKeys; ++i) {
        ASSERT_TRUE(t.put(key(i).view(), value(i)));
        ASSERT_TRUE(plain.put(key(i).view(), value(i)));
    }
    NodeBatch batch;
    const Hash root = t.commit(batch);
    EXPECT_EQ(root, plain.rootHash());
    db.putBatch(batch);
    auto reopened = Trie::open(&db, root);
    ASSERT_TRUE(reopened);
    for (int i = 0; i < kKeys; ++i) {
        const auto got = reopened->get(key(i).view());
        ASSERT_TRUE(got && *got) << i;
        EXPECT_EQ(**got, value(i)) << i;
    }
}

// A block's batch is stored on both threads: it must give the store that adding its nodes one
// by one gives, store a node it already holds once, hold its code once per batch, and free to
// nothing once released.
TEST(NodeDatabase, LargeBatchStoresWhatSingleAddsStore) {
    NodeDatabase both, single;
    int codeHolds = 0;
    both.setCodeRefs([&](const Hash&, int delta) { codeHolds -= delta; });
    Trie t(&both);
    for (int i = 0; i < 3000; ++i) {
        const Hash k = crypto::keccak256(asBytes(std::to_string(i)));
        ASSERT_TRUE(t.put(k.view(), Bytes(static_cast<std::size_t>(1 + i % 40), 7)));
    }
    NodeBatch batch;
    const Hash root = t.commit(batch);
    ASSERT_GT(batch.size(), 2000u);
    batch.holdCode(crypto::keccak256(asBytes("code")));
    both.putBatch(batch);
    for (const auto& e : batch.entries())
        single.put(e.hash, batch.encoded(e));
    EXPECT_EQ(both.size(), single.size());
    EXPECT_EQ(both.byteSize(), single.byteSize());
    for (const auto& e : batch.entries())
        ASSERT_TRUE(std::ranges::equal(*both.find(e.hash), batch.encoded(e)));

    both.putBatch(batch);  // every node stored already
    EXPECT_EQ(both.size(), single.size());
    EXPECT_EQ(both.byteSize(), single.byteSize());

    ASSERT_TRUE(both.retain(root));
    both.release(root);
    while (both.collect(256) == 256) {
    }
    EXPECT_EQ(both.size(), 0u);
    EXPECT_EQ(both.byteSize(), 0u);
    EXPECT_EQ(codeHolds, 2);  // each batch's hold dropped once
}

}  // namespace
}  // namespace orvex::trie
