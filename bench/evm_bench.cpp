// EVM execution speed over the public EVM benchmark programs (state-test format): for each case,
// the time and gas per second of running its transaction. The state is set up once per case;
// each iteration applies the transaction on a snapshot and reverts it. Each case runs twice:
// `cold` analyses the code on every call (a contract seen for the first time), `warm` reuses the
// analysis kept by code hash (a contract called again). Gas per second counts the gas the
// execution consumed, without the transaction's intrinsic gas, which is no work of the
// interpreter and would inflate short cases many times over. Each case's post-state is checked
// once before it is timed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "orvex/core/transaction.hpp"
#include "orvex/evm/state_host.hpp"
#include "statetest/state_test.hpp"

namespace fs = std::filesystem;
using namespace orvex;

namespace {

struct BenchCase {
    std::shared_ptr<statetest::StateTest> test;
    std::size_t index = 0;  // into test->cases
    bool cold = true;       // analyse the code on every call
};

void runCase(benchmark::State& bs, const BenchCase& bc) {
    const statetest::StateTest& test = *bc.test;
    const statetest::PostCase& pc = test.cases[bc.index];
    auto db = std::make_shared<state::Database>();
    auto preRoot = statetest::buildPreState(db, test);
    if (!preRoot) {
        bs.SkipWithError(preRoot.error().message.c_str());
        return;
    }
    evm::CodeCache cache;  // its own, so that the cold runs empty no other run's
    evm::VM vm(cache);

    // Correctness first: the case must reach its expected post-state.
    {
        auto outcome = statetest::runCase(vm, db, *preRoot, test, pc);
        const std::string why =
            outcome ? statetest::checkOutcome(pc, *outcome) : outcome.error().message;
        if (!why.empty()) {
            bs.SkipWithError(("post-state check: " + why).c_str());
            return;
        }
    }

    auto msg = statetest::makeMessage(test, pc);
    auto opened = state::StateDB::open(db, *preRoot);
    if (!msg || !opened) {
        bs.SkipWithError("cannot build the message or open the state");
        return;
    }
    state::StateDB& st = **opened;
    evm::StateHost host(st, vm, statetest::kRevision, core::blockTxContext(test.block),
                        statetest::testBlockHash);

    auto intrinsic = core::intrinsicGas(msg->data, msg->accessList, !msg->to.has_value(), {});
    if (!intrinsic) {
        bs.SkipWithError(intrinsic.error().message.c_str());
        return;
    }
    std::uint64_t gasPerRun = 0;
    for (auto _ : bs) {
        if (bc.cold)
            cache.clear();
        const int snap = st.snapshot();
        core::GasPool gp(test.block.gasLimit);
        auto res = core::applyMessage(host, test.block, *msg, gp);
        if (!res) {
            bs.SkipWithError(res.error().message.c_str());
            break;
        }
        // Gas the execution consumed, before the refund lowered what the sender pays.
        gasPerRun = res->usedGas + res->refundedGas - *intrinsic;
        benchmark::DoNotOptimize(res->returnData.data());
        st.revertToSnapshot(snap);
    }
    bs.counters["gas/s"] = benchmark::Counter(static_cast<double>(gasPerRun),
                                              benchmark::Counter::kIsIterationInvariantRate);
    bs.counters["gas"] = static_cast<double>(gasPerRun);
}

void registerAll() {
    const fs::path root = fs::path(ORVEX_SHARED_DIR) / "evm-benchmarks" / "benchmarks";
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() == ".json")
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        auto tests = statetest::loadFile(f);
        if (!tests) {
            // Its cases would otherwise vanish from the run without a word.
            std::cerr << f.string() << ": " << tests.error().message << "\n";
            continue;
        }
        const std::string group = f.parent_path().filename().string();
        for (auto& t : *tests) {
            auto shared = std::make_shared<statetest::StateTest>(std::move(t));
            for (std::size_t i = 0; i < shared->cases.size(); ++i) {
                const std::size_t d = shared->cases[i].data;
                const std::string label = d < shared->labels.size() && !shared->labels[d].empty()
                                              ? shared->labels[d]
                                              : std::to_string(d);
                const std::string name = group + "/" + shared->name + "/" + label;
                for (const bool cold : {true, false}) {
                    const std::string full = name + (cold ? "/cold" : "/warm");
                    benchmark::RegisterBenchmark(full.c_str(), [bc = BenchCase{shared, i, cold}](
                                                                   benchmark::State& bs) {
                        runCase(bs, bc);
                    })->Unit(benchmark::kMicrosecond);
                }
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
