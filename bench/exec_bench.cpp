// Whole blocks through the executor: BeginBlock, 1 000 transactions through ApplyTxDecoded,
// CommitBlock. Plain transfers and ERC-20 transfers, with the senders already recovered (cached
// in the transactions) and with recovery inside the block.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"
#include "orvex/core/signer.hpp"
#include "orvex/crypto/secp256k1.hpp"
#include "orvex/exec/embedded_exec.hpp"
#include "bench_chain.hpp"

namespace {

using namespace orvex;
using namespace orvex::bench;

constexpr int kTxsPerBlock = 1000;

/// Genesis with every sender funded in native coin and in the token.
struct Chain {
    std::string path;
    std::vector<Address> senders;

    Chain() {
        for (int i = 0; i < kTxsPerBlock; ++i)
            senders.push_back(crypto::secretKeyToAddress(key(i)).value());
        path = (std::filesystem::temp_directory_path() /
                ("orvex_exec_bench_" + std::to_string(::getpid()) + ".json"))
                   .string();
        writeFile(path, londonGenesis(erc20Alloc(senders), "0x5f5e100"));
    }
    ~Chain() { std::filesystem::remove(path); }

    std::unique_ptr<exec::EmbeddedExec> fresh() const {
        exec::ExecConfig c;
        c.GenesisPath = path;
        return exec::EmbeddedExec::NewEmbeddedExec(c).value();
    }
};

const Chain& chain() {
    static const Chain c;
    return c;
}

/// One block's transactions in binary form: each sender sends once.
std::vector<Bytes> blockTxs(bool erc20) {
    std::vector<Bytes> out;
    for (int i = 0; i < kTxsPerBlock; ++i)
        out.push_back(signedTransfer(i, erc20));
    return out;
}

const std::vector<Bytes>& encoded(bool erc20) {
    static const std::vector<Bytes> plain = blockTxs(false);
    static const std::vector<Bytes> token = blockTxs(true);
    return erc20 ? token : plain;
}

/// range(0): 1 = ERC-20 transfers; range(1): 1 = senders recovered inside the block. Rates are
/// per CPU second of the block's own work (the executor is single-threaded).
void execBlock(benchmark::State& state) {
    const bool erc20 = state.range(0) != 0;
    const bool recover = state.range(1) != 0;
    const auto prev = setLogSink([](std::string_view) {});
    const auto& raw = encoded(erc20);
    const core::Signer signer = core::Signer::london(uint256{kChainId});
    for (auto _ : state) {
        state.PauseTiming();
        auto ex = chain().fresh();
        std::vector<core::Transaction> txs;
        txs.reserve(raw.size());
        for (const auto& r : raw) {
            txs.push_back(core::Transaction::decode(r).value());
            if (!recover)
                (void)signer.sender(txs.back());  // cached in the transaction
        }
        state.ResumeTiming();

        if (!ex->BeginBlock(1, 1000)) {
            state.SkipWithError("BeginBlock failed");
            break;
        }
        for (const auto& tx : txs) {
            auto r = ex->ApplyTxDecoded(tx);
            if (!r || r->status != 1) {
                state.SkipWithError(r ? "transaction failed" : r.error().message.c_str());
                break;
            }
        }
        auto root = ex->CommitBlock();
        benchmark::DoNotOptimize(root);

        state.PauseTiming();
        ex.reset();
        txs.clear();
        state.ResumeTiming();
    }
    setLogSink(prev);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kTxsPerBlock);
}
BENCHMARK(execBlock)
    ->ArgNames({"erc20", "recover"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
