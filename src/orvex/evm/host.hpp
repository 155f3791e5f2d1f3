#pragma once

// The interpreter's view of the world. The interpreter runs one call frame over a Host; the Host
// owns accounts, storage, logs, access lists and the execution of nested calls and creations
// (which run further frames of the interpreter). Modelled on the EVMC host interface.
//
// API CONTRACT: the interpreter (evm/interpreter*) and the state-backed host (evm/state_host*)
// are written against these declarations; extend, never rename.

#include <cstdint>
#include <memory>
#include <span>

#include "orvex/common/bytes.hpp"
#include "orvex/common/uint256.hpp"
#include "orvex/evm/revision.hpp"

namespace orvex::evm {

enum class CallKind : std::uint8_t { Call, DelegateCall, CallCode, Create, Create2 };

/// Outcome of a frame. Anything but Success and Revert consumes all the frame's gas.
enum class StatusCode : std::uint8_t {
    Success,
    Failure,
    Revert,
    OutOfGas,
    InvalidInstruction,    // the designated INVALID opcode 0xFE
    UndefinedInstruction,  // an opcode not defined at this revision
    StackOverflow,
    StackUnderflow,
    BadJumpDestination,
    InvalidMemoryAccess,   // e.g. RETURNDATACOPY past the return data
    CallDepthExceeded,
    StaticModeViolation,
    PrecompileFailure,
    ContractValidationFailure,  // EIP-3541 code starting with 0xEF, EIP-170 size limit
    InsufficientBalance,
    InternalError,
    Interrupted,  // stopped from outside (evm::InterruptScope): a call past its time-out
};

/// One call frame's parameters.
struct Message {
    CallKind kind = CallKind::Call;
    bool isStatic = false;
    std::int32_t depth = 0;
    std::int64_t gas = 0;
    Address recipient;    // account whose storage and balance the frame uses; for creations the new address
    Address sender;       // CALLER
    Address codeAddress;  // account whose code runs (differs from recipient for DELEGATECALL/CALLCODE)
    BytesView input;      // call data, or init code for creations
    uint256 value;        // CALLVALUE (for DELEGATECALL the parent's value; not transferred)
    uint256 create2Salt;
};

struct CallResult {
    StatusCode status = StatusCode::Failure;
    std::int64_t gasLeft = 0;
    std::int64_t gasRefund = 0;  // refund counter of the frame and its successful children
    Bytes output;
    Address createAddress;  // set for successful creations
};

/// Per-transaction and per-block values the interpreter reads.
struct TxContext {
    uint256 gasPrice;
    Address origin;
    Address coinbase;
    std::int64_t number = 0;
    std::int64_t timestamp = 0;
    std::int64_t gasLimit = 0;
    uint256 difficulty;
    uint256 chainId;
    uint256 baseFee;
};

enum class AccessStatus : std::uint8_t { Cold, Warm };

class Host {
public:
    virtual ~Host() = default;

    /// Account exists and, from Spurious Dragon on, is not empty (EIP-161); decides the
    /// new-account surcharge of CALL with value and of SELFDESTRUCT.
    virtual bool accountExists(const Address& addr) = 0;
    virtual uint256 getBalance(const Address& addr) = 0;
    virtual std::size_t getCodeSize(const Address& addr) = 0;
    /// EXTCODEHASH: zero for an account that does not exist or is empty.
    virtual Hash getCodeHash(const Address& addr) = 0;
    /// Code of an account; never null (empty code for none). Stays valid while held.
    virtual std::shared_ptr<const Bytes> getCode(const Address& addr) = 0;

    /// Current value of a storage slot.
    virtual uint256 getStorage(const Address& addr, const uint256& key) = 0;
    /// Value of the slot at the start of the transaction (EIP-2200 "original value").
    virtual uint256 getOriginalStorage(const Address& addr, const uint256& key) = 0;
    virtual void setStorage(const Address& addr, const uint256& key, const uint256& value) = 0;

    /// Marks `addr` for destruction, moving its balance to `beneficiary`. Returns true when the
    /// account had not been marked before in this transaction (the pre-London refund condition).
    virtual bool selfDestruct(const Address& addr, const Address& beneficiary) = 0;

    /// Runs a nested call or creation (value transfer, snapshot and revert, precompiles, code).
    /// The interpreter has already checked depth and the caller's balance.
    /// Creations arrive with `recipient` zero: the host derives the address (CREATE from sender
    /// and nonce, CREATE2 from sender, `create2Salt` and the init code), and stores the `output`
    /// of a successful creation frame as the code: VM::execute has already applied the deposit
    /// rules (size limit, 0xEF prefix, 200 gas per byte) to that result.
    virtual CallResult call(const Message& msg) = 0;

    virtual const TxContext& txContext() = 0;
    virtual Hash blockHash(std::int64_t number) = 0;
    virtual void emitLog(const Address& addr, BytesView data, std::span<const Hash> topics) = 0;

    /// EIP-2929: marks warm and answers the status before the access.
    virtual AccessStatus accessAccount(const Address& addr) = 0;
    virtual AccessStatus accessStorage(const Address& addr, const uint256& key) = 0;
};

}  // namespace orvex::evm
