// Memory of a chain whose state does not grow: blocks of plain transfers among a fixed set of
// accounts, straight through the executor. Prints the resident memory after block 10 000 (or
// the first tenth of the run when shorter), every 5 000 blocks and after the last block, with
// the node store's size and the block throughput since the previous line. Not a CI test: a full
// run takes many minutes.
//
//   orvex_state_growth [--blocks N] [--accounts N] [--txs N] [--roots-kept N]
//
// Senders are adopted rather than recovered, so the figures are the engine's block work
// (execution, state, commit) without signature recovery.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"
#include "orvex/core/signer.hpp"
#include "orvex/exec/embedded_exec.hpp"
#include "bench_chain.hpp"

namespace {

using namespace orvex;

struct Options {
    std::uint64_t blocks = 20'000;
    int accounts = 10'000;
    int txs = 100;
    std::uint64_t rootsKept = 128;
};

Address account(int i) {
    Address a;
    a[0] = 0xac;
    a[17] = static_cast<std::uint8_t>(i >> 16);
    a[18] = static_cast<std::uint8_t>(i >> 8);
    a[19] = static_cast<std::uint8_t>(i);
    return a;
}

/// Resident set size in bytes.
std::size_t residentBytes() {
    long pages = 0;
    long resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

double cpuSeconds(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double mib(std::size_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const long long v = std::atoll(argv[i + 1]);
        if (v < 1)
            return false;
        if (flag == "--blocks")
            o.blocks = static_cast<std::uint64_t>(v);
        else if (flag == "--accounts")
            o.accounts = static_cast<int>(v);
        else if (flag == "--txs")
            o.txs = static_cast<int>(v);
        else if (flag == "--roots-kept")
            o.rootsKept = static_cast<std::uint64_t>(v);
        else
            return false;
    }
    return argc % 2 == 1;
}

/// Rates per second of the block thread's CPU, of the whole process's CPU (any helper thread
/// included) and of wall time, since the previous report.
struct Meter {
    double thread = 0;
    double process = 0;
    double wall = 0;
    std::uint64_t blocks = 0;
};

void report(const char* what, std::uint64_t block, const exec::EmbeddedExec& ex, const Meter& m) {
    const exec::StateStoreStats store = ex.stateStoreStats();
    const auto b = static_cast<double>(m.blocks);
    std::printf("%s block %llu: rss %.1f MiB, node store %zu nodes / %.1f MiB; blocks per "
                "second of block-thread cpu %.0f, process cpu %.0f, wall %.0f\n",
                what, static_cast<unsigned long long>(block), mib(residentBytes()), store.nodes,
                mib(store.nodeBytes), b / m.thread, b / m.process, b / m.wall);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s [--blocks N] [--accounts N] [--txs N] [--roots-kept N]\n", argv[0]);
        return 2;
    }
    setLogSink([](std::string_view) {});

    std::string alloc;
    for (int i = 0; i < o.accounts; ++i)
        alloc += std::string(i == 0 ? "" : ",") + "\"" + hexData(account(i).view()) +
                 R"(": {"balance": "0x56bc75e2d63100000"})";
    const auto path = std::filesystem::temp_directory_path() /
                      ("orvex_state_growth_" + std::to_string(::getpid()) + ".json");
    bench::writeFile(path.string(), bench::londonGenesis(alloc, "0x1c9c380"));

    exec::ExecConfig cfg;
    cfg.GenesisPath = path.string();
    cfg.StateRootsKept = o.rootsKept;
    auto created = exec::EmbeddedExec::NewEmbeddedExec(cfg);
    std::filesystem::remove(path);
    if (!created) {
        std::fprintf(stderr, "executor: %s\n", created.error().message.c_str());
        return 1;
    }
    auto& ex = **created;
    const core::Signer signer = core::Signer::london(uint256{bench::kChainId});

    std::vector<std::uint64_t> nonces(static_cast<std::size_t>(o.accounts), 0);
    std::vector<core::Transaction> txs;
    const std::uint64_t early =
        std::min<std::uint64_t>(10'000, std::max<std::uint64_t>(o.blocks / 10, 1));
    std::uint64_t next = 0;  // transfers so far: picks the sender and the recipient
    Meter meter;
    std::printf("%llu blocks of %d transfers among %d accounts, %llu roots kept\n",
                static_cast<unsigned long long>(o.blocks), o.txs, o.accounts,
                static_cast<unsigned long long>(o.rootsKept));
    for (std::uint64_t b = 1; b <= o.blocks; ++b) {
        txs.clear();
        for (int j = 0; j < o.txs; ++j, ++next) {
            const auto from = static_cast<int>(next % static_cast<std::uint64_t>(o.accounts));
            const auto to =
                static_cast<int>((next * 7919 + 1) % static_cast<std::uint64_t>(o.accounts));
            core::TxData d;
            d.type = core::TxType::DynamicFee;
            d.chainId = uint256{bench::kChainId};
            d.nonce = nonces[static_cast<std::size_t>(from)]++;
            d.gasTipCap = uint256{1};
            d.gasFeeCap = uint256{10'000'000'000};
            d.gas = 21000;
            d.to = account(to);
            d.value = uint256{1 + b % 1000};
            d.r = uint256{1};
            d.s = uint256{1};
            txs.emplace_back(std::move(d));
            if (!signer.adoptSender(txs.back(), account(from))) {
                std::fprintf(stderr, "sender not adopted\n");
                return 1;
            }
        }
        const double t0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const double p0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const auto w0 = std::chrono::steady_clock::now();
        if (auto st = ex.BeginBlock(b, 1'700'000'000 + b); !st) {
            std::fprintf(stderr, "block %llu: %s\n", static_cast<unsigned long long>(b),
                         st.error().message.c_str());
            return 1;
        }
        for (const auto& tx : txs) {
            auto r = ex.ApplyTxDecoded(tx);
            if (!r || r->status != 1) {
                std::fprintf(stderr, "block %llu: transfer failed: %s\n",
                             static_cast<unsigned long long>(b),
                             r ? "status 0" : r.error().message.c_str());
                return 1;
            }
        }
        if (auto root = ex.CommitBlock(); !root) {
            std::fprintf(stderr, "block %llu: %s\n", static_cast<unsigned long long>(b),
                         root.error().message.c_str());
            return 1;
        }
        meter.thread += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
        meter.process += cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - p0;
        meter.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        ++meter.blocks;
        if (b == early || b == o.blocks || b % 5000 == 0) {
            report(b == early ? "early" : (b == o.blocks ? "last" : "at"), b, ex, meter);
            meter = {};
        }
    }
    return 0;
}
