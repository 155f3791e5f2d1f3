// The application's block path in process, as CometBFT drives it: FinalizeBlock + Commit over
// blocks of ERC-20 transfers whose senders CheckTx has already recovered, and CheckTx itself for
// senders it has not seen and for transactions it has (the recheck after a block).
//
// Every figure is per CPU second: the machine is shared, so wall time says little.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orvex/app/app.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"
#include "orvex/core/signer.hpp"
#include "orvex/crypto/secp256k1.hpp"
#include "bench_chain.hpp"

namespace {

using namespace orvex;
using namespace orvex::bench;

constexpr int kSenders = 5000;

/// Genesis with every sender funded in native coin and in the token, the settings the
/// application reads, and each sender's first transfer signed.
struct Chain {
    std::filesystem::path dir;
    std::vector<Bytes> transfers;  // sender i's transfer at nonce 0

    Chain() {
        dir = std::filesystem::temp_directory_path() /
              ("orvex_finalize_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::vector<Address> senders;
        for (int i = 0; i < kSenders; ++i)
            senders.push_back(crypto::secretKeyToAddress(key(i)).value());
        const std::string genesis = (dir / "genesis.json").string();
        writeFile(genesis, londonGenesis(erc20Alloc(senders), "0x3b9aca00"));

        ::setenv("ORVEX_GENESIS", genesis.c_str(), 1);
        ::setenv("ORVEX_PBS_REQUIRED", "false", 1);
        ::setenv("ORVEX_QC_ENFORCE", "false", 1);
        ::setenv("ORVEX_RPC_INDEX", (dir / "rpc-index.json").c_str(), 1);
        ::setenv("ORVEX_DISPUTE_DEDUPE", (dir / "dispute-dedupe.json").c_str(), 1);
        ::unsetenv("ORVEX_DA_SERVICE_URL");

        for (int i = 0; i < kSenders; ++i)
            transfers.push_back(signedTransfer(i, true));
    }
    ~Chain() { std::filesystem::remove_all(dir); }

    /// A new application with its executor loaded from genesis.
    std::unique_ptr<app::OrvexApp> freshApp() const {
        auto a = app::OrvexApp::NewOrvexApp();
        if (a->executor() == nullptr)
            return nullptr;
        return a;
    }
};

const Chain& chain() {
    static const Chain c;
    return c;
}

/// Silences the application's log lines for the life of a benchmark.
struct Quiet {
    LogSink prev = setLogSink([](std::string_view) {});
    ~Quiet() { setLogSink(prev); }
};

void admit(app::OrvexApp& a, const std::vector<Bytes>& txs, abci::CheckTxType type) {
    for (const auto& raw : txs)
        benchmark::DoNotOptimize(a.CheckTx({raw, type}));
}

/// range(0) ERC-20 transfers from as many senders, admitted by CheckTx beforehand (untimed).
void BM_FinalizeCommit(benchmark::State& state) {
    Quiet quiet;
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<Bytes> txs(chain().transfers.begin(),
                                 chain().transfers.begin() + static_cast<std::ptrdiff_t>(n));
    bool checked = false;
    for (auto _ : state) {
        state.PauseTiming();
        auto a = chain().freshApp();
        if (!a) {
            state.SkipWithError("executor failed to load genesis");
            break;
        }
        admit(*a, txs, abci::CheckTxType::New);
        abci::FinalizeBlockRequest req;
        req.height = 1;
        req.time.seconds = 1'700'000'000;
        req.hash = Bytes(32, 0xab);
        req.txs = txs;
        state.ResumeTiming();

        auto resp = a->FinalizeBlock(req);
        a->Commit({});

        state.PauseTiming();
        if (!checked) {
            // Every transfer must have run the token code to the end.
            checked = true;
            bool allOk = resp && resp->txResults.size() == n;
            for (std::size_t i = 0; allOk && i < n; ++i)
                allOk = resp->txResults[i].code == 0 && resp->txResults[i].gasUsed > 21000;
            const auto rec = a->txByHash(core::Transaction::decode(txs.back())->hash());
            if (!allOk || !rec || !rec->Receipt || rec->Receipt->Status != 1) {
                state.SkipWithError("a transfer failed");
                break;
            }
        }
        a.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_FinalizeCommit)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

/// CheckTx over 1 000 transactions from senders it has never seen: decode, signature recovery,
/// the committed nonce read from state.
void BM_CheckTxNewSenders(benchmark::State& state) {
    Quiet quiet;
    const std::vector<Bytes> txs(chain().transfers.begin(), chain().transfers.begin() + 1000);
    for (auto _ : state) {
        state.PauseTiming();
        auto a = chain().freshApp();
        if (!a) {
            state.SkipWithError("executor failed to load genesis");
            break;
        }
        state.ResumeTiming();
        admit(*a, txs, abci::CheckTxType::New);
        state.PauseTiming();
        a.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(txs.size()));
}
BENCHMARK(BM_CheckTxNewSenders)->Unit(benchmark::kMillisecond)->MinTime(2.0);

/// The recheck after a block: the same 1 000 transactions again in a new epoch. Senders come
/// from the cache; each sender's nonce is read from state once more.
void BM_CheckTxCachedSenders(benchmark::State& state) {
    Quiet quiet;
    const std::vector<Bytes> txs(chain().transfers.begin(), chain().transfers.begin() + 1000);
    auto a = chain().freshApp();
    if (!a) {
        state.SkipWithError("executor failed to load genesis");
        return;
    }
    admit(*a, txs, abci::CheckTxType::New);
    for (auto _ : state) {
        state.PauseTiming();
        a->Commit({});
        state.ResumeTiming();
        admit(*a, txs, abci::CheckTxType::Recheck);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(txs.size()));
}
BENCHMARK(BM_CheckTxCachedSenders)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
