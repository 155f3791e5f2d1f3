// What every transaction tracer shares (the bounds on time, steps and output), the accesses the
// state tracers record, the access-list tracer, and the revert-reason decoder of the call
// tracer.

#include "orvex/exec/tracers.hpp"

#include <cstring>

#include "orvex/common/hex.hpp"
#include "orvex/common/json_writer.hpp"
#include "orvex/evm/instructions.hpp"
#include "orvex/evm/opcodes.hpp"
#include "orvex/evm/status_text.hpp"

namespace orvex::exec {

namespace {

/// Steps between two looks at the clock: reading it per instruction would cost more than the
/// tracer itself.
constexpr std::uint64_t kClockEvery = 1024;

}  // namespace

// Steps stop reaching the tracer once a stop is requested. The clock is read only on steps 1024,
// 2048 and so on, so a deadline can be overrun by up to 1023 steps.
void TxTracer::onStep(const evm::StepView& s) {
    if (stopRequested())
        return;
    ++steps_;
    // With maxSteps 10, the eleventh step stops the trace and is not passed on.
    if (limits_.maxSteps != 0 && steps_ > limits_.maxSteps) {
        stopWith("trace stopped: more than " + std::to_string(limits_.maxSteps) + " steps");
        return;
    }
    if (steps_ % kClockEvery == 0 && std::chrono::steady_clock::now() > limits_.deadline) {
        stopWith("execution timeout");
        return;
    }
    step(s);
}

// The total keeps growing even past the bound, so every later call also returns false.
bool TxTracer::addBytes(std::size_t bytes) {
    bytes_ += bytes;
    if (limits_.maxBytes != 0 && bytes_ > limits_.maxBytes) {
        stopWith("trace stopped: answer larger than " + std::to_string(limits_.maxBytes) +
                 " bytes");
        return false;
    }
    return true;
}

// The first reason wins, and later ones are dropped.
void TxTracer::stopWith(std::string reason) {
    if (!stopReason_)
        stopReason_ = std::move(reason);
    requestStop();
}

AccessListTracer::AccessListTracer(const TraceLimits& limits, std::set<Address> excluded)
    : TxTracer(limits), excluded_(std::move(excluded)) {}

// Stack index n-1 is the top. SLOAD and SSTORE take their key from the top and BALANCE-like
// opcodes take their address from the top. The call opcodes take their target one below the top,
// since gas is on top. Too short a stack yields None.
StepAccess stepAccess(const evm::StepView& s) {
    const auto n = s.stack.size();
    StepAccess a;
    switch (s.op) {
        case evm::OP_SLOAD:
        case evm::OP_SSTORE:
            if (n >= 1) {
                a.kind = StepAccess::Kind::Slot;
                a.account = s.msg->recipient;
                a.slot = s.stack[n - 1];
            }
            break;
        case evm::OP_BALANCE:
        case evm::OP_EXTCODESIZE:
        case evm::OP_EXTCODECOPY:
        case evm::OP_EXTCODEHASH:
        case evm::OP_SELFDESTRUCT:
            if (n >= 1) {
                a.kind = StepAccess::Kind::Account;
                a.account = evm::toAddress(s.stack[n - 1]);
            }
            break;
        case evm::OP_CALL:
        case evm::OP_CALLCODE:
        case evm::OP_DELEGATECALL:
        case evm::OP_STATICCALL:
            if (n >= 2) {
                a.kind = StepAccess::Kind::Account;
                a.account = evm::toAddress(s.stack[n - 2]);
            }
            break;
        default:
            break;
    }
    return a;
}

// Reaching an account creates its entry, even with no slots, which puts the address in the list.
void AccessListTracer::step(const evm::StepView& s) {
    const StepAccess a = stepAccess(s);
    switch (a.kind) {
        case StepAccess::Kind::Slot:
            // Slots count even for an excluded (always warm) account: they are not warm.
            touched_[a.account].insert(a.slot);
            break;
        case StepAccess::Kind::Account:
            if (!excluded_.contains(a.account))
                touched_[a.account];
            break;
        case StepAccess::Kind::None:
            break;
    }
}

void AccessListTracer::onEnter(const evm::Message&) {
    ++depth_;
}

// The post-decrement sees 1 only when the top frame exits, so only the transaction's own failure
// is kept.
void AccessListTracer::onExit(const evm::CallResult& r) {
    if (depth_-- == 1 && r.status != evm::StatusCode::Success)
        failure_ = std::string(evm::statusErrorText(r.status));
}

void AccessListTracer::onTxEnd(state::StateDB&, const TxTraceEnd& end) {
    end_ = end;
}

// Each slot becomes a 32-byte key through fromRight. The order follows the maps.
core::AccessList AccessListTracer::accessList() const {
    core::AccessList out;
    out.reserve(touched_.size());
    for (const auto& [addr, slots] : touched_) {
        core::AccessTuple t;
        t.address = addr;
        for (const auto& k : slots) {
            const auto b = k.toBytes32();
            t.storageKeys.push_back(Hash::fromRight(BytesView(b.data(), b.size())));
        }
        out.push_back(std::move(t));
    }
    return out;
}

// Each entry is written as {"address", "storageKeys"} in accessList's order.
std::string AccessListTracer::result() {
    JsonWriter w;
    w.beginArray();
    for (const auto& t : accessList()) {
        w.beginObject();
        w.string("address", hexData(t.address.view()));
        w.key("storageKeys").beginArray();
        for (const auto& k : t.storageKeys)
            w.hexBytes(k.view());
        w.endArray();
        w.endObject();
    }
    w.endArray();
    return w.take();
}

// Offset and length are measured within the body after the selector. The first check guarantees
// the body has at least 64 bytes, so the subtractions below cannot wrap. For offset 32 and length
// 5, the text is body bytes 64 to 68, and the body must hold at least 69 bytes.
std::optional<std::string> decodeRevertReason(BytesView output) {
    // Error(string): selector 08c379a0, then the offset, length and bytes of the text.
    static constexpr std::uint8_t kSelector[4] = {0x08, 0xc3, 0x79, 0xa0};
    if (output.size() < 4 + 64 || std::memcmp(output.data(), kSelector, 4) != 0)
        return std::nullopt;
    const BytesView body = output.subspan(4);
    const uint256 offset = uint256::fromBigEndian(body.subspan(0, 32));
    // Requires room for the 32-byte length word at the offset.
    if (!offset.fitsUint64() || offset.low64() > body.size() - 32)
        return std::nullopt;
    const std::size_t at = static_cast<std::size_t>(offset.low64());
    const uint256 length = uint256::fromBigEndian(body.subspan(at, 32));
    // Requires the whole text to fit in what follows the length word.
    if (!length.fitsUint64() || length.low64() > body.size() - at - 32)
        return std::nullopt;
    const BytesView text = body.subspan(at + 32, static_cast<std::size_t>(length.low64()));
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace orvex::exec
