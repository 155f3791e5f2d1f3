/*
 * Implements the interpreter's host over a StateDB. Reads and writes pass straight to the state,
 * while call sends each frame to callFrame or createFrame and, when the VM has a tracer, reports
 * entry and exit around it. Each frame takes a state snapshot before its changes, and
 * undoFailedFrame rolls back to it on any status but Success, so a failure undoes value transfer,
 * account creation and the callee's writes together. Precompiles are checked in order: the
 * extensions' extra set, then the revision's standard set. The revision fixed at construction
 * decides EIP-161 existence, a new contract's starting nonce and Berlin access-list warming.
 */
#include "orvex/evm/state_host.hpp"

#include <cstring>
#include <limits>
#include <utility>

#include "orvex/crypto/keccak.hpp"
#include "orvex/evm/interpreter.hpp"
#include "orvex/evm/precompiles.hpp"
#include "orvex/evm/tracer.hpp"
#include "orvex/rlp/rlp.hpp"

namespace orvex::evm {

namespace {

// Builds a result that carries only a status and gas; output, refund and creation address keep
// their defaults.
CallResult failed(StatusCode status, std::int64_t gasLeft = 0) {
    CallResult r;
    r.status = status;
    r.gasLeft = gasLeft;
    return r;
}

}  // namespace

StateHost::StateHost(state::StateDB& state, VM& vm, Revision rev, TxContext ctx,
                     BlockHashFn blockHash, HostExtensions* extensions)
    : state_(state),
      vm_(vm),
      rev_(rev),
      ctx_(std::move(ctx)),
      blockHash_(std::move(blockHash)),
      ext_(extensions) {}

void StateHost::setTxContext(const TxContext& ctx) {
    ctx_ = ctx;
}

// Extra precompiles are asked first, so an extension can answer for addresses outside the
// revision's standard set.
bool StateHost::isPrecompile(const Address& addr) const {
    if (ext_ != nullptr && ext_->isExtraPrecompile(addr))
        return true;
    return evm::isPrecompile(addr, rev_);
}

std::span<const Address> StateHost::precompileAddresses() const {
    return evm::precompileAddresses(rev_);
}

// From SpuriousDragon on, an account that exists but is empty counts as missing; earlier revisions
// count any stored account.
bool StateHost::accountExists(const Address& addr) {
    if (rev_ >= Revision::SpuriousDragon)
        return state_.exists(addr) && !state_.isEmpty(addr);
    return state_.exists(addr);
}

uint256 StateHost::getBalance(const Address& addr) {
    return state_.getBalance(addr);
}

std::size_t StateHost::getCodeSize(const Address& addr) {
    // With the extension's code view, a precompile reports size 1 rather than whatever the state
    // holds for it.
    if (ext_ != nullptr && ext_->precompilesHaveCodeView() && isPrecompile(addr))
        return 1;
    return state_.getCodeSize(addr);
}

Hash StateHost::getCodeHash(const Address& addr) {
    if (ext_ != nullptr && ext_->precompilesHaveCodeView() && isPrecompile(addr))
        return state::kEmptyCodeHash;
    // Missing and empty accounts give the zero hash whatever the revision, while an existing
    // account without code gets the empty-code hash from the state.
    if (!state_.exists(addr) || state_.isEmpty(addr))
        return Hash{};
    return state_.getCodeHash(addr);
}

std::shared_ptr<const Bytes> StateHost::getCode(const Address& addr) {
    return state_.getCode(addr);
}

uint256 StateHost::getStorage(const Address& addr, const uint256& key) {
    return state_.getState(addr, key);
}

uint256 StateHost::getOriginalStorage(const Address& addr, const uint256& key) {
    return state_.getCommittedState(addr, key);
}

void StateHost::setStorage(const Address& addr, const uint256& key, const uint256& value) {
    state_.setState(addr, key, value);
}

bool StateHost::selfDestruct(const Address& addr, const Address& beneficiary) {
    // Read before the state marks the account, so the result is true only for the first
    // self-destruct of addr that the state has recorded.
    const bool first = !state_.hasSelfDestructed(addr);
    // The tracer sees the balance as it is before it moves to the beneficiary.
    if (Tracer* t = vm_.tracer(); t != nullptr)
        t->onSelfDestruct(addr, beneficiary, state_.getBalance(addr));
    state_.addBalance(beneficiary, state_.getBalance(addr));
    state_.selfDestruct(addr);
    return first;
}

// Example with ctx_.number 1000: block 744 is answered (1000 - 744 = 256), while 743 and 1000 give
// the zero hash, as does any number when no BlockHashFn was given.
Hash StateHost::blockHash(std::int64_t number) {
    // Only the 256 most recent complete blocks are visible.
    if (number < 0 || number >= ctx_.number || ctx_.number - number > 256 || !blockHash_)
        return Hash{};
    return blockHash_(number);
}

void StateHost::emitLog(const Address& addr, BytesView data, std::span<const Hash> topics) {
    if (Tracer* t = vm_.tracer(); t != nullptr)
        t->onLog(addr, data, topics);
    state_.addLog(addr, topics, data);
}

AccessStatus StateHost::accessAccount(const Address& addr) {
    // The standard precompiles are warm from the start of every transaction (EIP-2929): an
    // address check instead of inserting them into each transaction's access list.
    if (evm::isPrecompile(addr, rev_))
        return AccessStatus::Warm;
    // addAddressToAccessList answers true when it inserted the address, so the first access is
    // cold and every later one warm; extra precompiles take this path too.
    return state_.addAddressToAccessList(addr) ? AccessStatus::Cold : AccessStatus::Warm;
}

AccessStatus StateHost::accessStorage(const Address& addr, const uint256& key) {
    // The same rule per address and key: the first access to a slot is cold, later ones warm.
    return state_.addSlotToAccessList(addr, key) ? AccessStatus::Cold : AccessStatus::Warm;
}

Address StateHost::createAddress(const Address& sender, std::uint64_t nonce) {
    // RLP list of the 20-byte sender and the nonce; fromRight keeps the hash's last 20 bytes.
    const Bytes enc = rlp::ListBuilder{}.bytes(sender.view()).uint(nonce).finish();
    return Address::fromRight(crypto::keccak256(enc).view());
}

Address StateHost::create2Address(const Address& sender, const uint256& salt,
                                  BytesView initCode) {
    // 85 bytes: the 0xff marker at 0, the sender at 1 to 20, the big-endian salt at 21 to 52 and
    // the init-code hash, written in place, at 53 to 84.
    std::uint8_t buf[1 + 20 + 32 + 32];
    buf[0] = 0xff;
    std::memcpy(buf + 1, sender.data(), 20);
    salt.toBigEndian(buf + 21);
    crypto::keccak256(initCode.data(), initCode.size(), buf + 53);
    return Address::fromRight(crypto::keccak256(BytesView{buf, sizeof buf}).view());
}

// An absent account never collides; otherwise a nonzero nonce does, as does a code hash other than
// zero and the empty-code hash, or a storage root other than zero and the empty root.
bool StateHost::collides(const Address& addr) {
    const auto acc = state_.getAccount(addr);
    if (!acc)
        return false;
    if (state_.getNonce(addr) != 0)
        return true;
    const Hash code = state_.getCodeHash(addr);
    if (!code.isZero() && code != state::kEmptyCodeHash)
        return true;
    return !acc->storageRoot.isZero() && acc->storageRoot != state::kEmptyRoot;
}

CallResult StateHost::call(const Message& msg) {
    const bool create = msg.kind == CallKind::Create || msg.kind == CallKind::Create2;
    Tracer* t = vm_.tracer();
    // Without a tracer the frame runs directly, with no copy of the message.
    if (t == nullptr)
        return create ? createFrame(msg) : callFrame(msg);
    // Only the tracer's copy gets the creation address as recipient and code address; the frames
    // still receive the original msg.
    Message seen = msg;
    if (create) {
        // The address createFrame will derive, read before the nonce moves.
        const std::uint64_t nonce = state_.getNonce(msg.sender);
        seen.recipient = msg.kind == CallKind::Create
                             ? createAddress(msg.sender, nonce)
                             : create2Address(msg.sender, msg.create2Salt, msg.input);
        seen.codeAddress = seen.recipient;
    }
    t->onEnter(seen);
    CallResult r = create ? createFrame(msg) : callFrame(msg);
    if (create && r.status == StatusCode::Success) {
        // A creation's output is the deployed code, which the frame result no longer holds.
        CallResult shown = r;
        const auto code = state_.getCode(r.createAddress);
        shown.output.assign(code->begin(), code->end());
        t->onExit(shown);
    } else {
        t->onExit(r);
    }
    return r;
}

// Order matters: the EIP-161 shortcut returns before any snapshot or transfer, and the value then
// moves inside the snapshot, so a failing callee's rollback also gives the value back to the
// sender.
CallResult StateHost::callFrame(const Message& msg) {
    const bool extra = ext_ != nullptr && ext_->isExtraPrecompile(msg.codeAddress);
    const bool precompile = extra || evm::isPrecompile(msg.codeAddress, rev_);

    // A value-less call to a missing account neither creates nor touches it (EIP-161).
    if (msg.kind == CallKind::Call && !precompile && rev_ >= Revision::SpuriousDragon &&
        msg.value.isZero() && !state_.exists(msg.recipient)) {
        CallResult r;
        r.status = StatusCode::Success;
        r.gasLeft = msg.gas;
        return r;
    }
    const int snap = state_.snapshot();
    // Only a plain call moves value in this method; for every other kind the message's value is
    // not transferred here.
    if (msg.kind == CallKind::Call) {
        state_.subBalance(msg.sender, msg.value);
        state_.addBalance(msg.recipient, msg.value);
    }

    CallResult r;
    if (extra) {
        // For a plain call the caller is the sender; for the other kinds it is the recipient, the
        // contract running the opcode.
        const Address& caller = msg.kind == CallKind::Call ? msg.sender : msg.recipient;
        auto p = ext_->runExtraPrecompile(*this, msg.codeAddress, msg.input, msg.gas, caller);
        r.status = p.success ? StatusCode::Success : StatusCode::PrecompileFailure;
        r.gasLeft = p.gasLeft;
        r.output = std::move(p.output);
    } else if (precompile) {
        auto p = runPrecompile(msg.codeAddress, msg.input, msg.gas, rev_);
        r.status = p.success ? StatusCode::Success : StatusCode::PrecompileFailure;
        r.gasLeft = p.gasLeft;
        r.output = std::move(p.output);
    } else {
        auto code = state_.getCode(msg.codeAddress);
        // An account without code succeeds with all its gas and keeps the value just transferred,
        // since this return skips the undo step.
        if (code->empty()) {
            r.status = StatusCode::Success;
            r.gasLeft = msg.gas;
            return r;
        }
        // The code hash goes to execute along with the code; creation frames pass nullptr instead.
        const Hash codeHash = state_.getCodeHash(msg.codeAddress);
        r = vm_.execute(*this, rev_, msg, BytesView{*code}, &codeHash);
    }

    // Any status but Success, PrecompileFailure included, rolls back to snap.
    if (r.status != StatusCode::Success) {
        undoFailedFrame(r, snap);
    }
    return r;
}

// Refunds are dropped for every failure. Example: a frame that fails on an invalid instruction
// with 600 gas left returns 0 gas and empty output, while a revert with 600 left returns 600 and
// its data.
void StateHost::undoFailedFrame(CallResult& r, int snap) {
    state_.revertToSnapshot(snap);
    r.gasRefund = 0;
    // Only a revert keeps its remaining gas and output.
    if (r.status != StatusCode::Revert) {
        r.gasLeft = 0;
        r.output.clear();
    }
}

CallResult StateHost::createFrame(const Message& msg) {
    const std::uint64_t nonce = state_.getNonce(msg.sender);
    if (nonce == std::numeric_limits<std::uint64_t>::max())
        return failed(StatusCode::Failure, msg.gas);  // EIP-2681: the creator keeps its gas
    const Address addr = msg.kind == CallKind::Create
                             ? createAddress(msg.sender, nonce)
                             : create2Address(msg.sender, msg.create2Salt, msg.input);
    // The nonce is raised before the collision check and outside the snapshot, so no later failure
    // of this creation undoes it.
    state_.setNonce(msg.sender, nonce + 1);
    // From Berlin the new address is warmed, also outside the snapshot.
    if (rev_ >= Revision::Berlin)
        state_.addAddressToAccessList(addr);

    // An address already holding a contract, a used nonce or storage cannot be deployed to
    // (EIP-684, and EIP-7610 for storage).
    if (collides(addr))
        return failed(StatusCode::Failure);

    // A collision above returns zero gas and so consumes all of the frame's gas. This snapshot
    // covers account creation, value transfer and init code, which a failure rolls back together.
    const int snap = state_.snapshot();
    state_.createAccount(addr);
    // Before SpuriousDragon the new contract's nonce stays 0.
    if (rev_ >= Revision::SpuriousDragon)
        state_.setNonce(addr, 1);
    state_.subBalance(msg.sender, msg.value);
    state_.addBalance(addr, msg.value);

    // Init code runs as code, with empty call data.
    Message frame = msg;
    frame.recipient = addr;
    frame.codeAddress = addr;
    frame.input = {};
    // The init code is handed over as the code to run, and no code hash is passed for it.
    CallResult r = vm_.execute(*this, rev_, frame, msg.input, nullptr);

    // The interpreter has applied the deposit rules (size limit, 0xEF prefix, deposit gas).
    if (r.status == StatusCode::Success && !r.output.empty())
        state_.setCode(addr, std::move(r.output));

    if (r.status != StatusCode::Success) {
        undoFailedFrame(r, snap);
        return r;
    }
    // On success the output has been moved into the account's code or was empty, so the result
    // carries the address instead.
    r.output.clear();
    r.createAddress = addr;
    return r;
}

}  // namespace orvex::evm
