// The application's hot paths that run without the executor: admission's partial nonce read and
// caches, proposal assembly over a full mempool, trace roots.

#include <benchmark/benchmark.h>

#include "orvex/app/checktx_cache.hpp"
#include "orvex/app/mempool_index.hpp"
#include "orvex/app/proposal.hpp"
#include "orvex/app/trace.hpp"
#include "orvex/core/signer.hpp"
#include "orvex/crypto/keccak.hpp"

namespace {

using namespace orvex;

// The devnet's block gas limit: the 1000 transfers below fit it whole.
constexpr std::uint64_t kBlockGas = 30'000'000;

// The signing key of benchmark sender n, built from n in the key's last four bytes, high byte
// first, with the lowest bit forced on.
Hash key(std::uint32_t n) {
    Hash k;
    k[28] = static_cast<std::uint8_t>(n >> 24);
    k[29] = static_cast<std::uint8_t>(n >> 16);
    k[30] = static_cast<std::uint8_t>(n >> 8);
    k[31] = static_cast<std::uint8_t>(n | 1);
    return k;
}

// Encodes a signed EIP-1559 transfer of 1 wei to the zero address on chain 1: 21000 gas, the plain
// transfer's whole cost, signed with the London signer.
Bytes transfer(std::uint32_t sender, std::uint64_t nonce) {
    core::TxData d;
    d.type = core::TxType::DynamicFee;
    d.chainId = uint256(1);
    d.nonce = nonce;
    d.gasTipCap = uint256(1);
    d.gasFeeCap = uint256(1'000'000'000);
    d.gas = 21000;
    d.to = Address{};
    d.value = uint256(1);
    return core::signTransaction(std::move(d), core::Signer::london(uint256(1)), key(sender))
        ->encode();
}

// 1000 transactions from 100 senders, ten nonces each, in reverse nonce order.
const std::vector<Bytes>& mempool() {
    // Built and signed once, on first call, then shared by every benchmark, so signing stays out
    // of all timings.
    static const std::vector<Bytes> txs = [] {
        std::vector<Bytes> out;
        // n runs 9 down to 0, so the list opens with nonce 9 of all 100 senders and ends with
        // their nonce 0.
        for (std::uint64_t n = 10; n-- > 0;)
            for (std::uint32_t s = 0; s < 100; ++s)
                out.push_back(transfer(s, n));
        return out;
    }();
    return txs;
}

void BM_FastTxNonce(benchmark::State& state) {
    // Nonce 123456 takes three bytes in the encoding, so the reader parses a multi-byte integer,
    // not a single-byte one.
    const Bytes raw = transfer(1, 123456);
    for (auto _ : state)
        benchmark::DoNotOptimize(app::fastTxNonce(raw));
}
BENCHMARK(BM_FastTxNonce);

void BM_FastTxNonceGas(benchmark::State& state) {
    const Bytes raw = transfer(1, 123456);
    for (auto _ : state)
        benchmark::DoNotOptimize(app::fastTxNonceGas(raw));
}
BENCHMARK(BM_FastTxNonceGas);

// The admission fast path: hash the bytes, sender hit, nonce read, nonce cache hit and bump.
void BM_CheckTxCachedPath(benchmark::State& state) {
    const Bytes raw = transfer(1, 5);
    std::atomic<std::int64_t> epoch{0};
    app::SenderCache senders(true, 50000);
    app::NonceCache nonces(true, epoch);
    Address from;
    from[0] = 1;
    // Seeded with the transaction's own hash, so every timed get hits and the dereferences below
    // have a value.
    senders.set(crypto::keccak256(raw), from);
    for (auto _ : state) {
        const Hash h = crypto::keccak256(raw);
        auto s = senders.get(h);
        auto n = app::fastTxNonce(raw);
        // Set and bump rewrite one sender's entry, so the cache stays at one entry however many
        // iterations run.
        nonces.set(*s, *n);
        nonces.bump(*s, *n);
        benchmark::DoNotOptimize(nonces.get(*s));
    }
}
BENCHMARK(BM_CheckTxCachedPath);

void BM_AssembleProposal1000(benchmark::State& state) {
    const auto& txs = mempool();
    const core::Signer signer = core::Signer::london(uint256(1));
    // Arg 0 builds the cache with false and skips priming; Arg 1 fills it with one untimed
    // assembly, so each timed run finds all 100 senders cached.
    const bool warm = state.range(0) != 0;
    app::SenderCache senders(warm, 50000);
    if (warm)
        app::assembleProposal(txs, 1 << 30, kBlockGas, signer, senders, nullptr, {});
    for (auto _ : state) {
        auto out = app::assembleProposal(txs, 1 << 30, kBlockGas, signer, senders, nullptr, {});
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(txs.size()));
}
BENCHMARK(BM_AssembleProposal1000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same with the mempool index admission keeps (every transaction in it), which assembly
// asks whether a fee bump replaced each one.
void BM_AssembleProposal1000Indexed(benchmark::State& state) {
    const auto& txs = mempool();
    const core::Signer signer = core::Signer::london(uint256(1));
    app::SenderCache senders(true, 50000);
    // Every transaction is offered before timing, so the 1000 indexed lookups run against a full
    // index.
    app::MempoolIndex index(5000, 64 << 20);
    for (const Bytes& raw : txs) {
        const auto tx = core::Transaction::decode(raw);
        app::WaitingTx w;
        w.hash = crypto::keccak256(raw);
        w.sender = *signer.sender(*tx);
        w.nonce = tx->nonce();
        w.feeCap = tx->gasFeeCap();
        w.tip = tx->gasTipCap();
        w.raw = raw;
        index.offer(std::move(w), 0);
    }
    // The same untimed warm-up as the warm case above, so the difference from it is the index
    // alone.
    app::assembleProposal(txs, 1 << 30, kBlockGas, signer, senders, nullptr, {});
    for (auto _ : state) {
        // Identical to the warm call but for the index as the last argument.
        auto out = app::assembleProposal(txs, 1 << 30, kBlockGas, signer, senders, nullptr, {},
                                         nullptr, &index);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(txs.size()));
}
BENCHMARK(BM_AssembleProposal1000Indexed)->Unit(benchmark::kMillisecond);

// The re-check's extra step: whether another transaction replaced this one, in a full index.
void BM_MempoolIndexSuperseded(benchmark::State& state) {
    app::MempoolIndex index(5000, 64 << 20);
    // 100 senders times 50 nonces: 5000 entries. Each hash carries its sender in byte 0 and its
    // nonce in byte 8.
    for (std::uint8_t s = 0; s < 100; ++s)
        for (std::uint64_t n = 0; n < 50; ++n) {
            app::WaitingTx w;
            w.sender[0] = s;
            w.nonce = n;
            w.hash[0] = s;
            w.hash[8] = static_cast<std::uint8_t>(n);
            index.offer(std::move(w), 0);
        }
    // Sender 42, nonce 7, with that entry's own hash: the query targets a transaction that is in
    // the index.
    Address sender;
    sender[0] = 42;
    Hash h;
    h[0] = 42;
    h[8] = 7;
    for (auto _ : state)
        benchmark::DoNotOptimize(index.superseded(h, sender, 7));
}
BENCHMARK(BM_MempoolIndexSuperseded);

void BM_TraceRoot(benchmark::State& state) {
    // The element count comes from the Arg. Byte 0 keeps only i's low eight bits, so with 1000 or
    // 10000 hashes the values repeat every 256.
    std::vector<Hash> hashes(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < hashes.size(); ++i)
        hashes[i][0] = static_cast<std::uint8_t>(i);
    for (auto _ : state)
        benchmark::DoNotOptimize(app::deriveTraceRoot(hashes));
}
// Two sizes, ten times apart, show how the root's cost grows with the number of hashes.
BENCHMARK(BM_TraceRoot)->Arg(1000)->Arg(10000);

}  // namespace
BENCHMARK_MAIN();
