/*
 * Benchmarks RLP on a legacy-style transaction in four ways: a hand encoder that computes the
 * payload size first, the ListBuilder chain, a typed decode back into the struct, and a generic
 * decodeValue of the same bytes. sampleTx sets fixed field values, so every iteration works on
 * identical input. Both decode benchmarks take their bytes from encodeTx.
 */
#include <benchmark/benchmark.h>

#include "orvex/rlp/rlp.hpp"

namespace {

using namespace orvex;

struct LegacyTx {
    std::uint64_t nonce = 42;
    std::uint64_t gasPrice = 20000000000ULL;
    std::uint64_t gas = 21000;
    Address to;
    uint256 value;
    Bytes data;
    // 2 * 1337 + 36 = 2710, which needs two bytes and so encodes as 3.
    std::uint64_t v = 2 * 1337 + 36;
    uint256 r;
    uint256 s;
};

LegacyTx sampleTx() {
    LegacyTx tx;
    for (std::size_t i = 0; i < 20; ++i)
        tx.to[i] = static_cast<std::uint8_t>(0x35 + i);
    tx.value.w[0] = 1000000000000000000ULL;
    tx.data.assign(68, 0xab);  // an ERC-20 transfer call
    for (int i = 0; i < 4; ++i) {
        const auto k = static_cast<std::uint64_t>(i);
        tx.r.w[i] = std::uint64_t{0x9e3779b97f4a7c15} * (k + 1);
        // The right shift clears the top bit of each s limb.
        tx.s.w[i] = (std::uint64_t{0x7f4a7c159e3779b9} * (k + 3)) >> 1;
    }
    return tx;
}

void encodeTx(Bytes& out, const LegacyTx& tx) {
    // The list header needs the payload length before any field is written. The sum must match the
    // appends below exactly. The 21 covers the 20-byte address plus its one-byte string header.
    const std::size_t payload = rlp::uintEncodedSize(tx.nonce) + rlp::uintEncodedSize(tx.gasPrice) +
                                rlp::uintEncodedSize(tx.gas) + 21 +
                                rlp::uint256EncodedSize(tx.value) +
                                rlp::bytesEncodedSize(tx.data) + rlp::uintEncodedSize(tx.v) +
                                rlp::uint256EncodedSize(tx.r) + rlp::uint256EncodedSize(tx.s);
    rlp::appendListHeader(out, payload);
    rlp::appendUint(out, tx.nonce);
    rlp::appendUint(out, tx.gasPrice);
    rlp::appendUint(out, tx.gas);
    rlp::appendBytes(out, tx.to);
    rlp::appendUint256(out, tx.value);
    rlp::appendBytes(out, tx.data);
    rlp::appendUint(out, tx.v);
    rlp::appendUint256(out, tx.r);
    rlp::appendUint256(out, tx.s);
}

Result<LegacyTx> decodeTx(BytesView in) {
    // Reads the outer list, and expectEnd then rejects any bytes after it.
    auto list = rlp::readList(in);
    if (!list)
        return fail(list.error());
    if (auto end = rlp::expectEnd(in); !end)
        return fail(end.error());
    BytesView p = *list;
    LegacyTx tx;
    // Fields are read in encode order from the list body. Failures are checked all together below,
    // and any failed read yields the same "malformed" error.
    auto nonce = rlp::readUint64(p);
    auto gasPrice = rlp::readUint64(p);
    auto gas = rlp::readUint64(p);
    auto to = rlp::readAddress(p);
    auto value = rlp::readUint256(p);
    auto data = rlp::readBytes(p);
    auto v = rlp::readUint64(p);
    auto r = rlp::readUint256(p);
    auto s = rlp::readUint256(p);
    if (!nonce || !gasPrice || !gas || !to || !value || !data || !v || !r || !s ||
        !rlp::expectEnd(p))
        return fail("decode tx: malformed");
    tx.nonce = *nonce;
    tx.gasPrice = *gasPrice;
    tx.gas = *gas;
    tx.to = *to;
    tx.value = *value;
    // data is copied out because it is a view into the input buffer.
    tx.data.assign(data->begin(), data->end());
    tx.v = *v;
    tx.r = *r;
    tx.s = *s;
    return tx;
}

void rlpEncodeTx(benchmark::State& state) {
    const LegacyTx tx = sampleTx();
    Bytes out;
    // Reserved up front so the timed encodes need not grow the buffer as they append.
    out.reserve(256);
    for (auto _ : state) {
        out.clear();
        encodeTx(out, tx);
        benchmark::DoNotOptimize(out.data());
    }
    // Uses the last encoding's size, which is the same on every iteration.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(rlpEncodeTx);

void rlpListBuilderTx(benchmark::State& state) {
    const LegacyTx tx = sampleTx();
    for (auto _ : state) {
        // Same fields and order as encodeTx, but the builder returns a new Bytes on each
        // iteration.
        Bytes out = rlp::ListBuilder()
                        .uint(tx.nonce)
                        .uint(tx.gasPrice)
                        .uint(tx.gas)
                        .bytes(tx.to)
                        .uint256(tx.value)
                        .bytes(tx.data)
                        .uint(tx.v)
                        .uint256(tx.r)
                        .uint256(tx.s)
                        .finish();
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(rlpListBuilderTx);

void rlpDecodeTx(benchmark::State& state) {
    Bytes enc;
    encodeTx(enc, sampleTx());
    for (auto _ : state) {
        auto tx = decodeTx(enc);
        benchmark::DoNotOptimize(tx);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(enc.size()));
}
BENCHMARK(rlpDecodeTx);

void rlpDecodeValueTx(benchmark::State& state) {
    Bytes enc;
    encodeTx(enc, sampleTx());
    for (auto _ : state) {
        // Decodes into a generic value tree without converting fields, to set against the typed
        // decode.
        auto v = rlp::decodeValue(enc);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(rlpDecodeValueTx);

}  // namespace

BENCHMARK_MAIN();
