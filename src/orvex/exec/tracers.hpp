#pragma once

// The transaction tracers of the debug_trace* methods, each writing the JSON answer clients
// parse: the struct logger (one entry per instruction), the call tracer (the tree of calls) and
// the prestate tracer (the accounts the transaction touched, before and optionally after); and
// the access-list tracer behind eth_createAccessList.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvex/common/bytes.hpp"
#include "orvex/common/uint256.hpp"
#include "orvex/core/message.hpp"
#include "orvex/evm/tracer.hpp"
#include "orvex/state/state_db.hpp"

namespace orvex::exec {

/// Bounds of one trace: outside input must not buy unbounded work or memory.
struct TraceLimits {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::uint64_t maxSteps = 0;  // 0: no bound
    std::size_t maxBytes = 0;    // 0: no bound
};

/// How the traced transaction ended.
struct TxTraceEnd {
    std::uint64_t gasLimit = 0;
    std::uint64_t gasUsed = 0;  // as the receipt counts it (intrinsic gas and refund applied)
    bool failed = false;
};

class TxTracer : public evm::Tracer {
public:
    explicit TxTracer(const TraceLimits& limits) : limits_(limits) {}

    /// Before the transaction runs, on the state it starts from; `to` is absent for a creation.
    virtual void onTxStart(state::StateDB& /*st*/, const core::Message& /*msg*/,
                           const Address& /*coinbase*/) {}
    /// After it ran, on the state it left (transaction finalised).
    virtual void onTxEnd(state::StateDB& /*st*/, const TxTraceEnd& /*end*/) {}
    /// The answer, once the transaction has ended.
    virtual std::string result() = 0;

    void onStep(const evm::StepView& step) final;
    /// Why the trace stopped early ("execution timeout", size or step bound), if it did.
    const std::optional<std::string>& stopReason() const { return stopReason_; }

protected:
    virtual void step(const evm::StepView& /*step*/) {}
    /// Counts `bytes` of output against the size bound; false when it is exceeded.
    bool addBytes(std::size_t bytes);
    void stopWith(std::string reason);

private:
    TraceLimits limits_;
    std::uint64_t steps_ = 0;
    std::size_t bytes_ = 0;
    std::optional<std::string> stopReason_;
};

struct StructLoggerConfig {
    bool disableStack = false;
    bool disableStorage = false;
    bool enableMemory = false;
};

/// One entry per instruction: pc, op, gas, gasCost, depth, stack, and optionally memory and
/// the storage the frame's contract read or wrote so far.
class StructLogger final : public TxTracer {
public:
    StructLogger(const TraceLimits& limits, StructLoggerConfig config);
    ~StructLogger() override;

    void onStepEnd(std::int64_t gasCost, evm::StatusCode status) override;
    void onEnter(const evm::Message& msg) override;
    void onExit(const evm::CallResult& result) override;
    void onTxEnd(state::StateDB& st, const TxTraceEnd& end) override;
    std::string result() override;

private:
    struct Step;
    void step(const evm::StepView& step) override;

    StructLoggerConfig config_;
    std::vector<Step> steps_;
    std::vector<std::size_t> open_;  // index of the step in flight, per running frame
    std::string arena_;              // stack, memory and storage texts of the steps
    std::map<Address, std::map<uint256, uint256>> storage_;
    Bytes returnData_;
    TxTraceEnd end_;
};

struct CallTracerConfig {
    bool onlyTopCall = false;
    bool withLog = false;
};

/// The tree of calls: type, from, to, value, gas, gasUsed, input, output, error, revertReason,
/// nested calls and, optionally, the logs of the frames that did not fail.
class CallTracer final : public TxTracer {
public:
    CallTracer(const TraceLimits& limits, CallTracerConfig config);
    ~CallTracer() override;

    void onEnter(const evm::Message& msg) override;
    void onExit(const evm::CallResult& result) override;
    void onSelfDestruct(const Address& addr, const Address& beneficiary,
                        const uint256& balance) override;
    void onLog(const Address& addr, BytesView data, std::span<const Hash> topics) override;
    void onTxEnd(state::StateDB& st, const TxTraceEnd& end) override;
    std::string result() override;

    struct Frame;

private:
    void step(const evm::StepView& step) override;

    CallTracerConfig config_;
    std::unique_ptr<Frame> root_;
    std::vector<std::unique_ptr<Frame>> offTree_;  // frames below the top call, onlyTopCall
    std::vector<Frame*> stack_;  // the running frames, outermost first
};

struct PrestateTracerConfig {
    bool diffMode = false;
};

/// The accounts (balance, nonce, code, storage slots) the transaction touched, as they were
/// before it; in diff mode the changed ones before and after.
class PrestateTracer final : public TxTracer {
public:
    PrestateTracer(const TraceLimits& limits, PrestateTracerConfig config);
    ~PrestateTracer() override;

    void onTxStart(state::StateDB& st, const core::Message& msg,
                   const Address& coinbase) override;
    void onEnter(const evm::Message& msg) override;
    void onSelfDestruct(const Address& addr, const Address& beneficiary,
                        const uint256& balance) override;
    void onTxEnd(state::StateDB& st, const TxTraceEnd& end) override;
    std::string result() override;

    struct Account;

private:
    void step(const evm::StepView& step) override;
    void lookup(const Address& addr);
    void lookupSlot(const Address& addr, const uint256& key);

    PrestateTracerConfig config_;
    state::StateDB* st_ = nullptr;
    std::map<Address, Account> pre_;
    std::map<Address, Account> post_;
};

/// The accounts and slots a transaction touched, less its sender, its recipient and the
/// precompiles: the access list that makes those accesses warm.
class AccessListTracer final : public TxTracer {
public:
    AccessListTracer(const TraceLimits& limits, std::set<Address> excluded);
    void onEnter(const evm::Message& msg) override;
    void onExit(const evm::CallResult& result) override;
    void onTxEnd(state::StateDB& st, const TxTraceEnd& end) override;
    std::string result() override;
    /// Addresses in byte order, each with its slots in order.
    core::AccessList accessList() const;
    /// Gas the transaction used, and why its own frame failed (empty when it did not).
    std::uint64_t gasUsed() const { return end_.gasUsed; }
    const std::string& failure() const { return failure_; }

private:
    void step(const evm::StepView& step) override;

    std::set<Address> excluded_;
    std::map<Address, std::set<uint256>> touched_;
    int depth_ = 0;
    std::string failure_;
    TxTraceEnd end_;
};

/// What the instruction about to run reads of accounts beyond the running frame's own: the
/// account it names (BALANCE, EXTCODE*, SELFDESTRUCT's beneficiary, a call's target) or a slot
/// of the running contract (SLOAD, SSTORE). The state the prestate and access-list tracers
/// record.
struct StepAccess {
    enum class Kind : std::uint8_t { None, Account, Slot };
    Kind kind = Kind::None;
    Address account;  // for a slot, the running contract
    uint256 slot;
};
StepAccess stepAccess(const evm::StepView& step);

/// The revert reason of `output` when it is an ABI-encoded Error(string).
std::optional<std::string> decodeRevertReason(BytesView output);

}  // namespace orvex::exec
