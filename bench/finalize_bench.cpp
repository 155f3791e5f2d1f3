// The application's block path in process, as CometBFT drives it: FinalizeBlock + Commit over
// blocks of ERC-20 transfers whose senders CheckTx has already recovered, and CheckTx itself for
// senders it has not seen and for transactions it has (the recheck after a block).
//
// The Rewards variant runs the same blocks with the fee split and the validator registry active
// (the test contracts of test/contracts in the genesis, shares deposited in the same block).
//
// Every figure is per CPU second of the benchmark's thread (the machine is shared, so wall time
// says little), but for the *Wall variants, which measure what two cores give.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "orvex/app/app.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"
#include "orvex/core/signer.hpp"
#include "orvex/crypto/keccak.hpp"
#include "orvex/crypto/secp256k1.hpp"
#include "bench_chain.hpp"

namespace {

using namespace orvex;
using namespace orvex::bench;

constexpr int kSenders = 5000;

const Address kSentinel = Address::fromRight(Bytes{0xf0, 0x01});
const Address kValidatorRewards = Address::fromRight(Bytes{0xf0, 0x02});
const Address kRegistry = Address::fromRight(Bytes{0xf0, 0x03});
const Address kOperator = Address::fromRight(Bytes{0x0b, 0x0b});
const Hash kConsensusKey = Hash::fromRight(Bytes(32, 0x77));

std::string slotHex(const uint256& v) {
    Hash h;
    v.toBigEndian(h.data());
    return "\"" + hexData(h.view()) + "\"";
}

/// Genesis accounts of the reward contracts and of a registry listing one validator
/// (kConsensusKey, operated by kOperator), from the test contracts' committed build.
std::string rewardsAlloc() {
    const std::string path = std::string(ORVEX_SOURCE_DIR) + "/test/contracts/contracts.json";
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return {};
    std::string text;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        text.append(buf, n);
    std::fclose(f);
    const auto doc = boost::json::parse(text);
    auto runtime = [&](const char* name) {
        return std::string(doc.at("contracts").at(name).at("runtime").as_string());
    };
    auto account = [](const Address& a, const std::string& code, const std::string& storage) {
        return ",\"" + hexData(a.view()) + R"(": {"balance": "0x0", "code": ")" + code +
               R"(", "storage": {)" + storage + "}}";
    };
    // Slot 0 owner, slot 1 the validator array (5 slots per element from keccak(1)), slot 2
    // the key positions.
    const uint256 base =
        uint256::fromBigEndian(crypto::keccak256(Hash::fromRight(Bytes{1}).view()).view());
    Bytes posKey = kConsensusKey.toBytes();
    posKey.resize(64, 0);
    posKey[63] = 2;
    const std::string registry =
        slotHex(uint256{0}) + ":" + slotHex(uint256::fromBigEndian(kOperator.view())) + "," +
        slotHex(uint256{1}) + ":" + slotHex(uint256{1}) + "," + slotHex(base) + ":" +
        slotHex(uint256::fromBigEndian(kOperator.view())) + "," + slotHex(base + uint256{1}) +
        ":" + slotHex(uint256::fromBigEndian(kConsensusKey.view())) + "," +
        slotHex(base + uint256{2}) + ":" + slotHex(uint256{10}) + "," +
        slotHex(uint256::fromBigEndian(crypto::keccak256(posKey).view())) + ":" +
        slotHex(uint256{1});
    return account(kSentinel, runtime("SentinelRewards"), "") +
           account(kValidatorRewards, runtime("ValidatorRewards"), "") +
           account(kRegistry, runtime("ValidatorRegistry"), registry);
}

/// Genesis with every sender funded in native coin and in the token, the settings the
/// application reads, and each sender's first transfer signed.
struct Chain {
    std::filesystem::path dir;
    std::vector<Bytes> transfers;  // sender i's transfer at nonce 0
    std::string genesis;
    std::string rewardsGenesis;  // the same with the reward contracts and the registry

