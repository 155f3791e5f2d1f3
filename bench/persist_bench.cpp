// Index persistence: what the persistence task costs per block, in both modes, and the memory
// the index holds with receipts' logs in memory or in the key-value store only.
//
//   StoreApply/N/sync    one block of N transactions (two logs each) converted and written to
//                        the key-value store as one batch; items/s = blocks/s
//   Snapshot/B           the whole-index snapshot of B blocks of 1 000 such transactions, as file
//                        mode writes every ORVEX_RPC_SNAPSHOT_EVERY blocks
//   QueueOffer           one non-blocking offer to a full queue (what finalization pays when the
//                        task falls behind)
//   MemoryLogs/off|on    a real application finalizing blocks of 200 calls that each log 1 KiB
//                        (LOG4); counters
//                        rss_mib_start and rss_mib_end after 300 blocks (60 000 logs, 60 MiB of log data); run each mode in a process of its own

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "orvex/app/index_snapshot.hpp"
#include "orvex/app/index_store.hpp"
#include "orvex/app/persist_queue.hpp"
#include "orvex/common/log.hpp"
#include "orvex/app/app.hpp"
#include "orvex/common/hex.hpp"
#include "support/test_app.hpp"
#include "support/test_tx.hpp"

namespace {

using namespace orvex;
using namespace orvex::app;

// Returns a temp path that includes the process id, so concurrent runs do not share a directory.
// Any leftover from an earlier run is removed before returning.
std::filesystem::path scratch(const std::string& name) {
    auto p = std::filesystem::temp_directory_path() /
             ("orvex_persist_bench_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(p);
    return p;
}

// Builds a type-2 transaction whose hash bytes 0–3 are the low 16 bits of height and of i; for
// example height 258 and i 3 give 01 02 00 03. This keeps hashes distinct for heights and indexes
// below 65536. The receipt carries two logs, each with three topics equal to the transaction hash,
// and log indexes i*2 and i*2+1.
txRecord loggingTx(std::int64_t height, int i) {
    txRecord t;
    t.hash[0] = static_cast<std::uint8_t>(height >> 8);
    t.hash[1] = static_cast<std::uint8_t>(height);
    t.hash[2] = static_cast<std::uint8_t>(i >> 8);
    t.hash[3] = static_cast<std::uint8_t>(i);
    t.From[19] = 1;
    t.To = Address{};
    t.Nonce = static_cast<std::uint64_t>(i);
    t.Value = BigInt(1000);
    t.GasPrice = BigInt(1'000'000'000);
    t.Gas = 60'000;
    t.Input = Bytes(68, 0xa9);  // an ERC-20 transfer's size
    t.Type = 2;
    t.MaxFeePerGas = BigInt(2'000'000'000);
    t.MaxPriorityFeePerGas = BigInt(1);
    t.BlockHash = Bytes(32, 0x11);
    t.BlockNumber = static_cast<std::uint64_t>(height);
    t.Index = i;
    auto r = std::make_shared<liteReceipt>();
    r->Status = 1;
    r->GasUsed = 51'000;
    for (std::uint64_t k = 0; k < 2; ++k)
        r->Logs.push_back(liteLog{Address{}, {t.hash, t.hash, t.hash}, Bytes(32, 0x42),
                                  static_cast<std::uint64_t>(i) * 2 + k});
    t.Receipt = std::move(r);
    return t;
}

// Only the hashes of the generated transactions are kept; the block lists them in index order.
blockRecord blockOf(std::int64_t height, int txs) {
    blockRecord b;
    b.Height = height;
    b.BlockHash = b.EVMHash = b.StateRoot = b.TraceRoot = Bytes(32, 0x22);
    for (int i = 0; i < txs; ++i)
        b.TxHashes.push_back(loggingTx(height, i).hash);
    return b;
}

// range(0) is the transaction count and range(1) is the sync flag handed to newKVIndexStore.
// Transactions are built once, outside timing.
void StoreApply(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto dir = scratch("store");
    auto store = newKVIndexStore(dir.string(), state.range(1) != 0);
    if (!store) {
        state.SkipWithError(store.error().message.c_str());
        return;
    }
    std::vector<txRecord> txs;
    for (int i = 0; i < n; ++i)
        txs.push_back(loggingTx(0, i));
    std::int64_t height = 0;
    for (auto _ : state) {
        // Each iteration is a new block height. Hash bytes 4–5 take the height, so every block
        // writes new transaction keys instead of overwriting the previous block's.
        ++height;
        // The block starts with no hashes and receives the rewritten ones below, so it lists
        // exactly the transactions written with it.
        blockRecord b = blockOf(height, 0);
        indexStoreWrite w;
        for (auto& t : txs) {
            t.BlockNumber = static_cast<std::uint64_t>(height);
            t.hash[4] = static_cast<std::uint8_t>(height >> 8);
            t.hash[5] = static_cast<std::uint8_t>(height);
            b.TxHashes.push_back(t.hash);
            // Conversion runs inside the timed loop, so the figure covers converting and writing,
            // not writing alone.
            w.txs.push_back(persistTxFromRecordWithLogs(true, t));
        }
        w.blocks.push_back(persistBlockFromRecord(b));
        if (!(*store)->Apply(w))
            state.SkipWithError("apply failed");
    }
    state.SetItemsProcessed(state.iterations());
    // The store is released before its directory is deleted.
    store->reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(StoreApply)
    ->ArgNames({"txs", "sync"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({5000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Records are built outside timing. For example, 25 blocks give 25 000 transactions and 50 000
// logs. Each iteration converts all of them and moves the vectors into the snapshot writer.
void Snapshot(benchmark::State& state) {
    const int blocks = static_cast<int>(state.range(0));
    std::vector<blockRecord> bs;
    std::vector<txRecord> ts;
    for (int h = 1; h <= blocks; ++h) {
        bs.push_back(blockOf(h, 1000));
        for (int i = 0; i < 1000; ++i)
            ts.push_back(loggingTx(h, i));
    }
    const auto dir = scratch("snap");
    const std::string path = (dir / "index.json").string();
    for (auto _ : state) {
        std::vector<persistBlock> pb;
        for (const auto& b : bs)
            pb.push_back(persistBlockFromRecord(b));
        std::vector<persistTx> pt;
        for (const auto& t : ts)
            pt.push_back(persistTxFromRecordWithLogs(true, t));
        if (!writePersistIndexSnapshot(path, std::move(pb), std::move(pt)))
            state.SkipWithError("snapshot failed");
    }
    // Reports the size of the last snapshot written.
    state.counters["file_mib"] = static_cast<double>(std::filesystem::file_size(path)) / 1048576.0;
    std::filesystem::remove_all(dir);
}
BENCHMARK(Snapshot)->Arg(25)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void QueueOffer(benchmark::State& state) {
    // The queue is filled with 128 entries, matching its capacity argument, so each timed tryPush
    // meets a full queue.
    PersistQueue<int> q(128);
    for (int i = 0; i < 128; ++i) {
        int v = i;
        q.tryPush(v);
    }
    for (auto _ : state) {
        int v = 0;
        benchmark::DoNotOptimize(q.tryPush(v));
    }
}
BENCHMARK(QueueOffer);

// Reads the VmRSS line, given in kB. substr(6) drops the "VmRSS:" prefix, and stod skips the
// spaces and stops before " kB". Dividing by 1024 gives MiB. Returns 0 when the file or line is
// missing.
double rssMiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

/// A real application whose blocks are calls of a contract that logs LOG4 with 1 KiB of data.
class BigLogChain {
  public:
    // env_ is initialized in the member list, so it already exists when the body creates the
    // application.
    explicit BigLogChain(testing::Vars extra) : env_(withGenesis(std::move(extra))) {
        app = OrvexApp::NewOrvexApp();
    }
    // Finalizes and commits one block of `calls` dynamic-fee transactions from test key 1 to the
    // logger address. Nonces continue across blocks. Any finalize failure throws, which aborts the
    // benchmark.
    void block(int calls) {
        abci::FinalizeBlockRequest req;
        req.height = ++height_;
        for (int i = 0; i < calls; ++i) {
            core::TxData d;
            d.type = core::TxType::DynamicFee;
            d.chainId = uint256(1);
            d.nonce = nonce_++;
            d.gasTipCap = uint256(2);
            d.gasFeeCap = uint256(1'000'000'000);
            d.gas = 100000;
            d.to = logger();
            d.value = uint256(0);
            req.txs.push_back(core::signTransaction(std::move(d), core::Signer::london(uint256(1)),
                                                    testing::testKey(1))
                                  ->encode());
        }
        // The block hash is 32 copies of the height's low byte.
        req.hash = Bytes(32, static_cast<std::uint8_t>(height_));
        req.time.seconds = 1'700'000'000 + height_;
        if (!app->FinalizeBlock(req).has_value())
            throw std::runtime_error("finalize failed");
        app->Commit({});
    }
    std::unique_ptr<OrvexApp> app;

  private:
    static Address logger() {
        Address a;
        a[0] = 0xc0;
        a[19] = 3;
        return a;
    }
    // The genesis text is built once, because it is static. It funds test address 1 and installs
    // the code string at the logger address.
    static testing::Vars withGenesis(testing::Vars extra) {
        static const std::string genesis = testing::writeLondonGenesis(
            "persist-bench",
            "\"" + hexData(testing::testAddress(1)) +
                R"(": {"balance": "1000000000000000000000"}, ")" + hexData(logger()) +
                R"(": {"balance": "0", "code": "0x60046003600260016104006000a400"})");
        return testing::appVars(genesis, std::move(extra));
    }
    testing::ScopedEnv env_;
    std::int64_t height_ = 0;
    std::uint64_t nonce_ = 0;
};

void MemoryLogs(benchmark::State& state) {
    const bool inMemory = state.range(0) != 0;
    // Log output is discarded for the run, and the previous sink is restored at the end.
    LogSink prev = setLogSink([](std::string_view) {});
    const auto dir = scratch(inMemory ? "mem-on" : "mem-off");
    // Runs once, because of Iterations(1). The first block and a wait for persistence come before
    // the starting RSS reading, so the baseline includes startup. The 299 further blocks bring the
    // total to 300 blocks of 200 calls.
    for (auto _ : state) {
        // The index store lives under the scratch directory, and the argument selects whether logs
        // are also kept in memory.
        BigLogChain chain({{"ORVEX_RPC_INDEX_DB", (dir / "store").string()},
                           {"ORVEX_RPC_MEMORY_LOGS", inMemory ? "true" : "false"}});
        chain.block(200);
        chain.app->waitIndexPersistForTesting();
        const double start = rssMiB();
        for (int b = 1; b < 300; ++b)
            chain.block(200);
        chain.app->waitIndexPersistForTesting();
        state.counters["rss_mib_start"] = start;
        state.counters["rss_mib_end"] = rssMiB();
    }
    setLogSink(prev);
    std::filesystem::remove_all(dir);
}
// Argument 0 keeps logs only in the store; argument 1 also keeps them in memory.
BENCHMARK(MemoryLogs)->ArgName("memoryLogs")->Arg(0)->Arg(1)->Iterations(1)->Unit(
    benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
