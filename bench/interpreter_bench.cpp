// Micro benchmarks of the interpreter loop over a trivial in-memory host. Figures are gas per
// second of execution (the analysis is cached by code hash, as for deployed contracts).

#include <benchmark/benchmark.h>

#include <string>

#include "orvex/crypto/keccak.hpp"
#include "orvex/evm/interpreter.hpp"
#include "support/test_host.hpp"

namespace {

using namespace orvex;
using namespace orvex::evm;

/// Loop skeleton: counter on the stack, `body` must leave the stack as it found it.
/// PUSH3 n, JUMPDEST(4), body, PUSH1 1, SWAP1, SUB, DUP1, PUSH1 4, JUMPI, STOP
std::string loop(const std::string& body, unsigned n) {
    char count[8];
    std::snprintf(count, sizeof count, "%06x", n);
    return "62" + std::string(count) + "5b" + body + "600190038060045700";
}

void runLoop(benchmark::State& state, const std::string& hexCode, Bytes input = {}) {
    VM vm;
    test::TestHost host(vm);
    const Bytes code = test::hex(hexCode);
    const Hash codeHash = crypto::keccak256(code);
    Message msg;
    msg.gas = 1'000'000'000;
    msg.recipient = test::kSelf;
    msg.codeAddress = test::kSelf;
    msg.input = input;
    std::int64_t gasUsed = 0;
    for (auto _ : state) {
        const CallResult r = vm.execute(host, Revision::London, msg, code, &codeHash);
        if (r.status != StatusCode::Success) {
            state.SkipWithError("execution failed");
            break;
        }
        gasUsed += msg.gas - r.gasLeft;
        benchmark::DoNotOptimize(r.gasLeft);
    }
    state.counters["gas/s"] = benchmark::Counter(static_cast<double>(gasUsed),
                                                 benchmark::Counter::kIsRate);
}

void BM_ArithmeticLoop(benchmark::State& state) {
    // y = c*c + c, y mod 0xffff, xor with itself, dropped: the counter c stays.
    const std::string body = "8080800201" "61ffff9006" "8018" "50";
    runLoop(state, loop(body, 100000));
}
BENCHMARK(BM_ArithmeticLoop)->Unit(benchmark::kMillisecond);

void BM_KeccakLoop(benchmark::State& state) {
    // Hash 64 bytes of memory at 0 and store the digest back at 0.
    const std::string body = "60406000" "20" "600052";
    runLoop(state, loop(body, 20000));
}
BENCHMARK(BM_KeccakLoop)->Unit(benchmark::kMillisecond);

void BM_MemoryCopyLoop(benchmark::State& state) {
    // Copy 1 KiB of call data to memory, then 32 words of memory through MLOAD/MSTORE.
    std::string body = "61040060006000" "37";
    for (int i = 0; i < 32; ++i) {
        char off[8];
        std::snprintf(off, sizeof off, "%04x", i * 32);
        body += "61" + std::string(off) + "51";  // MLOAD word i
        std::snprintf(off, sizeof off, "%04x", 0x400 + i * 32);
        body += "61" + std::string(off) + "52";  // MSTORE after the copy
    }
    runLoop(state, loop(body, 10000), Bytes(1024, 0x5a));
}
BENCHMARK(BM_MemoryCopyLoop)->Unit(benchmark::kMillisecond);

void BM_CallLoop(benchmark::State& state) {
    // CALL an account whose code returns one word: frame setup and teardown.
    VM vm;
    test::TestHost host(vm);
    host.setCode(test::addr(0xbb), test::hex("602a60005260206000f3"));
    host.warmAccounts.insert(test::addr(0xbb));
    const std::string body = "6020600060006000600060bb61fffff1" "50";
    const Bytes code = test::hex(loop(body, 5000));
    const Hash codeHash = crypto::keccak256(code);
    Message msg;
    msg.gas = 1'000'000'000;
    msg.recipient = test::kSelf;
    std::int64_t calls = 0;
    for (auto _ : state) {
        const CallResult r = vm.execute(host, Revision::London, msg, code, &codeHash);
        benchmark::DoNotOptimize(r.gasLeft);
        host.calls.clear();
        calls += 5000;
    }
    state.counters["calls/s"] = benchmark::Counter(static_cast<double>(calls),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CallLoop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
