/*
 * Keeps a per-thread pointer to the stop flag that executions poll, starting at a flag nothing
 * sets. Each InterruptScope swaps its flag in and restores the previous pointer when destroyed, so
 * scopes must end in reverse order of creation.
 */
#include "orvex/evm/interrupt.hpp"

namespace orvex::evm {

namespace {

const std::atomic<bool> kNeverSet{false};
thread_local const std::atomic<bool>* tCurrent = &kNeverSet;

}  // namespace

const std::atomic<bool>& currentInterrupt() noexcept {
    return *tCurrent;
}

InterruptScope::InterruptScope(const std::atomic<bool>& flag) noexcept : previous_(tCurrent) {
    tCurrent = &flag;
}

InterruptScope::~InterruptScope() {
    tCurrent = previous_;
}

}  // namespace orvex::evm
