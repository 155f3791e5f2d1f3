// Trie hot paths: building and hashing an account-sized trie, committing it, and reading it
// back lazily from the node database.

#include <benchmark/benchmark.h>

#include <map>
#include <random>

#include "orvex/crypto/keccak.hpp"
#include "orvex/trie/trie.hpp"

namespace {

using namespace orvex;

// Holds the keys and values at matching indexes: each benchmark puts values[i] under keys[i].
struct Fixture {
    std::vector<Hash> keys;
    std::vector<Bytes> values;
};

/// `n` hashed keys with account-like values (~70 bytes: nonce, balance, two hashes).
const Fixture& accounts(std::size_t n) {
    // One fixture per size, built on first request and then shared by every benchmark in the
    // process, so building it is never timed.
    static std::map<std::size_t, Fixture> cache;
    auto& f = cache[n];
    // An empty key list marks a fixture that `cache[n]` has only just default-inserted; a request
    // for size 0 finds it empty each time and builds nothing.
    if (f.keys.empty()) {
        // The fixed seed makes each run draw the same sequence, and each entry takes the same
        // draws, so a smaller fixture equals the start of a larger one.
        std::mt19937_64 rng(42);
        for (std::size_t i = 0; i < n; ++i) {
            std::uint64_t seed = rng();
            // The key is the Keccak-256 of the seed's 8 raw bytes, which spreads the keys over the
            // whole 32-byte key space as hashed account keys are.
            f.keys.push_back(crypto::keccak256(
                BytesView{reinterpret_cast<const std::uint8_t*>(&seed), sizeof seed}));
            Bytes v(70);
            for (auto& b : v)
                b = static_cast<std::uint8_t>(rng());
            // These two bytes are an RLP long-list header announcing a 68-byte payload, so the
            // value is 2 + 68 = 70 bytes of well-formed list framing around random content.
            v[0] = 0xf8;
            v[1] = 68;
            f.values.push_back(std::move(v));
        }
    }
    return f;
}

// Each iteration builds a fresh trie with no node database and hashes its root, so the time covers
// insertion plus hashing only.
void BM_InsertAndRoot(benchmark::State& state) {
    const auto& f = accounts(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        trie::Trie t;
        for (std::size_t i = 0; i < f.keys.size(); ++i)
            (void)t.put(f.keys[i], f.values[i]);
        benchmark::DoNotOptimize(t.rootHash());
    }
    // Counts one item per inserted key, giving keys per second across iterations.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InsertAndRoot)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Like BM_InsertAndRoot but also commits into a batch and writes it to a node database created per
// iteration, so each store starts empty.
void BM_InsertRootCommit(benchmark::State& state) {
    const auto& f = accounts(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        trie::NodeDatabase db;
        trie::Trie t(&db);
        for (std::size_t i = 0; i < f.keys.size(); ++i)
            (void)t.put(f.keys[i], f.values[i]);
        trie::NodeBatch batch;
        benchmark::DoNotOptimize(t.commit(batch));
        db.putBatch(batch);
        // The input is the same every pass, so the batch size, and with it the node count, should
        // be the same each iteration.
        state.counters["nodes"] = static_cast<double>(batch.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InsertRootCommit)->Arg(100'000)->Unit(benchmark::kMillisecond);

/// A block's worth of updates on top of a large committed trie: only the touched paths are
/// loaded, re-hashed and written.
void BM_UpdateBlockOnLargeTrie(benchmark::State& state) {
    // The 100 000-key trie is built and committed once, outside the timed loop; only the per-block
    // updates are measured.
    const auto& f = accounts(100'000);
    trie::NodeDatabase db;
    Hash root;
    {
        trie::Trie t(&db);
        for (std::size_t i = 0; i < f.keys.size(); ++i)
            (void)t.put(f.keys[i], f.values[i]);
        trie::NodeBatch batch;
        root = t.commit(batch);
        db.putBatch(batch);
    }
    const auto changes = static_cast<std::size_t>(state.range(0));
    std::mt19937_64 rng(1);
    for (auto _ : state) {
        // Each iteration reopens the trie from the latest root, so it starts with nothing in
        // memory and loads only the nodes along the paths it touches.
        auto t = trie::Trie::open(&db, root).value();
        for (std::size_t i = 0; i < changes; ++i) {
            // A copy of some existing value with byte 10 changed; the key is drawn separately, so
            // 2000 draws may hit a key more than once and rewrite it.
            Bytes v = f.values[rng() % f.values.size()];
            v[10] = static_cast<std::uint8_t>(rng());
            (void)t.put(f.keys[rng() % f.keys.size()], v);
        }
        trie::NodeBatch batch;
        // The new root is carried into the next iteration, so the updates build on each other
        // rather than restarting from the first committed trie.
        root = t.commit(batch);
        db.putBatch(batch);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UpdateBlockOnLargeTrie)->Arg(2000)->Unit(benchmark::kMillisecond);

/// Point reads through a freshly opened trie (every node decoded from the store).
void BM_LazyGet(benchmark::State& state) {
    const auto& f = accounts(100'000);
    trie::NodeDatabase db;
    trie::Trie t(&db);
    for (std::size_t i = 0; i < f.keys.size(); ++i)
        (void)t.put(f.keys[i], f.values[i]);
    trie::NodeBatch batch;
    const Hash root = t.commit(batch);
    db.putBatch(batch);
    // The index walks the keys in order and wraps at the end, so successive reads hit different
    // paths.
    std::size_t i = 0;
    for (auto _ : state) {
        // A new reader each iteration keeps no nodes decoded by the previous one, so the time
        // includes opening plus a full path decode.
        auto reader = trie::Trie::open(&db, root).value();
        benchmark::DoNotOptimize(reader.find(f.keys[i++ % f.keys.size()]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LazyGet);

}  // namespace

BENCHMARK_MAIN();