    Chain() {
        dir = std::filesystem::temp_directory_path() /
              ("orvex_finalize_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::vector<Address> senders;
        for (int i = 0; i < kSenders; ++i)
            senders.push_back(crypto::secretKeyToAddress(key(i)).value());
        genesis = (dir / "genesis.json").string();
        writeFile(genesis, londonGenesis(erc20Alloc(senders), "0x3b9aca00"));
        if (const std::string contracts = rewardsAlloc(); !contracts.empty()) {
            rewardsGenesis = (dir / "rewards-genesis.json").string();
            writeFile(rewardsGenesis,
                      londonGenesis(erc20Alloc(senders) + contracts, "0x3b9aca00"));
        }

        ::setenv("ORVEX_PBS_REQUIRED", "false", 1);
        ::setenv("ORVEX_QC_ENFORCE", "false", 1);
        ::setenv("ORVEX_RPC_INDEX", (dir / "rpc-index.json").c_str(), 1);
        ::setenv("ORVEX_DISPUTE_DEDUPE", (dir / "dispute-dedupe.json").c_str(), 1);
        ::unsetenv("ORVEX_DA_SERVICE_URL");

        for (int i = 0; i < kSenders; ++i)
            transfers.push_back(signedTransfer(i, true));
    }
    ~Chain() { std::filesystem::remove_all(dir); }

    /// A new application with its executor loaded from genesis; `rewards`: with the fee split
    /// (shares paid in the block itself) and the registry.
    std::unique_ptr<app::OrvexApp> freshApp(bool rewards = false) const {
        ::setenv("ORVEX_GENESIS", (rewards ? rewardsGenesis : genesis).c_str(), 1);
        for (const auto& [name, a] : {std::pair{"ORVEX_SENTINEL_REWARDS", kSentinel},
                                      std::pair{"ORVEX_VALIDATOR_REWARDS", kValidatorRewards},
                                      std::pair{"ORVEX_VALIDATOR_REGISTRY", kRegistry}}) {
            if (rewards)
                ::setenv(name, hexData(a.view()).c_str(), 1);
            else
                ::unsetenv(name);
        }
        ::setenv("ORVEX_BASEFEE_DELAY_SEC", "0", 1);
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

/// Whether each of the block's `n` transfers ran the token code to the end.
bool allTransfersRan(const Result<abci::FinalizeBlockResponse>& resp, std::size_t n) {
    bool ok = resp && resp->txResults.size() == n;
    for (std::size_t i = 0; ok && i < n; ++i)
        ok = resp->txResults[i].code == 0 && resp->txResults[i].gasUsed > 21000;
    return ok;
}

/// range(0) ERC-20 transfers from as many senders, admitted by CheckTx beforehand (untimed)
/// unless `recover`: then FinalizeBlock recovers every sender itself.
void finalizeCommit(benchmark::State& state, bool rewards, bool recover = false) {
    Quiet quiet;
    if (rewards && chain().rewardsGenesis.empty()) {
        state.SkipWithError("test/contracts/contracts.json not found");
        return;
    }
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<Bytes> txs(chain().transfers.begin(),
                                 chain().transfers.begin() + static_cast<std::ptrdiff_t>(n));
    bool checked = false;
    for (auto _ : state) {
        state.PauseTiming();
        auto a = chain().freshApp(rewards);
        if (!a) {
            state.SkipWithError("executor failed to load genesis");
            break;
        }
        if (rewards && a->InitChain({})->validators.size() != 1) {
            state.SkipWithError("the registry lists no validator");
            break;
        }
        if (!recover)
            admit(*a, txs, abci::CheckTxType::New);
        abci::FinalizeBlockRequest req;
        req.height = 1;
        req.time.seconds = 1'700'000'000;
        req.hash = Bytes(32, 0xab);
        req.txs = txs;
        if (rewards)
            req.proposerAddress = app::tendermintAddressFromKey(kConsensusKey)->toBytes();
        state.ResumeTiming();

        auto resp = a->FinalizeBlock(req);
        a->Commit({});

        state.PauseTiming();
        if (!checked) {
            checked = true;
            const bool allOk = allTransfersRan(resp, n);
            const auto rec = a->txByHash(core::Transaction::decode(txs.back())->hash());
            if (!allOk || !rec || !rec->Receipt || rec->Receipt->Status != 1) {
                state.SkipWithError("a transfer failed");
                break;
            }
            // Both shares reached their contracts in the block itself.
            if (rewards && (a->RPC_GetBalance(kSentinel) == 0 ||
                            a->RPC_GetBalance(kValidatorRewards) == 0 ||
                            a->RPC_GetBlockByNumber(1)->Miner != kOperator)) {
                state.SkipWithError("the fee split did not run");
                break;
            }
        }
        a.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
void BM_FinalizeCommit(benchmark::State& state) {
    finalizeCommit(state, false);
}
BENCHMARK(BM_FinalizeCommit)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The block path shares independent work (decoding, sender recovery, the data-availability
// commitment, subtrie hashing) with a second thread, whose CPU time the figure above leaves out:
// what the block takes on two cores is the wall time. Loose on a shared machine; the thread
// figure above and instruction counts (valgrind --tool=callgrind) judge a change there.
void BM_FinalizeCommitWall(benchmark::State& state) {
    finalizeCommit(state, false);
}
BENCHMARK(BM_FinalizeCommitWall)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

/// The blocks after the first on one application, as a running node finalizes them: each
/// block's range(0) transfers come from senders new to the chain, while the token contract, the
/// coinbase and the upper levels of the tries were loaded by the blocks before. Every
/// kSenders / range(0) blocks a new application starts from genesis; its first block is untimed.
void finalizeChain(benchmark::State& state) {
    Quiet quiet;
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::size_t blocks = kSenders / n;
    std::unique_ptr<app::OrvexApp> a;
    std::size_t height = blocks + 1;
    // Admits block h's transfers (senders (h-1)*n onwards), then finalizes and commits it.
    auto block = [&](std::size_t h, bool timed) {
        const auto first = chain().transfers.begin() + static_cast<std::ptrdiff_t>((h - 1) * n);
        abci::FinalizeBlockRequest req;
        req.height = static_cast<std::int64_t>(h);
        req.time.seconds = 1'700'000'000 + static_cast<std::int64_t>(h);
        req.hash = Bytes(32, static_cast<std::uint8_t>(h));
        req.txs.assign(first, first + static_cast<std::ptrdiff_t>(n));
        admit(*a, req.txs, abci::CheckTxType::New);
        if (timed)
            state.ResumeTiming();
        auto resp = a->FinalizeBlock(req);
        a->Commit({});
        if (timed)
            state.PauseTiming();
        return allTransfersRan(resp, n);
    };
    for (auto _ : state) {
        state.PauseTiming();
        if (height > blocks) {
            a.reset();
            a = chain().freshApp();
            if (!a || !block(1, false)) {
                state.SkipWithError("executor failed to load genesis, or a transfer failed");
                break;
            }
            height = 2;
        }
        if (!block(height++, true)) {
            state.SkipWithError("a transfer failed");
            break;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
void BM_FinalizeCommitChain(benchmark::State& state) {
    finalizeChain(state);
}
BENCHMARK(BM_FinalizeCommitChain)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
void BM_FinalizeCommitChainWall(benchmark::State& state) {
    finalizeChain(state);
}
BENCHMARK(BM_FinalizeCommitChainWall)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

/// Senders unknown to CheckTx: FinalizeBlock recovers them, on both cores.
void BM_FinalizeCommitRecoverWall(benchmark::State& state) {
    finalizeCommit(state, false, true);
}
BENCHMARK(BM_FinalizeCommitRecoverWall)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

void BM_FinalizeCommitRewards(benchmark::State& state) {
    finalizeCommit(state, true);
}
BENCHMARK(BM_FinalizeCommitRewards)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
