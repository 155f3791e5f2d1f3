/*
 * Times transaction work for a few transaction types: a fixed sample is built per type, signed
 * once with a constant key by the London signer for chain 7000, and then decoding, encoding, the
 * signing hash, decode plus sender recovery, and a repeated sender lookup are each timed in a
 * loop. The numeric benchmark arguments are cast directly to TxType.
 */
#include <benchmark/benchmark.h>

#include "orvex/common/hex.hpp"
#include "orvex/core/signer.hpp"
#include "orvex/core/transaction.hpp"

namespace {

using namespace orvex;
using namespace orvex::core;

// A constant private key, so each run signs identical bytes and the encoded sizes do not change.
const Hash kKey = hexToHash("45a915e4d060149eb4365960e6a7a45f334393093061116b197e3240065ff2d8");

TxData sample(TxType type, std::size_t dataSize) {
    TxData d;
    d.type = type;
    // Legacy samples carry chain id 0; every other type uses 7000, the id the signer below is
    // built with.
    d.chainId = type == TxType::Legacy ? 0 : 7000;
    d.nonce = 42;
    d.gasTipCap = 1000000000;
    // A legacy transaction has a single gas price, so the fee cap is set equal to the tip cap.
    d.gasFeeCap = type == TxType::Legacy ? d.gasTipCap : uint256{30000000000ULL};
    d.gas = 100000;
    d.to = hexToAddress("0x1000000000000000000000000000000000000001");
    d.value = 12345678901234567ULL;
    d.data = Bytes(dataSize, 0xa5);
    // Only the StableGas type gets the token, maximum token amount, 97-byte permit and gas-unit
    // cap fields.
    if (type == TxType::StableGas) {
        d.token = hexToAddress("0x2000000000000000000000000000000000000002");
        d.maxTokenAmt = 1000000;
        d.permit = Bytes(97, 0x11);
        d.gasUnitsMax = 90000;
    }
    return d;
}

Transaction signedTx(TxType type, std::size_t dataSize) {
    return *signTransaction(sample(type, dataSize), Signer::london(uint256{7000}), kKey);
}

void txDecode(benchmark::State& state) {
    const auto type = static_cast<TxType>(state.range(0));
    // Encoded once, outside the loop; the loop decodes the same bytes every pass, and throughput
    // is reported as encoded bytes per second.
    const Bytes enc = signedTx(type, static_cast<std::size_t>(state.range(1))).encode();
    for (auto _ : state) {
        auto tx = Transaction::decode(enc);
        benchmark::DoNotOptimize(tx);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(enc.size()));
}
// Each pair is {type, payload size}; the 4096-byte case shows how decoding grows with the data
// field.
BENCHMARK(txDecode)->Args({0, 68})->Args({2, 68})->Args({74, 68})->Args({2, 4096});

void txEncode(benchmark::State& state) {
    const Transaction tx = signedTx(static_cast<TxType>(state.range(0)), 68);
    Bytes out;
    for (auto _ : state) {
        // Clearing the same buffer every pass makes each encoding start from empty output.
        out.clear();
        tx.encodeTo(out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(txEncode)->Arg(0)->Arg(2)->Arg(74);

void txSigningHash(benchmark::State& state) {
    const Transaction tx = signedTx(static_cast<TxType>(state.range(0)), 68);
    const Signer s = Signer::london(uint256{7000});
    for (auto _ : state)
        benchmark::DoNotOptimize(s.hash(tx));
}
BENCHMARK(txSigningHash)->Arg(0)->Arg(2)->Arg(74);

/// Sender recovery without the cache: decode, then recover (what admission does per raw tx).
void txDecodeAndRecover(benchmark::State& state) {
    const Bytes enc = signedTx(static_cast<TxType>(state.range(0)), 68).encode();
    const Signer s = Signer::london(uint256{7000});
    for (auto _ : state) {
        auto tx = Transaction::decode(enc);
        // The transaction is decoded fresh each pass, so the sender call works on an object no
        // earlier call has seen.
        benchmark::DoNotOptimize(s.sender(*tx));
    }
}
BENCHMARK(txDecodeAndRecover)->Arg(0)->Arg(2)->Arg(74);

void txCachedSender(benchmark::State& state) {
    const Transaction tx = signedTx(TxType::DynamicFee, 68);
    const Signer s = Signer::london(uint256{7000});
    (void)s.sender(tx);
    for (auto _ : state)
        benchmark::DoNotOptimize(s.sender(tx));
}
BENCHMARK(txCachedSender);

}  // namespace

BENCHMARK_MAIN();
