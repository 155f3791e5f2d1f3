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

namespace {

using namespace orvex;

constexpr int kTxsPerBlock = 1000;
constexpr std::uint64_t kChainId = 1337;

/// transfer(address to, uint256 amount) over balances kept at slot = holder address; emits
/// Transfer(from, to, amount) and returns true; reverts on a short balance.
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

/// Genesis with every sender funded in native coin and in the token.
struct Chain {
    std::string path;
    std::vector<Address> senders;

    Chain() {
        std::string alloc;
        for (int i = 0; i < kTxsPerBlock; ++i) {
            senders.push_back(crypto::secretKeyToAddress(key(i)).value());
            alloc += "\"" + hexData(senders.back().view()) +
                     R"(": {"balance": "0x56bc75e2d63100000"},)";
        }
        std::string storage;
        for (int i = 0; i < kTxsPerBlock; ++i)
            storage += std::string(i ? "," : "") + "\"" + word(senders[static_cast<std::size_t>(i)]) +
                       R"(": "0x3b9aca00")";
        alloc += "\"" + hexData(tokenAddr().view()) + R"(": {"balance": "0x0", "code": "0x)" +
                 kErc20Hex + R"(", "storage": {)" + storage + "}}";
        const std::string json =
            R"({"config": {"chainId": 1337, "homesteadBlock": 0, "eip150Block": 0,
            "eip155Block": 0, "eip158Block": 0, "byzantiumBlock": 0, "constantinopleBlock": 0,
            "petersburgBlock": 0, "istanbulBlock": 0, "berlinBlock": 0, "londonBlock": 0},
            "gasLimit": "0x5f5e100", "difficulty": "0x1",
            "coinbase": "0x00000000000000000000000000000000000000cb", "alloc": {)" +
            alloc + "}}";
        path = (std::filesystem::temp_directory_path() /
                ("orvex_exec_bench_" + std::to_string(::getpid()) + ".json"))
                   .string();
        std::FILE* f = std::fopen(path.c_str(), "w");
        std::fwrite(json.data(), 1, json.size(), f);
        std::fclose(f);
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
    const core::Signer signer = core::Signer::london(uint256{kChainId});
    for (int i = 0; i < kTxsPerBlock; ++i) {
        core::TxData d;
        d.type = core::TxType::DynamicFee;
        d.chainId = uint256{kChainId};
        d.gasTipCap = uint256{1'000'000'000};
        d.gasFeeCap = uint256{10'000'000'000};
        if (erc20) {
            d.gas = 100000;
            d.to = tokenAddr();
            d.data = fromHex("a9059cbb" + word(recipient(i)).substr(2) +
                             "0000000000000000000000000000000000000000000000000000000000000007")
                         .value();
        } else {
            d.gas = 21000;
            d.to = recipient(i);
            d.value = uint256{7};
        }
        out.push_back(core::signTransaction(d, signer, key(i)).value().encode());
    }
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
