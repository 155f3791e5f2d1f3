// The struct logger: one entry per executed instruction, in the form clients of the
// debug_trace* methods parse ("structLogs" with pc, op, gas, gasCost, depth, stack, memory,
// storage, refund and error).

#include <string_view>

#include "orvex/common/hex.hpp"
#include "orvex/common/json_writer.hpp"
#include "orvex/evm/instruction_table.hpp"
#include "orvex/evm/opcodes.hpp"
#include "orvex/evm/status_text.hpp"
#include "orvex/exec/tracers.hpp"

namespace orvex::exec {

namespace {

/// Bytes an entry takes besides its stack, memory and storage texts (the bound is an
/// estimate: exactness would cost a second pass).
constexpr std::size_t kStepOverhead = 96;

// Opcodes without a name are spelled from their nibbles: a byte 0xab gives digits 10 and 11, so
// "opcode 0xab not defined".
std::string opName(std::uint8_t op) {
    if (op == evm::OP_SHA3)
        return "KECCAK256";
    if (const char* n = evm::opcodeName(op); n != nullptr)
        return n;
    static constexpr char kDigits[] = "0123456789abcdef";
    return std::string("opcode 0x") + kDigits[op >> 4] + kDigits[op & 15] + " not defined";
}

// Appends all 64 hex digits of the word, zero-padded.
void appendWord64(std::string& out, const uint256& v) {
    const auto b = v.toBytes32();
    out += toHex(BytesView(b.data(), b.size()));
}

}  // namespace

// The stack, memory and storage text of a step lives in arena_ between textBegin and textEnd, and
// result splices it in. gasCost and status are filled in later by onStepEnd.
struct StructLogger::Step {
    std::uint64_t pc = 0;
    std::uint8_t op = 0;
    std::int64_t gas = 0;
    std::int64_t gasCost = 0;
    std::int32_t depth = 0;
    std::int64_t refund = 0;
    evm::StatusCode status = evm::StatusCode::Success;
    std::size_t textBegin = 0;
    std::size_t textEnd = 0;
};

StructLogger::StructLogger(const TraceLimits& limits, StructLoggerConfig config)
    : TxTracer(limits), config_(config) {}

StructLogger::~StructLogger() = default;

void StructLogger::step(const evm::StepView& s) {
    Step st;
    st.pc = s.pc;
    st.op = s.op;
    st.gas = s.gas;
    // Reported depth starts at 1 for the top frame.
    st.depth = s.depth + 1;
    st.refund = s.refund;
    st.textBegin = arena_.size();
    if (!config_.disableStack) {
        arena_ += ",\"stack\":[";
        for (std::size_t i = 0; i < s.stack.size(); ++i) {
            if (i != 0)
                arena_ += ',';
            arena_ += '"';
            arena_ += toHexQuantity(s.stack[i]);
            arena_ += '"';
        }
        arena_ += ']';
    }
    if (config_.enableMemory) {
        arena_ += ",\"memory\":[";
        // Only whole 32-byte words are written: 64 bytes give two entries, and 70 bytes also give
        // two, dropping the last 6.
        for (std::size_t at = 0; at + 32 <= s.memory.size(); at += 32) {
            if (at != 0)
                arena_ += ',';
            arena_ += '"';
            arena_ += toHex(s.memory.subspan(at, 32));
            arena_ += '"';
        }
        arena_ += ']';
    }
    const bool storageOp = s.op == evm::OP_SLOAD || s.op == evm::OP_SSTORE;
    // storage_ keeps every slot seen so far for each contract, and the whole map is printed on
    // each SLOAD or SSTORE. For SLOAD the key is on top and the value is read from the host. For
    // SSTORE the value is second from the top.
    if (!config_.disableStorage && storageOp && !s.stack.empty()) {
        const std::size_t n = s.stack.size();
        auto& slots = storage_[s.msg->recipient];
        if (s.op == evm::OP_SLOAD)
            slots[s.stack[n - 1]] = s.host->getStorage(s.msg->recipient, s.stack[n - 1]);
        else if (n >= 2)
            slots[s.stack[n - 1]] = s.stack[n - 2];
        arena_ += ",\"storage\":{";
        bool first = true;
        for (const auto& [k, v] : slots) {
            if (!first)
                arena_ += ',';
            first = false;
            arena_ += '"';
            appendWord64(arena_, k);
            arena_ += "\":\"";
            appendWord64(arena_, v);
            arena_ += '"';
        }
        arena_ += '}';
    }
    st.textEnd = arena_.size();
    // Past the size bound the entry is not recorded and the trace is asked to stop.
    if (!addBytes(st.textEnd - st.textBegin + kStepOverhead))
        return;
    // Marks this step as the running frame's step in flight, so onStepEnd fills its cost and
    // status.
    if (!open_.empty())
        open_.back() = steps_.size();
    steps_.push_back(st);
}

void StructLogger::onStepEnd(std::int64_t gasCost, evm::StatusCode status) {
    // The sentinel pushed by onEnter is at least steps_.size(), so a frame with no recorded step
    // yet is skipped.
    if (stopRequested() || open_.empty() || open_.back() >= steps_.size())
        return;
    Step& st = steps_[open_.back()];
    st.gasCost = gasCost;
    st.status = status;
}

void StructLogger::onEnter(const evm::Message&) {
    // Max size_t means the new frame has no step recorded yet.
    open_.push_back(static_cast<std::size_t>(-1));
}

void StructLogger::onExit(const evm::CallResult& result) {
    // Only the top frame's output becomes returnValue.
    if (open_.size() == 1)
        returnData_ = result.output;
    if (!open_.empty())
        open_.pop_back();
}

void StructLogger::onTxEnd(state::StateDB&, const TxTraceEnd& end) {
    end_ = end;
}

// Builds the JSON by hand in the field order clients expect. refund is omitted when it is zero,
// and error appears only for a step whose status is not Success.
std::string StructLogger::result() {
    std::string out;
    out.reserve(arena_.size() + steps_.size() * kStepOverhead + 64);
    out += "{\"gas\":";
    out += std::to_string(end_.gasUsed);
    out += ",\"failed\":";
    out += end_.failed ? "true" : "false";
    out += ",\"returnValue\":\"";
    out += toHex(returnData_);
    out += "\",\"structLogs\":[";
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        const Step& st = steps_[i];
        if (i != 0)
            out += ',';
        out += "{\"pc\":";
        out += std::to_string(st.pc);
        out += ",\"op\":\"";
        out += opName(st.op);
        out += "\",\"gas\":";
        out += std::to_string(st.gas);
        out += ",\"gasCost\":";
        out += std::to_string(st.gasCost);
        out += ",\"depth\":";
        out += std::to_string(st.depth);
        out.append(arena_, st.textBegin, st.textEnd - st.textBegin);
        if (st.refund != 0) {
            out += ",\"refund\":";
            out += std::to_string(st.refund);
        }
        if (st.status != evm::StatusCode::Success) {
            out += ",\"error\":";
            appendJsonString(out, evm::statusErrorText(st.status));
        }
        out += '}';
    }
    out += "]}";
    return out;
}

}  // namespace orvex::exec
