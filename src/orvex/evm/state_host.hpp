#pragma once

// The interpreter's Host over the world state: account reads and writes, access lists, logs, and
// the execution of message calls and creations (snapshots, value transfer, precompiles, code
// deposit). One StateHost serves one transaction at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "orvex/common/bytes.hpp"
#include "orvex/common/uint256.hpp"
#include "orvex/evm/host.hpp"
#include "orvex/evm/interpreter.hpp"
#include "orvex/evm/revision.hpp"
#include "orvex/state/state_db.hpp"

namespace orvex::evm {

/// Answers the hash of block `number`; the zero hash when it is unknown or out of range.
using BlockHashFn = std::function<Hash(std::int64_t number)>;

/// Outcome of a precompile run by a host extension.
struct ExtraPrecompileResult {
    bool success = false;
    std::int64_t gasLeft = 0;
    Bytes output;
};

class StateHost;

/// Departures of a chain from Ethereum's host behaviour. The defaults are Ethereum's; a chain
/// overrides what it changes. Used for stateful precompiles and for how EXTCODESIZE and
/// EXTCODEHASH see precompiles.
class HostExtensions {
public:
    virtual ~HostExtensions() = default;
    /// A precompile beyond the standard set of the revision (checked before the standard set).
    virtual bool isExtraPrecompile(const Address& /*addr*/) const { return false; }
    /// Runs an extra precompile. `caller` is the frame making the call (for DELEGATECALL and
    /// CALLCODE the contract executing the opcode). Runs inside the call's snapshot: a failure
    /// is reverted by the host.
    virtual ExtraPrecompileResult runExtraPrecompile(StateHost& /*host*/, const Address& /*addr*/,
                                                     BytesView /*input*/, std::int64_t /*gas*/,
                                                     const Address& /*caller*/) {
        return {};
    }
    /// When true, EXTCODESIZE of a precompile answers 1 and EXTCODEHASH the empty-code hash.
    virtual bool precompilesHaveCodeView() const { return false; }
};

class StateHost final : public Host {
public:
    /// `state` and `vm` must outlive the host. `blockHash` may be empty (answers the zero
    /// hash).
    StateHost(state::StateDB& state, VM& vm, Revision rev, TxContext ctx, BlockHashFn blockHash,
              HostExtensions* extensions = nullptr);

    state::StateDB& state() { return state_; }
    VM& vm() { return vm_; }
    Revision revision() const { return rev_; }
    /// Replaces the per-transaction context (origin, gas price); the block values stay.
    void setTxContext(const TxContext& ctx);

    /// True for the standard precompiles of the revision and the extensions' extra ones.
    bool isPrecompile(const Address& addr) const;
    /// Standard precompile addresses of the revision, for pre-warming access lists.
    std::span<const Address> precompileAddresses() const;

    // Host.
    bool accountExists(const Address& addr) override;
    uint256 getBalance(const Address& addr) override;
    std::size_t getCodeSize(const Address& addr) override;
    Hash getCodeHash(const Address& addr) override;
    std::shared_ptr<const Bytes> getCode(const Address& addr) override;
    uint256 getStorage(const Address& addr, const uint256& key) override;
    uint256 getOriginalStorage(const Address& addr, const uint256& key) override;
    void setStorage(const Address& addr, const uint256& key, const uint256& value) override;
    bool selfDestruct(const Address& addr, const Address& beneficiary) override;
    /// Runs a call or creation frame. Also the entry of a transaction's top-level frame
    /// (depth 0); the caller has checked the balance for the value. For creations the nonce
    /// of the creator is increased here.
    CallResult call(const Message& msg) override;
    const TxContext& txContext() override { return ctx_; }
    Hash blockHash(std::int64_t number) override;
    void emitLog(const Address& addr, BytesView data, std::span<const Hash> topics) override;
    AccessStatus accessAccount(const Address& addr) override;
    AccessStatus accessStorage(const Address& addr, const uint256& key) override;

    /// Address of a CREATE by `sender` at `nonce`: keccak(rlp([sender, nonce]))[12:].
    static Address createAddress(const Address& sender, std::uint64_t nonce);
    /// Address of a CREATE2: keccak(0xff ++ sender ++ salt ++ keccak(initCode))[12:].
    static Address create2Address(const Address& sender, const uint256& salt, BytesView initCode);

private:
    CallResult callFrame(const Message& msg);
    /// Undoes a failed frame's state changes and refunds.
    void undoFailedFrame(CallResult& r, int snap);
    CallResult createFrame(const Message& msg);
    bool collides(const Address& addr);

    state::StateDB& state_;
    VM& vm_;
    Revision rev_;
    TxContext ctx_;
    BlockHashFn blockHash_;
    HostExtensions* ext_;
};

}  // namespace orvex::evm
