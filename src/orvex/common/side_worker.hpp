#pragma once

// A second thread for the block path: a caller hands it one piece of independent work and does
// another meanwhile. There is one such thread per process, the machines this runs on having few
// cores; a caller finding it busy (another block path, a reader) does both pieces itself. Every
// piece must give the same result on whatever thread it runs, so that nothing computed depends
// on which thread ran it.

#include <functional>

namespace orvex {

/// Runs `beside` on the side thread while the caller runs `here`; returns once both are done.
/// Either may be run on the calling thread (the side thread busy, or `parallel` false). What
/// either throws reaches the caller once both have ended.
void runBeside(const std::function<void()>& beside, const std::function<void()>& here,
               bool parallel = true);

}  // namespace orvex
