#pragma once

// The application's metric set, kept in a private registry (not the process-wide default one)
// that the process entry serves at /metrics.

#include <memory>
#include <string>

namespace prometheus {
class Registry;
class Counter;
class Gauge;
class Histogram;
}  // namespace prometheus

namespace orvex::app {

struct Metrics {
    std::shared_ptr<prometheus::Registry> reg;
    prometheus::Counter* blocksFinalized = nullptr;
    prometheus::Counter* txExecuted = nullptr;
    prometheus::Counter* txFailed = nullptr;
    prometheus::Counter* gasUsedTotal = nullptr;
    prometheus::Gauge* height = nullptr;
    prometheus::Histogram* applyTxSeconds = nullptr;
    prometheus::Histogram* prepareSeconds = nullptr;
    prometheus::Histogram* finalizeSeconds = nullptr;
    // The executor's trie node store, read after each block.
    prometheus::Gauge* stateNodes = nullptr;
    prometheus::Gauge* stateNodeBytes = nullptr;
    prometheus::Counter* stateNodesFreed = nullptr;
    prometheus::Counter* stateCollectSeconds = nullptr;
    // Vote extensions verified, by answer.
    prometheus::Counter* voteExtensionsAccepted = nullptr;
    prometheus::Counter* voteExtensionsRejected = nullptr;
    /// What the two counters were last advanced to (the executor's totals).
    double lastNodesFreed = 0;
    double lastCollectSeconds = 0;
};

/// Creates the registry and the thirteen collectors, registered in their fixed order. A
/// registration failure aborts the process.
std::unique_ptr<Metrics> newMetrics();

/// The registry in the Prometheus text exposition format.
std::string serializeMetrics(const prometheus::Registry& reg);

void inc(prometheus::Counter* c, double v = 1.0);
void set(prometheus::Gauge* g, double v);
void observe(prometheus::Histogram* h, double v);

}  // namespace orvex::app
