/*
 * Builds the application's metric set in its own Prometheus registry and gives the rest of the
 * program raw pointers to single series inside it. The Metrics object holds the registry through a
 * shared_ptr, and every counter, gauge and histogram pointer refers to a series that the
 * registry's families own. Those pointers stay valid only while that registry is alive. If
 * registration throws, the process ends, so callers never see a partly built set. The small inc,
 * set and observe wrappers accept null, so code holding a default Metrics, whose pointers are all
 * nullptr, runs unchanged.
 */
#include "orvex/app/metrics.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace orvex::app {

namespace {

// Returns `count` bucket bounds, each twice the last. For example, doubling(0.0005, 15) yields
// 0.0005, 0.001, 0.002 and so on up to 0.0005·2^14 = 8.192 seconds, and doubling(0.001, 15) ends
// at 16.384 seconds. A count of 0 gives no bounds.
std::vector<double> doubling(double start, int count) {
    std::vector<double> b;
    b.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i, start *= 2)
        b.push_back(start);
    return b;
}

// Every metric shares one prefix, so "height" is exposed as "orvex_abci_height".
std::string fullName(const char* name) {
    return std::string("orvex_abci_") + name;
}

}  // namespace

std::unique_ptr<Metrics> newMetrics() {
    auto m = std::make_unique<Metrics>();
    m->reg = std::make_shared<prometheus::Registry>();
    auto& reg = *m->reg;
    try {
        // Each helper registers a new family under the prefixed name and adds its one unlabelled
        // series with Add({}). The returned pointer refers to that series, which the registry
        // owns.
        const auto counter = [&](const char* name, const char* help) {
            return &prometheus::BuildCounter()
                        .Name(fullName(name))
                        .Help(help)
                        .Register(reg)
                        .Add({});
        };
        const auto gauge = [&](const char* name, const char* help) {
            return &prometheus::BuildGauge()
                        .Name(fullName(name))
                        .Help(help)
                        .Register(reg)
                        .Add({});
        };
        const auto histogram = [&](const char* name, const char* help, std::vector<double> b) {
            return &prometheus::BuildHistogram()
                        .Name(fullName(name))
                        .Help(help)
                        .Register(reg)
                        .Add({}, prometheus::Histogram::BucketBoundaries(std::move(b)));
        };
        m->blocksFinalized =
            counter("blocks_finalized_total", "Number of blocks finalized by the ABCI app.");
        m->txExecuted =
            counter("tx_executed_total", "Number of transactions successfully executed.");
        m->txFailed =
            counter("tx_failed_total", "Number of transactions that failed decoding or execution.");
        m->gasUsedTotal =
            counter("gas_used_total", "Total EVM gas used across executed transactions.");
        m->height = gauge("height", "Latest finalized block height.");
        m->applyTxSeconds = histogram(
            "apply_tx_seconds", "Time spent applying a single transaction.", doubling(0.0005, 15));
        m->prepareSeconds = histogram("prepare_proposal_seconds", "Time spent preparing proposals.",
                                      doubling(0.001, 15));
        m->finalizeSeconds = histogram("finalize_block_seconds", "Time spent finalizing blocks.",
                                       doubling(0.001, 15));
        m->stateNodes = gauge("state_nodes", "Trie nodes held by the state's node store.");
        m->stateNodeBytes =
            gauge("state_node_bytes", "Bytes of trie node encodings held by the node store.");
        m->stateNodesFreed = counter("state_nodes_freed_total",
                                     "Trie nodes freed once no kept state root reached them.");
        m->stateCollectSeconds = counter("state_collect_seconds_total",
                                         "Time spent freeing trie nodes, in the background.");
        // Both answers share one family, kept apart by a "status" label. This gives the two series
        // status="accept" and status="reject" under a single metric name.
        auto& voteExtensions = prometheus::BuildCounter()
                                   .Name(fullName("vote_extensions_verified_total"))
                                   .Help("Vote extensions verified, by answer.")
                                   .Register(reg);
        m->voteExtensionsAccepted = &voteExtensions.Add({{"status", "accept"}});
        m->voteExtensionsRejected = &voteExtensions.Add({{"status", "reject"}});
    } catch (const std::exception& e) {
        // Any registration error, such as a rejected name, is printed and ends the process.
        std::fprintf(stderr, "metric registration failed: %s\n", e.what());
        std::abort();
    }
    return m;
}

std::string serializeMetrics(const prometheus::Registry& reg) {
    // Collect takes a snapshot of every family in the registry, which the text serializer then
    // writes in the exposition format.
    return prometheus::TextSerializer().Serialize(reg.Collect());
}

// A null collector is skipped, so a Metrics whose fields were never filled can still be passed in.
void inc(prometheus::Counter* c, double v) {
    if (c != nullptr)
        c->Increment(v);
}
void set(prometheus::Gauge* g, double v) {
    if (g != nullptr)
        g->Set(v);
}
void observe(prometheus::Histogram* h, double v) {
    if (h != nullptr)
        h->Observe(v);
}

}  // namespace orvex::app
