/*
 * Measures Keccak-256 throughput in three ways. The first is a one-shot hash of one buffer from 32
 * bytes up to 64 KiB. The second feeds the incremental Keccak256 object one buffer and finalizes
 * it on every iteration. The third is a batch call over many equal-sized messages laid end to end
 * in one buffer. Each reports bytes per second as iterations times total input size, and the batch
 * also reports messages per second.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "orvex/crypto/keccak.hpp"

namespace {

void keccakOneShot(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    orvex::Bytes input(size);
    // Fills with a varying byte pattern truncated to 8 bits; for example i = 9 gives 286, stored
    // as 30.
    for (std::size_t i = 0; i < size; ++i)
        input[i] = static_cast<std::uint8_t>(i * 31 + 7);
    std::uint8_t out[32];
    for (auto _ : state) {
        orvex::crypto::keccak256(input.data(), input.size(), out);
        benchmark::DoNotOptimize(out);
        // ClobberMemory makes the compiler treat the writes into `out` as observable, so the hash
        // cannot be skipped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
}
BENCHMARK(keccakOneShot)->Arg(32)->Arg(64)->Arg(1024)->Arg(64 * 1024);

void keccakIncremental(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    orvex::Bytes input(size, 0xab);
    orvex::crypto::Keccak256 k;
    for (auto _ : state) {
        // The same object gets one update and one finalize per iteration, so each pass hashes
        // exactly `size` bytes.
        k.update(input);
        benchmark::DoNotOptimize(k.finalize());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
}
BENCHMARK(keccakIncremental)->Arg(32)->Arg(1024);

/// range(0) messages of range(1) bytes (trie nodes: 70-110 bytes for leaves, 532 for a full
/// branch), hashed as one batch; against keccakOneShot the gain of hashing them side by side.
void keccakBatch(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto size = static_cast<std::size_t>(state.range(1));
    orvex::Bytes input(count * size);
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<std::uint8_t>(i * 31 + 7);
    std::vector<orvex::Hash> out(count);
    std::vector<orvex::crypto::KeccakJob> jobs;
    for (std::size_t j = 0; j < count; ++j)
        jobs.push_back({input.data() + j * size, size, out[j].data()});
    for (auto _ : state) {
        orvex::crypto::keccak256Batch(jobs);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(count * size));
}
// Each pair is {message count, message size}.
BENCHMARK(keccakBatch)->Args({1, 100})->Args({8, 100})->Args({64, 100})->Args({64, 532});

}  // namespace

BENCHMARK_MAIN();
