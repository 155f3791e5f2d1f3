#pragma once

// Polling filters (eth_newFilter, eth_newBlockFilter, eth_newPendingTransactionFilter,
// eth_getFilterChanges, eth_getFilterLogs, eth_uninstallFilter): what ethers, viem and web3.py
// fall back to for events and new blocks over HTTP. A filter remembers the last height it
// answered; each poll answers what the index added since, and a filter whose next block has
// already left the index answers an error instead of skipping it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include "orvex/rpc/jsonrpc.hpp"

namespace orvex::app {
class OrvexApp;
}

namespace orvex::rpc {

struct FilterOptions {
    std::size_t maxFilters = 10'000;     // ORVEX_RPC_MAX_FILTERS
    std::chrono::milliseconds ttl{300'000};  // a filter not polled for this long is removed
    std::int64_t logsMax = 5000;          // the most logs one poll answers (ORVEX_RPC_LOGS_MAX)
    std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
};

class FilterRegistry {
  public:
    FilterRegistry(app::OrvexApp& app, FilterOptions options = {});
    ~FilterRegistry();
    FilterRegistry(const FilterRegistry&) = delete;
    FilterRegistry& operator=(const FilterRegistry&) = delete;

    RpcOutcome newLogFilter(const RpcParams& params);
    RpcOutcome newBlockFilter();
    RpcOutcome newPendingTransactionFilter();
    RpcOutcome changes(const RpcParams& params);
    /// The filter object a log filter was made with (raw JSON), for eth_getLogs; an error
    /// answer for an unknown id or another kind of filter.
    std::variant<std::string, RpcOutcome> logQuery(const RpcParams& params);
    RpcOutcome uninstall(const RpcParams& params);

    /// Filters installed and not yet expired.
    std::size_t size();

    struct Filter;

  private:
    RpcOutcome install(std::shared_ptr<Filter> f);
    std::shared_ptr<Filter> find(const std::string& id);
    void sweepLocked(std::chrono::steady_clock::time_point now);
    std::chrono::steady_clock::time_point now() const;

    app::OrvexApp& app_;
    FilterOptions options_;
    std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<Filter>> filters_;
    std::chrono::steady_clock::time_point lastSweep_{};
};

/// The six filter methods over `filters`; eth_getFilterLogs runs the dispatcher's eth_getLogs
/// (register the chain methods too). Both must outlive the dispatcher's use.
void registerFilterMethods(RpcDispatcher& d, FilterRegistry& filters);

}  // namespace orvex::rpc
