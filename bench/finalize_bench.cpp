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

namespace {

using namespace orvex;

constexpr int kSenders = 5000;
constexpr std::uint64_t kChainId = 1337;

/// transfer(address to, uint256 amount), hand-assembled. Balances live at slot = holder
/// address; emits Transfer(from, to, amount) and returns true; reverts on a short balance.
///   00 PUSH1 4 CALLDATALOAD            to
///   03 PUSH1 36 CALLDATALOAD           amount
///   06 CALLER SLOAD                    balance of the sender
///   08 DUP2 DUP2 LT PUSH1 0x4d JUMPI   short balance: revert
///   0d DUP2 SWAP1 SUB CALLER SSTORE    sender -= amount
///   12 DUP2 SLOAD DUP2 ADD DUP3 SSTORE to += amount
///   18 PUSH1 0 MSTORE CALLER PUSH32 Transfer-topic PUSH1 32 PUSH1 0 LOG3
///   42 PUSH1 1 PUSH1 0 MSTORE PUSH1 32 PUSH1 0 RETURN
///   4d JUMPDEST PUSH1 0 DUP1 REVERT
const char* kErc20Hex =
    "600435" "602435" "3354" "818110" "604d57" "819003" "3355" "8154" "8101" "8255"
    "600052" "33"
    "7fddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef"
    "60206000a3"
    "6001600052" "60206000f3"
    "5b600080fd";

Address tokenAddr() {
    Address a;
    a[0] = 0xe2;
    a[19] = 0x20;
    return a;
}

Hash key(int i) {
    Hash h;
    h[0] = 0x42;
    h[30] = static_cast<std::uint8_t>(i >> 8);
    h[31] = static_cast<std::uint8_t>(i);
    return h;
}

Address recipient(int i) {
    Address a;
    a[0] = 0xee;
    a[18] = static_cast<std::uint8_t>(i >> 8);
    a[19] = static_cast<std::uint8_t>(i);
    return a;
}

std::string word(const Address& a) {
    return "0x000000000000000000000000" + hexData(a.view()).substr(2);
}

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
        std::string alloc;
        std::string storage;
        for (int i = 0; i < kSenders; ++i) {
            senders.push_back(crypto::secretKeyToAddress(key(i)).value());
            alloc += "\"" + hexData(senders.back().view()) +
                     R"(": {"balance": "0x56bc75e2d63100000"},)";
            storage += std::string(i ? "," : "") + "\"" + word(senders.back()) +
                       R"(": "0x3b9aca00")";
        }
        alloc += "\"" + hexData(tokenAddr().view()) + R"(": {"balance": "0x0", "code": "0x)" +
                 kErc20Hex + R"(", "storage": {)" + storage + "}}";
        const std::string json =
            R"({"config": {"chainId": 1337, "homesteadBlock": 0, "eip150Block": 0,
            "eip155Block": 0, "eip158Block": 0, "byzantiumBlock": 0, "constantinopleBlock": 0,
            "petersburgBlock": 0, "istanbulBlock": 0, "berlinBlock": 0, "londonBlock": 0},
            "gasLimit": "0x3b9aca00", "difficulty": "0x1",
            "coinbase": "0x00000000000000000000000000000000000000cb", "alloc": {)" +
            alloc + "}}";
        const std::string genesis = (dir / "genesis.json").string();
        std::FILE* f = std::fopen(genesis.c_str(), "w");
        std::fwrite(json.data(), 1, json.size(), f);
        std::fclose(f);

        ::setenv("ORVEX_GENESIS", genesis.c_str(), 1);
        ::setenv("ORVEX_PBS_REQUIRED", "false", 1);
        ::setenv("ORVEX_QC_ENFORCE", "false", 1);
        ::setenv("ORVEX_RPC_INDEX", (dir / "rpc-index.json").c_str(), 1);
        ::setenv("ORVEX_DISPUTE_DEDUPE", (dir / "dispute-dedupe.json").c_str(), 1);
        ::unsetenv("ORVEX_DA_SERVICE_URL");

        const core::Signer signer = core::Signer::london(uint256{kChainId});
        for (int i = 0; i < kSenders; ++i) {
            core::TxData d;
            d.type = core::TxType::DynamicFee;
            d.chainId = uint256{kChainId};
            d.gasTipCap = uint256{1'000'000'000};
            d.gasFeeCap = uint256{10'000'000'000};
            d.gas = 100000;
            d.to = tokenAddr();
            d.data = fromHex("a9059cbb" + word(recipient(i)).substr(2) +
                             "0000000000000000000000000000000000000000000000000000000000000007")
                         .value();
            transfers.push_back(core::signTransaction(d, signer, key(i)).value().encode());
        }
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
