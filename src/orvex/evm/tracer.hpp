#pragma once

// Hooks for following an execution instruction by instruction and frame by frame (the debug
// tracers). The interpreter runs a separate instantiation of its dispatch loop while a tracer
// is attached to the VM, charging gas per instruction instead of per basic block, so untraced
// runs keep the fast loop untouched.

#include <cstdint>
#include <span>

#include "orvex/common/bytes.hpp"
#include "orvex/common/uint256.hpp"
#include "orvex/evm/host.hpp"

namespace orvex::evm {

/// What a tracer sees before each instruction.
struct StepView {
    std::uint64_t pc = 0;
    std::uint8_t op = 0;
    std::int64_t gas = 0;     // before the instruction
    std::int64_t refund = 0;  // the frame's refund counter so far
    std::int32_t depth = 0;   // 0 for the transaction's own frame
    std::span<const uint256> stack;  // bottom first
    BytesView memory;
    const Message* msg = nullptr;
    Host* host = nullptr;
};

class Tracer {
public:
    virtual ~Tracer() = default;

    /// Before each instruction, including one that then fails.
    virtual void onStep(const StepView& /*step*/) {}
    /// After the instruction of the last onStep of the running frame: what it cost (for calls
    /// and creations the gas handed to the child included, as clients count it) and, when the
    /// frame ended on it with a failure, that status.
    virtual void onStepEnd(std::int64_t /*gasCost*/, StatusCode /*status*/) {}
    /// A frame starts; for creations `msg.recipient` holds the new address.
    virtual void onEnter(const Message& /*msg*/) {}
    /// The frame last entered ends (after its state changes were kept or undone).
    virtual void onExit(const CallResult& /*result*/) {}
    /// SELFDESTRUCT of `addr`, moving `balance` to `beneficiary`.
    virtual void onSelfDestruct(const Address& /*addr*/, const Address& /*beneficiary*/,
                                const uint256& /*balance*/) {}
    virtual void onLog(const Address& /*addr*/, BytesView /*data*/,
                       std::span<const Hash> /*topics*/) {}

    /// Set by the tracer (time out, too much output): every running frame then fails at its
    /// next instruction.
    bool stopRequested() const { return stop_; }

protected:
    void requestStop() { stop_ = true; }

private:
    bool stop_ = false;
};

}  // namespace orvex::evm
