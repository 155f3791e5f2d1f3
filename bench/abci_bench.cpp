// ABCI wire costs: socket round trips over loopback and the translation of a large block.

#include <benchmark/benchmark.h>

#include "orvex/abci/server.hpp"
#include "support/abci_counter_app.hpp"
#include "support/abci_socket_client.hpp"
#include "orvex/abci/wire.hpp"

namespace {

using namespace orvex::abci;
namespace pb = wire::pb;

pb::Request flushReq() {
    pb::Request r;
    r.mutable_flush();
    return r;
}

/// One CheckTx and its Flush, waiting for both answers: the latency of a mempool check.
void BM_SocketCheckTxRoundTrip(benchmark::State& state) {
    testapp::CounterApp app;
    Server server;
    if (!server.start("tcp://127.0.0.1:0", Transport::Socket, app))
        return state.SkipWithError("start failed");
    testapp::Client c(server.address());
    pb::Request req;
    req.mutable_check_tx()->set_tx(std::string(200, 'x'));
    const std::string frames = testapp::Client::frame(req) + testapp::Client::frame(flushReq());
    for (auto _ : state) {
        c.sendRaw(frames);
        benchmark::DoNotOptimize(c.read());
        benchmark::DoNotOptimize(c.read());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SocketCheckTxRoundTrip)->UseRealTime();

/// Many CheckTx requests before one Flush, the way the mempool sends re-checks.
void BM_SocketCheckTxPipelined(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    testapp::CounterApp app;
    Server server;
    if (!server.start("tcp://127.0.0.1:0", Transport::Socket, app))
        return state.SkipWithError("start failed");
    testapp::Client c(server.address());
    std::string batch;
    for (int i = 0; i < n; ++i) {
        pb::Request req;
        req.mutable_check_tx()->set_tx(std::string(200, static_cast<char>('a' + i % 26)));
        batch += testapp::Client::frame(req);
    }
    batch += testapp::Client::frame(flushReq());
    for (auto _ : state) {
        c.sendRaw(batch);
        for (int i = 0; i <= n; ++i)
            benchmark::DoNotOptimize(c.read());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SocketCheckTxPipelined)->Arg(1000)->UseRealTime();

/// Translating a FinalizeBlock request of n transactions of 200 bytes and its answer.
void BM_FinalizeBlockTranslation(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    pb::RequestFinalizeBlock req;
    req.set_height(10);
    req.set_hash(std::string(32, '\x01'));
    for (int i = 0; i < n; ++i)
        req.add_txs(std::string(200, 'x'));
    FinalizeBlockResponse answer;
    answer.txResults.resize(static_cast<std::size_t>(n));
    answer.appHash.assign(32, 7);
    pb::ResponseFinalizeBlock out;
    for (auto _ : state) {
        auto plain = wire::fromWire(req);
        benchmark::DoNotOptimize(plain.txs.data());
        out.Clear();
        wire::toWire(answer, &out);
        benchmark::DoNotOptimize(out.ByteSizeLong());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FinalizeBlockTranslation)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
