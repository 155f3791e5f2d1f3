#pragma once

#include <atomic>
#include <cstdint>

#include "orvex/common/bytes.hpp"
#include "orvex/common/uint256.hpp"
#include "orvex/evm/code_analysis.hpp"
#include "orvex/evm/host.hpp"
#include "orvex/evm/memory.hpp"
#include "orvex/evm/revision.hpp"

namespace orvex::evm {

class Tracer;

/// Maximum number of items on the stack.
inline constexpr int kStackLimit = 1024;
/// Maximum call depth: a frame at this depth may not call or create.
inline constexpr int kCallDepthLimit = 1024;

/// One running frame. The dispatch loop keeps gas and the stack pointer in locals and stores
/// gas here around instructions implemented out of line.
struct ExecutionState {
    Host& host;
    const Message& msg;
    Revision rev;
    std::int64_t gas;
    std::int64_t refund = 0;
    Memory& memory;
    Bytes& returnData;  // output of the last call or creation made by this frame
    const CodeAnalysis& code;
    std::uint64_t outputOffset = 0;
    std::uint64_t outputSize = 0;
    // Read by the dispatch loop only on entering a block or jumping: kept here rather than in
    // locals so that they do not compete with the stack pointer, gas and position for
    // registers.
    const std::uint8_t* codeBegin = nullptr;
    const BlockInfo* blocks = nullptr;
    uint256* stackBase = nullptr;
    /// Gas a call or creation got back from its child: lets a tracer report the instruction's
    /// cost with the child's allowance in it.
    std::int64_t childGasLeft = 0;
    Tracer* tracer = nullptr;  // read by the traced dispatch loop only
    /// Checked at every jump: set from outside to stop the execution (evm/interrupt.hpp).
    const std::atomic<bool>* interrupt = nullptr;

    bool atLeast(Revision r) const noexcept {
        return static_cast<int>(rev) >= static_cast<int>(r);
    }
};

}  // namespace orvex::evm
