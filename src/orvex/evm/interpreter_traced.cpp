/*
 * Instantiates the dispatch loop with tracing switched on, behind a plain function.
 */
#include "orvex/evm/dispatch_loop.hpp"

namespace orvex::evm {

StatusCode runTraced(ExecutionState& st) {
    return run<true>(st);
}

}  // namespace orvex::evm
