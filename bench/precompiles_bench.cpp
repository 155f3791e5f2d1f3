// Precompile cryptography: BN254 add/mul/pairing, modexp, BLAKE2 F, and the dispatch overhead.

#include <benchmark/benchmark.h>

#include <string>

#include "orvex/common/hex.hpp"
#include "orvex/crypto/blake2f.hpp"
#include "orvex/crypto/bn254.hpp"
#include "orvex/crypto/modexp.hpp"
#include "orvex/evm/precompiles.hpp"

namespace {

using orvex::Bytes;
using orvex::fromHex;

// Each point constant here is 128 hex digits, or 64 bytes; kG2 below is 256 digits, or 128 bytes.
const std::string kG1 =
    "0000000000000000000000000000000000000000000000000000000000000001"
    "0000000000000000000000000000000000000000000000000000000000000002";
const std::string kNegG1 =
    "0000000000000000000000000000000000000000000000000000000000000001"
    "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd45";
const std::string k2G1 =
    "030644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd3"
    "15ed738c0e0a7c92e7845f96b2ae9c0a68a6a449e3538fc7ff3ebf7a5a18a2c4";
const std::string kG2 =
    "198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2"
    "1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed"
    "090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b"
    "12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa";

// Parses the hex constants and relies on them being valid hex.
Bytes hex(const std::string& s) {
    return fromHex(s).value();
}

void Bn254Add(benchmark::State& state) {
    // 128 bytes: two 64-byte points concatenated.
    const Bytes in = hex(kG1 + k2G1);
    for (auto _ : state)
        benchmark::DoNotOptimize(orvex::crypto::bn254::add(in));
}
BENCHMARK(Bn254Add);

void Bn254Mul(benchmark::State& state) {
    // A random full-width scalar (a scalar close to a multiple of the group order would split
    // into two short halves and flatter the figure).
    const Bytes in = hex(k2G1 + "d23f0824128b2f330c5c7fd0a6a3a4506513270e269e0d37f2a74de452e6b438");
    for (auto _ : state)
        benchmark::DoNotOptimize(orvex::crypto::bn254::mul(in));
}
BENCHMARK(Bn254Mul);

void Bn254Pairing2(benchmark::State& state) {
    // Two pairs of 64 + 128 bytes each, 384 bytes in all, sharing the same G2 value. An absent or
    // false result stops the run with an error, so only the successful check is timed.
    const Bytes in = hex(kG1 + kG2 + kNegG1 + kG2);
    for (auto _ : state) {
        auto r = orvex::crypto::bn254::pairingCheck(in);
        if (!r || !*r)
            state.SkipWithError("pairing check failed");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(Bn254Pairing2)->Unit(benchmark::kMicrosecond);

// Formats n as a 32-byte big-endian word in 64 hex digits; for example, 32 gives 62 zeros followed
// by "20".
std::string lengthWord(unsigned n) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064x", n);
    return buf;
}

/// base^exp mod m with every operand `bytes` long and all bits set except the modulus's low bit.
void Modexp(benchmark::State& state) {
    const auto bytes = static_cast<unsigned>(state.range(0));
    // The input holds the base, exponent and modulus lengths, then the base as 0xee bytes, the
    // exponent as 0xff bytes, and the modulus as 0xff bytes ending in 0xfd. For 32, that is 96 +
    // 96 = 192 bytes.
    std::string in = lengthWord(bytes) + lengthWord(bytes) + lengthWord(bytes);
    in += std::string(2 * bytes, 'e') + std::string(2 * bytes, 'f') +
          std::string(2 * bytes - 1, 'f') + "d";
    const Bytes input = hex(in);
    for (auto _ : state)
        benchmark::DoNotOptimize(orvex::crypto::modexp(input));
    // Gas is computed once, outside timing, and reported as a counter.
    state.counters["gas_berlin"] = static_cast<double>(orvex::crypto::modexpGas(input, true));
}
BENCHMARK(Modexp)->Arg(32)->Arg(128)->Arg(256)->Unit(benchmark::kMicrosecond);

void Blake2f12Rounds(benchmark::State& state) {
    // 213 bytes in the BLAKE2 F layout: a 4-byte big-endian round count, state, message, offsets
    // and a final-block flag. Byte 3 sets 12 rounds, and byte 212 sets the flag.
    Bytes in(213, 0);
    in[3] = 12;
    in[212] = 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(orvex::crypto::blake2f(in));
}
BENCHMARK(Blake2f12Rounds);

void PrecompileEcrecover(benchmark::State& state) {
    orvex::Address id;
    // An address whose last byte is 1 selects ecrecover. The input is the 128-byte hash, v, r and
    // s layout, with a 100000 gas limit.
    id[19] = 1;
    const Bytes in =
        hex("18c547e4f7b0f325ad1e56f57e26c745b09a3e503d86e00e5255ff7f715d3d1c"
            "000000000000000000000000000000000000000000000000000000000000001c"
            "73b1693892219d736caba55bdb67216e485557ea6b6af75f37096c9aa6a5a75f"
            "eeb940b1d03b21e36b0e47e79769f095fe2ab855bd91e3a38756b7d75a9c4549");
    for (auto _ : state)
        benchmark::DoNotOptimize(
            orvex::evm::runPrecompile(id, in, 100000, orvex::evm::Revision::London));
}
BENCHMARK(PrecompileEcrecover);

void PrecompileIdentity(benchmark::State& state) {
    orvex::Address id;
    // Address 4 selects the identity precompile, timing mostly dispatch and copy for 64 bytes.
    id[19] = 4;
    const Bytes in(64, 0xab);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            orvex::evm::runPrecompile(id, in, 100000, orvex::evm::Revision::London));
}
BENCHMARK(PrecompileIdentity);

}  // namespace
BENCHMARK_MAIN();
