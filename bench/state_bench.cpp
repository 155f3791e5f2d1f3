// World-state costs per block: the commit of a block-sized change set, and the state side of
// ERC-20 style transfers (account and storage reads and writes, journal, finalise, commit).

#include <benchmark/benchmark.h>

#include <random>

#include "orvex/crypto/keccak.hpp"
#include "orvex/state/state_db.hpp"

namespace {

using namespace orvex;

Address accountAddress(std::uint64_t i) {
    std::uint8_t seed[8];
    for (int b = 0; b < 8; ++b)
        seed[b] = static_cast<std::uint8_t>(i >> (8 * b));
    return Address::fromRight(crypto::keccak256(BytesView{seed, 8}));
}

const Address kToken = accountAddress(~0ULL);

/// A committed state with `accounts` funded accounts and a token contract holding one storage
/// slot per account (its balance mapping).
struct World {
    std::shared_ptr<state::Database> db = std::make_shared<state::Database>();
    Hash root;
    std::vector<Address> accounts;
    std::vector<uint256> slots;

    explicit World(std::size_t n) {
        auto st = state::StateDB::open(db, state::kEmptyRoot).value();
        st->setCode(kToken, Bytes(2000, 0x5b));
        st->setNonce(kToken, 1);
        for (std::size_t i = 0; i < n; ++i) {
            accounts.push_back(accountAddress(i));
            st->addBalance(accounts.back(), uint256(1) << 64);
            slots.push_back(uint256::fromBigEndian(crypto::keccak256(accounts.back()).view()));
            st->setState(kToken, slots.back(), 1'000'000);
        }
        root = st->commit(true).value();
    }
};

World& world() {
    static World w(100'000);
    return w;
}

/// Opens a block at the last root, changes `changes` account balances and `changes` token
/// slots, and commits: the per-block cost of the world state.
void BM_CommitBlock(benchmark::State& state) {
    World& w = world();
    const auto changes = static_cast<std::size_t>(state.range(0));
    std::mt19937_64 rng(5);
    for (auto _ : state) {
        auto st = state::StateDB::open(w.db, w.root).value();
        for (std::size_t i = 0; i < changes; ++i) {
            st->addBalance(w.accounts[rng() % w.accounts.size()], 1);
            const uint256& slot = w.slots[rng() % w.slots.size()];
            st->setState(kToken, slot, st->getState(kToken, slot) + 1);
        }
        st->finalise(true);
        w.root = st->commit(true).value();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CommitBlock)->Arg(2000)->Unit(benchmark::kMillisecond);

/// The state operations of one ERC-20 transfer transaction (sender nonce and gas payment,
/// access list, two balance slots read and written, a log, fee refund, finalise), in blocks of
/// `range(0)` transfers committed at the end of each block.
void BM_Erc20TransferStateOps(benchmark::State& state) {
    World& w = world();
    const auto perBlock = static_cast<std::size_t>(state.range(0));
    std::mt19937_64 rng(6);
    const Address coinbase = accountAddress(1'000'000);
    const Hash topic = crypto::keccak256(Bytes{1});
    std::uint64_t txs = 0;
    for (auto _ : state) {
        auto st = state::StateDB::open(w.db, w.root).value();
        for (std::size_t t = 0; t < perBlock; ++t) {
            const std::size_t from = rng() % w.accounts.size(), to = rng() % w.accounts.size();
            const Address& sender = w.accounts[from];
            st->setTxContext(Hash::fromRight(uint256(txs).toBytes32()), static_cast<std::uint32_t>(t));
            st->setNonce(sender, st->getNonce(sender) + 1);
            st->subBalance(sender, 100'000);
            st->prepareAccessList(sender, &kToken, sender, {});
            const int snap = st->snapshot();
            benchmark::DoNotOptimize(st->getCode(kToken));
            st->addSlotToAccessList(kToken, w.slots[from]);
            st->addSlotToAccessList(kToken, w.slots[to]);
            const uint256 a = st->getState(kToken, w.slots[from]);
            const uint256 b = st->getState(kToken, w.slots[to]);
            benchmark::DoNotOptimize(st->getCommittedState(kToken, w.slots[from]));
            st->setState(kToken, w.slots[from], a - 1);
            st->setState(kToken, w.slots[to], b + 1);
            std::uint8_t data[32]{};
            st->addLog(kToken, std::span<const Hash>(&topic, 1), BytesView{data, 32});
            if (snap < 0)
                st->revertToSnapshot(snap);
            st->addBalance(sender, 50'000);
            st->addBalance(coinbase, 50'000);
            st->finalise(true);
            ++txs;
        }
        w.root = st->commit(true).value();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Erc20TransferStateOps)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

/// A reader opening the committed state and reading one account and one slot, as the query
/// side does for every state call.
void BM_ReaderPointLookup(benchmark::State& state) {
    World& w = world();
    std::mt19937_64 rng(7);
    for (auto _ : state) {
        auto st = state::StateDB::open(w.db, w.root).value();
        const std::size_t i = rng() % w.accounts.size();
        benchmark::DoNotOptimize(st->getBalance(w.accounts[i]));
        benchmark::DoNotOptimize(st->getState(kToken, w.slots[i]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReaderPointLookup);

}  // namespace

BENCHMARK_MAIN();
