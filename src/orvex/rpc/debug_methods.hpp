#pragma once

// Pieces of the debug_trace* methods (debug_methods.cpp; registerDebugMethods in gateway.hpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "orvex/rpc/gateway.hpp"
#include "orvex/rpc/jsonrpc.hpp"

namespace orvex::rpc {

/// What one trace request may spend besides its time-out.
struct TraceBounds {
    std::uint64_t maxSteps = 0;
    std::size_t maxBytes = 0;
};

/// A duration in Go's notation ("5s", "1m30s", "250ms", "1.5s"), as tracer time-outs are
/// written; nullopt when it is not one.
std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view text);

}  // namespace orvex::rpc
