#include "orvex/evm/interpreter.hpp"

#include "orvex/evm/dispatch_loop.hpp"
#include "orvex/evm/execution_state.hpp"
#include "orvex/evm/interrupt.hpp"

namespace orvex::evm {

namespace {

/// The plain dispatch loop, built twice and chosen at load time: once with BMI2, which every
/// x86-64 processor of the last decade has (shlx/shrx/sarx for the 256-bit shifts without the
/// count in cl, mulx), once for the baseline. The loop is inlined into each build, so each
/// carries its own code. Not the whole x86-64-v3 level: with AVX the compiler copies stack words
/// with 32-byte moves, which stall on store forwarding after the 16-byte stores that write them
/// (jump_around ran 1.4x slower).
/// Aligned to a cache line: where the loop's branch targets fall against 32- and 64-byte
/// boundaries moves its speed by several percent, and should not change with unrelated code.
[[gnu::target_clones("bmi2", "default"), gnu::aligned(64)]] StatusCode runPlain(ExecutionState& st) {
    return run<false>(st);
}

/// Applies the code deposit rules to a finished creation frame.
void finishCreate(Revision rev, CallResult& r) {
    if (r.status != StatusCode::Success)
        return;
    const auto atLeast = [rev](Revision x) {
        return static_cast<int>(rev) >= static_cast<int>(x);
    };
    const std::size_t size = r.output.size();
    StatusCode failure = StatusCode::Success;
    if (atLeast(Revision::SpuriousDragon) && size > kMaxCodeSize)
        failure = StatusCode::ContractValidationFailure;
    else if (atLeast(Revision::London) && size != 0 && r.output[0] == 0xEF)
        failure = StatusCode::ContractValidationFailure;
    else {
        const auto cost = static_cast<std::int64_t>(size) * kCodeDepositCostPerByte;
        if (r.gasLeft >= cost) {
            r.gasLeft -= cost;
            return;
        }
        if (!atLeast(Revision::Homestead)) {
            // Frontier: the account is created without code and keeps the gas.
            r.output.clear();
            return;
        }
        failure = StatusCode::OutOfGas;
    }
    r.status = failure;
    r.gasLeft = 0;
    r.gasRefund = 0;
    r.output.clear();
}

}  // namespace

struct VM::Frame {
    std::unique_ptr<uint256[]> stack = std::make_unique<uint256[]>(kStackLimit);
    Memory memory;
    Bytes returnData;
    CodeAnalysis scratch;  // analysis of code run without a hash (init code)
    bool busy = false;     // a frame is running on these buffers
};

VM::VM() : VM(sharedCodeCache()) {}
VM::VM(CodeCache& cache)
    : frames_(static_cast<std::size_t>(kCallDepthLimit) + 1), codeCache_(&cache) {}
VM::~VM() = default;

VM::Frame& VM::frameAt(int depth) {
    auto& slot = frames_[static_cast<std::size_t>(depth)];
    if (!slot)
        slot = std::make_unique<Frame>();
    return *slot;
}

CallResult VM::execute(Host& host, Revision rev, const Message& msg, BytesView code,
                       const Hash* codeHash) {
    CallResult result;
    if (msg.depth < 0 || msg.depth > kCallDepthLimit || msg.gas < 0) {
        result.status = StatusCode::InternalError;
        return result;
    }
    const std::atomic<bool>& interrupt = currentInterrupt();
    if (interrupt.load(std::memory_order_relaxed)) {
        result.status = StatusCode::Interrupted;
        return result;
    }
    const bool isCreate = msg.kind == CallKind::Create || msg.kind == CallKind::Create2;
    if (code.empty()) {
        result.status = StatusCode::Success;
        result.gasLeft = msg.gas;
        return result;
    }

    // A caller that nests frames without raising the depth must not run over a live frame's
    // stack and memory: such a frame gets buffers of its own.
    Frame* frame = &frameAt(msg.depth);
    std::unique_ptr<Frame> own;
    if (frame->busy) {
        own = std::make_unique<Frame>();
        frame = own.get();
    }
    frame->busy = true;
    struct Release {
        Frame* f;
        ~Release() { f->busy = false; }
    } release{frame};

    std::shared_ptr<const CodeAnalysis> held;
    const CodeAnalysis* analysis = nullptr;
    if (codeHash != nullptr) {
        held = codeCache_->get(code, *codeHash, rev);
        analysis = held.get();
    } else {
        analyzeCode(code, rev, frame->scratch);
        analysis = &frame->scratch;
    }
    frame->memory.reset();
    frame->returnData.clear();

    ExecutionState st{host, msg, rev, msg.gas, 0, frame->memory, frame->returnData, *analysis};
    st.codeBegin = analysis->code();
    st.blocks = analysis->blocks.get();
    st.stackBase = frame->stack.get();
    st.interrupt = &interrupt;
    st.tracer = tracer_;
    result.status = tracer_ == nullptr ? runPlain(st) : runTraced(st);
    if (result.status == StatusCode::Success || result.status == StatusCode::Revert) {
        result.gasLeft = st.gas;
        if (st.outputSize != 0) {
            const auto* out = frame->memory.data() + st.outputOffset;
            result.output.assign(out, out + st.outputSize);
        }
        if (result.status == StatusCode::Success)
            result.gasRefund = st.refund;
    }
    if (isCreate)
        finishCreate(rev, result);
    return result;
}

}  // namespace orvex::evm
