// State accessors of the gateway: balances, nonces, code, storage and proofs read at the last
// committed root, read-only calls, the gas price and the gas estimate.

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

#include "orvex/app/app.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/core/state_transition.hpp"
#include "orvex/core/system_addresses.hpp"
#include "orvex/core/transaction.hpp"
#include "orvex/crypto/keccak.hpp"
#include "orvex/evm/chain_extensions.hpp"
#include "orvex/evm/interpreter.hpp"
#include "orvex/evm/native_minter.hpp"
#include "orvex/evm/state_host.hpp"
#include "orvex/exec/call_env.hpp"
#include "orvex/evm/status_text.hpp"
#include "orvex/trie/trie.hpp"

namespace orvex::app {

namespace {

// Error text returned here when there is no executor or when its snapshot carries no state
// database.
constexpr std::string_view kErrNoStateDB = "state database not initialized";
// Gas of a plain value transfer, and the lower end of the gas estimate's search.
constexpr std::uint64_t kTransferGas = 21'000;
// The gas estimate's search stops once its bounds are this close.
constexpr std::uint64_t kEstimateSlack = 1'500;
// Added to the found bound so the estimate is not a bare minimum; the sum is still capped at the
// block gas limit.
constexpr std::uint64_t kEstimateMargin = 10'000;
/// Base fee of calls over a header that has none (a pre-London parent), as block execution has.
constexpr std::uint64_t kDefaultBaseFeeForCalls = 1'000'000'000;

// Renders each trie node as hex text, keeping the order the prover returned them in; used for both
// account and storage proofs.
std::vector<std::string> proofTexts(const std::vector<Bytes>& nodes) {
    std::vector<std::string> out;
    out.reserve(nodes.size());
    for (const auto& n : nodes)
        out.push_back(hexData(n));
    return out;
}

}  // namespace

// Negative height or time clamps to 0. The base fee is kept only when it is non-negative and fits
// 256 bits, otherwise it is left unset. The state root is taken only when the record holds exactly
// Hash::size() bytes.
core::Header headerOf(const blockRecord& b) {
    core::Header hdr;
    core::Header* h = &hdr;
    h->number = static_cast<std::uint64_t>(b.Height < 0 ? 0 : b.Height);
    h->time = static_cast<std::uint64_t>(b.Time < 0 ? 0 : b.Time);
    h->gasLimit = b.GasLimit;
    h->gasUsed = b.GasUsed;
    h->coinbase = b.Miner;
    if (b.BaseFee && *b.BaseFee >= 0 && fitsUint256(*b.BaseFee))
        h->baseFee = toUint256(*b.BaseFee);
    if (b.StateRoot.size() == Hash::size())
        h->stateRoot = Hash::fromRight(b.StateRoot);
    return hdr;
}

// One text serves both cases in RPC_StateAt: a block record without a usable root, and a root the
// executor no longer holds.
std::string historicalStateUnavailable(std::uint64_t height) {
    return "historical state not available for block " + std::to_string(height);
}

// The empty root counts as held without asking the executor. With no executor, any other root is
// reported as not held.
bool OrvexApp::stateRootHeld(const Hash& root) {
    if (root == state::kEmptyRoot)
        return true;
    auto* e = executor();
    return e != nullptr && e->HasStateRoot(root);
}

// Resolves a block reference to a height, then to that block's record and root, and opens a
// private StateDB at that root. The head is answered from the executor's snapshot with its real
// header. Past blocks get a header rebuilt by headerOf.
Result<StateAtBlock> OrvexApp::RPC_StateAt(const BlockRef& at) {
    auto* e = executor();
    if (e == nullptr)
        return fail(std::string(kErrNoStateDB));
    // Taken once, so the head check and every open below use the same database and last root.
    const exec::StateSnapshot snap = e->stateSnapshot();
    if (!snap.stateDB)
        return fail(std::string(kErrNoStateDB));
    // When the snapshot has no parent header, the height falls back to RPC_BlockNumber and the
    // header stays empty, which RPC_Call then rejects.
    const auto latest = [&]() -> Result<StateAtBlock> {
        ORVEX_TRY(st, state::StateDB::open(snap.stateDB, snap.lastRoot));
        StateAtBlock out;
        out.state = std::move(st);
        out.root = snap.lastRoot;
        out.header = snap.parentHdr;
        out.height = snap.parentHdr ? snap.parentHdr->number : RPC_BlockNumber();
        return out;
    };

    std::shared_ptr<blockRecord> rec;
    std::uint64_t height = 0;
    switch (at.kind) {
        case BlockRef::Kind::Latest:
            return latest();
        case BlockRef::Kind::Earliest:
            // A negative earliest height from the availability report is clamped to 0.
            height = static_cast<std::uint64_t>(std::max<std::int64_t>(
                RPC_StateAvailability(0).earliest, 0));
            break;
        case BlockRef::Kind::Safe:
        case BlockRef::Kind::Finalized: {
            const auto [h, hash] = RPC_FinalizedHead();
            // A finalized height of 0 or less is treated as no finalized block.
            if (h <= 0)
                return fail("finalized block not found");
            height = static_cast<std::uint64_t>(h);
            break;
        }
        case BlockRef::Kind::Number:
            height = at.number;
            // A number equal to the head's height is served from the snapshot, and a number above
            // RPC_BlockNumber fails before any record lookup.
            if (snap.parentHdr && height == snap.parentHdr->number)
                return latest();
            if (height > RPC_BlockNumber())
                return fail("header not found");
            break;
        case BlockRef::Kind::Hash:
            // The record found by hash is kept in rec, so no second lookup by number happens
            // below.
            rec = RPC_GetBlockByHash(at.hash);
            if (!rec)
                return fail("header for hash not found");
            height = static_cast<std::uint64_t>(rec->Height < 0 ? 0 : rec->Height);
            break;
    }
    // A height above the int64 maximum is never cast; rec stays empty and the answer is the
    // unavailable text.
    if (!rec && height <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        rec = RPC_GetBlockByNumber(static_cast<std::int64_t>(height));
    if (!rec || rec->StateRoot.size() != Hash::size())
        return fail(historicalStateUnavailable(height));
    const Hash root = Hash::fromRight(rec->StateRoot);
    // The head's state is the executor's own snapshot: same root, and its real header.
    if (root == snap.lastRoot && snap.parentHdr && snap.parentHdr->number == height)
        return latest();
    // Checked before opening, so a missing root answers with the block height rather than an open
    // error.
    if (!stateRootHeld(root))
        return fail(historicalStateUnavailable(height));
    ORVEX_TRY(st, state::StateDB::open(snap.stateDB, root));
    StateAtBlock out;
    out.state = std::move(st);
    out.root = root;
    out.header = headerOf(*rec);
    out.height = height;
    return out;
}

// Opens the state at the requested block and applies any overrides to that private copy. It then
// builds the call environment from the block header, checks the value and the sender's balance,
// and runs one non-static top-level call. Every early failure carries an empty output.
std::expected<Bytes, exec::CallError> OrvexApp::RPC_Call(const Address& from, const Address& to,
                                                         BytesView data, std::uint64_t gas,
                                                         const BigInt& value,
                                                         const BlockRef& at,
                                                         const exec::StateOverrides* overrides) {
    auto opened = RPC_StateAt(at);
    if (!opened)
        return std::unexpected(exec::CallError{opened.error(), {}});
    // Happens for the head when the executor's snapshot has no parent header yet.
    if (!opened->header)
        return std::unexpected(exec::CallError{
            Error{"no parent header available; EmbeddedExec not properly initialized"}, {}});
    // A negative value, or one wider than 256 bits, is rejected with the same text as a balance
    // that is too low.
    if (value < 0 || !fitsUint256(value))
        return std::unexpected(exec::CallError{Error{"insufficient funds for transfer"}, {}});
    state::StateDB& st = *opened->state;
    if (overrides != nullptr)
        exec::applyStateOverrides(st, *overrides);
    exec::CallEnvironment env;
    exec::fillCallEnvironment(env, executor()->chainConfig(), *opened->header, from,
                              uint256{kDefaultBaseFeeForCalls});
    // Readers run on many threads at once; each keeps its own interpreter.
    thread_local evm::VM vm;
    evm::StateHost host(st, vm, env.revision, env.tx, evm::BlockHashFn{}, &env.extensions);

    // An ordinary call, as a transaction would make it: a simulated transfer or state change
    // must run, not fail as a write in a static frame. The state is this call's own copy and
    // is dropped with it.
    const uint256 amount = toUint256(value);
    // Checked after the overrides, so an override can fund the sender.
    if (st.getBalance(from) < amount)
        return std::unexpected(exec::CallError{Error{"insufficient funds for transfer"}, {}});
    // A gas of 0 means kDefaultCallGas (15,000,000). The result is clamped to int64.
    return exec::runTopLevelCall(host, from, to, data,
                                 exec::clampToInt64(gas == 0 ? kDefaultCallGas : gas), amount,
                                 /*isStatic=*/false);
}

// Example: "0xabc" loses its prefix, is padded to "0abc", and decodes to 2 bytes, so length is 2
// and the key holds 0x0abc right-aligned.
Result<ProofKey> decodeProofKey(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    std::string digits;
    digits.reserve(text.size() + 1);
    if (text.size() % 2 != 0)
        digits.push_back('0');
    digits.append(text);
    // The limit applies after padding, so 65 digits become 66 and fail.
    if (digits.size() > 2 * Hash::size())
        return fail("hex string too long, want at most " + std::to_string(Hash::size()) +
                    " bytes");
    auto bytes = fromHex(digits);
    if (!bytes)
        return fail(bytes.error());
    ProofKey k;
    k.length = bytes->size();
    k.key = Hash::fromRight(*bytes);
    return k;
}

std::string proofKeyText(const ProofKey& k) {
    // A key the client gave at full hash length is echoed byte for byte. A shorter one goes
    // through its numeric value instead.
    if (k.length == Hash::size())
        return hexData(k.key.view());
    return toHexQuantity(toBigInt(uint256::fromBigEndian(k.key.view())));
}

// Decodes every key first, so a malformed key fails before any state is opened. It then proves the
// account against the chosen block's root and proves each slot against the account's storage root.
// Trie nodes come from the snapshot's node database.
Result<accountProofResult> OrvexApp::RPC_GetProof(const Address& addr,
                                                  const std::vector<std::string>& keys,
                                                  const BlockRef& at) {
    if (executor() == nullptr)
        return fail(std::string(kErrNoStateDB));
    std::vector<ProofKey> decoded;
    decoded.reserve(keys.size());
    for (const auto& text : keys) {
        ORVEX_TRY(k, decodeProofKey(text));
        decoded.push_back(k);
    }

    // Used only for its node database; the state itself is opened by RPC_StateAt.
    const exec::StateSnapshot snap = executor()->stateSnapshot();
    if (!snap.stateDB)
        return fail(std::string(kErrNoStateDB));
    ORVEX_TRY(opened, RPC_StateAt(at));
    auto& st = opened.state;
    const Hash root = opened.root;
    const trie::NodeDatabase* nodes = &snap.stateDB->nodes();

    accountProofResult out;
    out.address = addr;
    out.CodeHash = st->getCodeHash(addr);
    // For a missing account StorageHash stays zero, which skips the storage trie below.
    if (auto acct = st->getAccount(addr))
        out.StorageHash = acct->storageRoot;

    std::optional<trie::SecureTrie> storage;
    // A zero or empty storage root opens no trie, so every slot then has an empty proof and a
    // default value.
    if (!out.StorageHash.isZero() && out.StorageHash != state::kEmptyRoot) {
        auto storageTrie = trie::SecureTrie::open(nodes, out.StorageHash);
        if (!storageTrie)
            return fail(storageTrie.error());
        storage.emplace(std::move(*storageTrie));
    }

    out.StorageProof.reserve(decoded.size());
    for (const auto& k : decoded) {
        storageProofResult sp;
        sp.Key = proofKeyText(k);
        if (storage) {
            ORVEX_TRY(proof, storage->prove(k.key.view()));
            sp.Proof = proofTexts(proof);
            // The value is read through the state, keyed by the same 32 bytes the proof used.
            sp.Value = toBigInt(st->getState(addr, uint256::fromBigEndian(k.key.view())));
        }
        out.StorageProof.push_back(std::move(sp));
    }

    // The account proof is built over the opened block's root and keyed by the address bytes.
    ORVEX_TRY(accounts, trie::SecureTrie::open(nodes, root));
    ORVEX_TRY(accountProof, accounts.prove(addr.view()));
    out.AccountProof = proofTexts(accountProof);

    out.Balance = toBigInt(st->getBalance(addr));
    out.Nonce = st->getNonce(addr);
    // Checked after every read, so a failure recorded by any read above turns the whole answer
    // into an error.
    if (st->error())
        return fail(*st->error());
    return out;
}

std::expected<Bytes, exec::CallError> OrvexApp::RPC_StaticCall(const Address& from,
                                                               const Address& to, BytesView data,
                                                               std::uint64_t gas) {
    auto* e = executor();
    if (e == nullptr)
        return std::unexpected(exec::CallError{Error{std::string(kErrNoStateDB)}, {}});
    // Delegates to the executor; this only adds the no-executor error.
    return e->StaticCall(from, to, data, gas);
}

BigInt OrvexApp::RPC_GetBalance(const Address& addr) {
    auto st = openState();
    // With no state open, the balance reads 0, the same as an empty account.
    return st ? toBigInt((*st)->getBalance(addr)) : BigInt(0);
}

std::uint64_t OrvexApp::RPC_GetTransactionCount(const Address& addr) {
    auto st = openState();
    return st ? (*st)->getNonce(addr) : 0;
}

// Takes the higher of the committed nonce and the cached admitted one. Example: committed 5,
// cached 7 gives 7; a cached 3 gives 5.
std::uint64_t OrvexApp::RPC_GetPendingTransactionCount(const Address& addr) {
    const std::uint64_t committed = RPC_GetTransactionCount(addr);
    const auto admitted = nonceCache_->get(addr);
    return admitted ? std::max(committed, *admitted) : committed;
}

Bytes OrvexApp::RPC_GetCode(const Address& addr) {
    auto st = openState();
    // No state gives empty code, the same as an account without code.
    if (!st)
        return {};
    auto code = (*st)->getCode(addr);
    return Bytes(code->begin(), code->end());
}

Hash OrvexApp::RPC_GetStorageAt(const Address& addr, const Hash& slot) {
    auto st = openState();
    if (!st)
        return Hash{};
    // The slot hash is read as a big-endian number, and the word comes back as 32 bytes.
    const auto word = (*st)->getState(addr, uint256::fromBigEndian(slot.view())).toBytes32();
    return Hash::fromRight(BytesView(word.data(), word.size()));
}

BigInt OrvexApp::RPC_GasPrice() {
    std::lock_guard lock(mu_);
    // Runs under mu_, which also guards index_ and the finality check.
    finalityCheckLocked();
    BigInt base = 0;
    // A missing block or base fee leaves base at 0, so the price is just the tip. Example: a base
    // fee of 7 gwei answers 8 gwei.
    if (auto it = index_.blockInfo.find(height_.load()); it != index_.blockInfo.end() &&
                                                         it->second && it->second->BaseFee)
        base = *it->second->BaseFee;
    return base + kGasPriceTip;
}

std::uint64_t OrvexApp::RPC_EstimateGas(const Address& from, const std::optional<Address>& to,
                                        const std::optional<BigInt>& value, BytesView data) {
    // Estimates at the latest block with no overrides. Failures are not reported and come back as
    // kDefaultGasEstimate.
    return estimateGas(from, to, value, data, BlockRef{}, nullptr);
}

std::expected<std::uint64_t, exec::CallError> OrvexApp::RPC_EstimateGasOrFailure(
    const Address& from, const std::optional<Address>& to, const std::optional<BigInt>& value,
    BytesView data, const BlockRef& at, const exec::StateOverrides* overrides) {
    exec::CallError failure;
    const std::uint64_t gas = estimateGas(from, to, value, data, at, &failure, overrides);
    // estimateGas fills failure only when it gives up for a reason it records. Any other default
    // estimate returns here as a plain value.
    if (!failure.error.message.empty())
        return std::unexpected(std::move(failure));
    return gas;
}

// Binary search over trial executions between the transfer cost and the header's gas limit. Each
// trial pays intrinsic gas first, runs one message on the private state, and reverts to a
// snapshot. The lowest passing bound plus kEstimateMargin is returned, capped at the limit.
std::uint64_t OrvexApp::estimateGas(const Address& from, const std::optional<Address>& to,
                                    const std::optional<BigInt>& value, BytesView data,
                                    const BlockRef& at, exec::CallError* failure,
                                    const exec::StateOverrides* overrides) {
    {
        // The lock is held only for the finality check.
        std::lock_guard lock(mu_);
        finalityCheckLocked();
    }
    // The trials run without the application lock: they work on a private state over the
    // executor's committed snapshot (as every other state read does), and holding the lock for
    // a dozen executions of up to the block gas limit would let any client stall finalization.

    auto* e = exec_.load(std::memory_order_acquire);
    if (e == nullptr)
        return kDefaultGasEstimate;
    auto opened = RPC_StateAt(at);
    if (!opened || !opened->header) {
        // A past block that is not held is an answer of its own; the head without state (an
        // executor still starting) keeps the default estimate.
        if (!opened && at.kind != BlockRef::Kind::Latest && failure != nullptr)
            *failure = {opened.error(), {}};
        return kDefaultGasEstimate;
    }
    state::StateDB& st = *opened->state;
    if (overrides != nullptr)
        exec::applyStateOverrides(st, *overrides);

    const core::Header& hdr = *opened->header;
    exec::CallEnvironment env;
    // Passes a zero base fee, where RPC_Call passes kDefaultBaseFeeForCalls.
    exec::fillCallEnvironment(env, e->chainConfig(), hdr, from, uint256{});
    thread_local evm::VM vm;
    evm::StateHost host(st, vm, env.revision, env.tx, evm::BlockHashFn{}, &env.extensions);

    // A value beyond 256 bits can never be paid; every trial then fails.
    const bool payable = !value || (*value >= 0 && fitsUint256(*value));
    // With no value, or one that cannot be paid, the amount is zero; unpayable trials fail before
    // it is used.
    const uint256 amount = value && payable ? toUint256(*value) : uint256{};

    // A transaction pays its intrinsic gas (base cost, call data, creation) before execution:
    // a trial with gas g runs the code with what is left of g, so the estimate covers both.
    // Without this, a contract call is estimated at its execution gas alone and runs out.
    const evm::Revision revision = host.revision();
    // Computed with an empty access list, counts creation when there is no recipient, and takes
    // its fork rules from the host's revision.
    const auto intrinsic = core::intrinsicGas(
        data, {}, !to,
        core::IntrinsicGasRules{.homestead = revision >= evm::Revision::Homestead,
                                .istanbul = revision >= evm::Revision::Istanbul,
                                .berlin = revision >= evm::Revision::Berlin});
    // An intrinsic-gas error gives the default estimate without filling failure.
    if (!intrinsic)
        return kDefaultGasEstimate;

    // Why the last trial failed, for the caller that asks.
    exec::CallError lastFailure;
    // Returns true only when the call ends in Success. lastFailure keeps the reason of the latest
    // failing trial. The balance is checked inside each trial, so overrides are seen.
    auto trial = [&](std::uint64_t gas) {
        if (!payable || gas < *intrinsic) {
            lastFailure = {Error{payable ? "intrinsic gas too low" : "insufficient funds for transfer"}, {}};
            return false;
        }
        const int rev = st.snapshot();
        bool ok = false;
        if (st.getBalance(from) < amount)
            lastFailure = {Error{"insufficient funds for transfer"}, {}};
        else {
            evm::Message msg;
            msg.kind = to ? evm::CallKind::Call : evm::CallKind::Create;
            msg.depth = 0;
            // Execution gets what is left after intrinsic gas. Example: a trial of 50,000 with
            // intrinsic 21,064 runs with 28,936.
            msg.gas = exec::clampToInt64(gas - *intrinsic);
            msg.sender = from;
            if (to) {
                msg.recipient = *to;
                msg.codeAddress = *to;
            }
            msg.input = data;
            msg.value = amount;
            evm::CallResult r = host.call(msg);
            ok = r.status == evm::StatusCode::Success;
            if (!ok)
                lastFailure = {Error{std::string(evm::statusErrorText(r.status))},
                               std::move(r.output)};
        }
        // Every trial starts from the same state, because each one's writes are undone here.
        st.revertToSnapshot(rev);
        return ok;
    };

    const std::uint64_t limit = hdr.gasLimit;
    std::uint64_t hi = limit;
    // If even the full gas limit fails, the reason is reported and the default estimate returned.
    if (!trial(hi)) {
        if (failure != nullptr)
            *failure = std::move(lastFailure);
        return kDefaultGasEstimate;
    }
    // If the limit is below the transfer cost, lo equals hi and the loop does not run.
    std::uint64_t lo = std::min(hi, kTransferGas);
    while (lo < hi) {
        // lo + (hi - lo) / 2 is (hi + lo) / 2 without the overflow.
        const bool small = hi < 2 * kTransferGas && hi + lo < 2 * kTransferGas;
        const std::uint64_t mid = small ? kTransferGas : lo + (hi - lo) / 2;
        // A passing trial lowers hi to mid; a failing one lifts lo past mid.
        if (trial(mid))
            hi = mid;
        else
            lo = mid + 1;
        // Example: lo 60,000 and hi 61,400 stop here, giving 71,400 after the margin.
        if (hi - lo <= kEstimateSlack)
            break;
    }
    // Example: with a limit of 30,000,000 and hi at 29,995,000, the margin would exceed the limit,
    // so 30,000,000 is returned.
    return std::min(limit, hi + kEstimateMargin);
}

}  // namespace orvex::app
