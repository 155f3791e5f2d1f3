#include <benchmark/benchmark.h>

#include "orvex/crypto/keccak.hpp"

namespace {

void keccakOneShot(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    orvex::Bytes input(size);
    for (std::size_t i = 0; i < size; ++i)
        input[i] = static_cast<std::uint8_t>(i * 31 + 7);
    std::uint8_t out[32];
    for (auto _ : state) {
        orvex::crypto::keccak256(input.data(), input.size(), out);
        benchmark::DoNotOptimize(out);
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
        k.update(input);
        benchmark::DoNotOptimize(k.finalize());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
}
BENCHMARK(keccakIncremental)->Arg(32)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
