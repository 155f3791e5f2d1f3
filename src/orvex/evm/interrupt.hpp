#pragma once

// Stopping an execution from outside: a read-only call that has run past its time-out must end,
// not run to the end of its gas. The interpreter checks the calling thread's flag at every jump
// (a loop cannot run without one) and at every frame entry, so the check costs one load on a
// path that already reads memory.

#include <atomic>

namespace orvex::evm {

/// The flag executions on this thread check; a flag that is never set when no scope is open.
const std::atomic<bool>& currentInterrupt() noexcept;

/// While it lives, executions on this thread end with StatusCode::Interrupted once `flag` is
/// set. Scopes nest; the innermost one counts.
class InterruptScope {
  public:
    explicit InterruptScope(const std::atomic<bool>& flag) noexcept;
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

  private:
    const std::atomic<bool>* previous_;
};

}  // namespace orvex::evm
