// The call tracer: the tree of calls and creations a transaction made, in the form clients of
// debug_trace* parse (type, from, to, value, gas, gasUsed, input, output, error, revertReason,
// calls and, with withLog, logs).

#include <string_view>

#include "orvex/common/hex.hpp"
#include "orvex/common/json_writer.hpp"
#include "orvex/evm/opcodes.hpp"
#include "orvex/evm/status_text.hpp"
#include "orvex/exec/tracers.hpp"

namespace orvex::exec {

namespace {

/// Bytes a frame takes besides its input and output (an estimate for the size bound).
constexpr std::size_t kFrameOverhead = 256;

}  // namespace

struct CallTracer::Frame {
    std::string_view type;
    Address from;
    Address to;
    std::optional<uint256> value;
    std::uint64_t gas = 0;
    std::uint64_t gasUsed = 0;
    Bytes input;
    Bytes output;
    std::string_view error;
    std::optional<std::string> revertReason;
    struct Log {
        Address address;
        std::vector<Hash> topics;
        Bytes data;
        std::size_t position = 0;  // calls made by the frame before the log
    };
    std::vector<Log> logs;
    std::vector<std::unique_ptr<Frame>> calls;
    std::uint8_t lastOp = 0;  // while the frame runs: its last opcode, which names its children

    /// Logs of a failed frame and of everything below it were undone with it.
    void dropLogs() {
        logs.clear();
        for (auto& c : calls)
            c->dropLogs();
    }

    void write(JsonWriter& w, bool withLog) const {
        w.beginObject();
        w.string("type", type);
        w.string("from", hexData(from.view()));
        w.string("to", hexData(to.view()));
        if (value)
            w.string("value", toHexQuantity(*value));
        w.quantity("gas", gas);
        w.quantity("gasUsed", gasUsed);
        w.hexBytes("input", input);
        if (!output.empty())
            w.hexBytes("output", output);
        if (!error.empty())
            w.string("error", error);
        if (revertReason)
            w.string("revertReason", *revertReason);
        if (withLog && !logs.empty()) {
            w.key("logs").beginArray();
            for (const auto& l : logs) {
                w.beginObject();
                w.string("address", hexData(l.address.view()));
                w.key("topics").beginArray();
                for (const auto& t : l.topics)
                    w.hexBytes(t.view());
                w.endArray();
                w.hexBytes("data", l.data);
                w.quantity("position", l.position);
                w.endObject();
            }
            w.endArray();
        }
        if (!calls.empty()) {
            w.key("calls").beginArray();
            for (const auto& c : calls)
                c->write(w, withLog);
            w.endArray();
        }
        w.endObject();
    }
};

CallTracer::CallTracer(const TraceLimits& limits, CallTracerConfig config)
    : TxTracer(limits), config_(config) {}

CallTracer::~CallTracer() = default;

void CallTracer::step(const evm::StepView& s) {
    if (!stack_.empty())
        stack_.back()->lastOp = s.op;
}

void CallTracer::onEnter(const evm::Message& msg) {
    auto f = std::make_unique<Frame>();
    const bool create = msg.kind == evm::CallKind::Create || msg.kind == evm::CallKind::Create2;
    // The opcode that made the call names its kind: a CALL and a STATICCALL both arrive as
    // calls (static inside a static frame alike).
    const std::uint8_t op = stack_.empty() ? 0 : stack_.back()->lastOp;
    if (stack_.empty())
        f->type = create ? "CREATE" : "CALL";
    else if (create)
        f->type = msg.kind == evm::CallKind::Create2 ? "CREATE2" : "CREATE";
    else if (op == evm::OP_STATICCALL)
        f->type = "STATICCALL";
    else if (msg.kind == evm::CallKind::DelegateCall)
        f->type = "DELEGATECALL";
    else if (msg.kind == evm::CallKind::CallCode)
        f->type = "CALLCODE";
    else
        f->type = "CALL";
    // A delegate call runs in its caller's account: the caller is that account.
    f->from = msg.kind == evm::CallKind::DelegateCall ? msg.recipient : msg.sender;
    f->to = msg.codeAddress;
    if (f->type != "STATICCALL" && f->type != "DELEGATECALL")
        f->value = msg.value;
    f->gas = static_cast<std::uint64_t>(msg.gas);
    f->input.assign(msg.input.begin(), msg.input.end());
    addBytes(kFrameOverhead + 2 * f->input.size());

    Frame* raw = f.get();
    if (stack_.empty()) {
        root_ = std::move(f);
    } else if (config_.onlyTopCall) {
        // Kept off the tree, but tracked so that exits pair with entries.
        offTree_.push_back(std::move(f));
    } else {
        stack_.back()->calls.push_back(std::move(f));
    }
    stack_.push_back(raw);
}

void CallTracer::onExit(const evm::CallResult& r) {
    if (stack_.empty())
        return;
    Frame& f = *stack_.back();
    stack_.pop_back();
    const auto left = static_cast<std::uint64_t>(r.gasLeft < 0 ? 0 : r.gasLeft);
    f.gasUsed = f.gas > left ? f.gas - left : 0;
    f.output = r.output;
    addBytes(2 * f.output.size());
    if (r.status != evm::StatusCode::Success) {
        f.error = evm::statusErrorText(r.status);
        if (r.status == evm::StatusCode::Revert)
            f.revertReason = decodeRevertReason(r.output);
        else
            f.output.clear();
        f.dropLogs();
    }
}

void CallTracer::onSelfDestruct(const Address& addr, const Address& beneficiary,
                                const uint256& balance) {
    if (stack_.empty() || config_.onlyTopCall)
        return;
    auto f = std::make_unique<Frame>();
    f->type = "SELFDESTRUCT";
    f->from = addr;
    f->to = beneficiary;
    f->value = balance;
    addBytes(kFrameOverhead);
    stack_.back()->calls.push_back(std::move(f));
}

void CallTracer::onLog(const Address& addr, BytesView data, std::span<const Hash> topics) {
    if (!config_.withLog || stack_.empty())
        return;
    Frame& f = *stack_.back();
    Frame::Log l;
    l.address = addr;
    l.topics.assign(topics.begin(), topics.end());
    l.data.assign(data.begin(), data.end());
    l.position = f.calls.size();
    addBytes(kFrameOverhead + 2 * data.size() + 70 * topics.size());
    f.logs.push_back(std::move(l));
}

void CallTracer::onTxEnd(state::StateDB&, const TxTraceEnd& end) {
    if (!root_)
        return;
    // The transaction's frame counts what the transaction paid: its gas limit, and the gas
    // used with the intrinsic gas and the refund.
    root_->gas = end.gasLimit;
    root_->gasUsed = end.gasUsed;
}

std::string CallTracer::result() {
    if (!root_)
        return "null";
    JsonWriter w;
    root_->write(w, config_.withLog);
    return w.take();
}

}  // namespace orvex::exec
