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

constexpr std::string_view kErrNoStateDB = "state database not initialized";
constexpr std::uint64_t kTransferGas = 21'000;
constexpr std::uint64_t kEstimateSlack = 1'500;
constexpr std::uint64_t kEstimateMargin = 10'000;

std::vector<std::string> proofTexts(const std::vector<Bytes>& nodes) {
    std::vector<std::string> out;
    out.reserve(nodes.size());
    for (const auto& n : nodes)
        out.push_back(hexData(n));
    return out;
}

}  // namespace

Result<ProofKey> decodeProofKey(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    std::string digits;
    digits.reserve(text.size() + 1);
    if (text.size() % 2 != 0)
        digits.push_back('0');
    digits.append(text);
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
    if (k.length == Hash::size())
        return hexData(k.key.view());
    return toHexQuantity(toBigInt(uint256::fromBigEndian(k.key.view())));
}

Result<accountProofResult> OrvexApp::RPC_GetProof(const Address& addr,
                                                  const std::vector<std::string>& keys) {
    if (executor() == nullptr)
        return fail(std::string(kErrNoStateDB));
    std::vector<ProofKey> decoded;
    decoded.reserve(keys.size());
    for (const auto& text : keys) {
        ORVEX_TRY(k, decodeProofKey(text));
        decoded.push_back(k);
    }

    const exec::StateSnapshot snap = executor()->stateSnapshot();
    if (!snap.stateDB)
        return fail(std::string(kErrNoStateDB));
    ORVEX_TRY(st, state::StateDB::open(snap.stateDB, snap.lastRoot));
    const trie::NodeDatabase* nodes = &snap.stateDB->nodes();

    accountProofResult out;
    out.address = addr;
    out.CodeHash = st->getCodeHash(addr);
    if (auto acct = st->getAccount(addr))
        out.StorageHash = acct->storageRoot;

    std::optional<trie::SecureTrie> storage;
    if (!out.StorageHash.isZero() && out.StorageHash != state::kEmptyRoot) {
        auto opened = trie::SecureTrie::open(nodes, out.StorageHash);
        if (!opened)
            return fail(opened.error());
        storage.emplace(std::move(*opened));
    }

    out.StorageProof.reserve(decoded.size());
    for (const auto& k : decoded) {
        storageProofResult sp;
        sp.Key = proofKeyText(k);
        if (storage) {
            ORVEX_TRY(proof, storage->prove(k.key.view()));
            sp.Proof = proofTexts(proof);
            sp.Value = toBigInt(st->getState(addr, uint256::fromBigEndian(k.key.view())));
        }
        out.StorageProof.push_back(std::move(sp));
    }

    ORVEX_TRY(accounts, trie::SecureTrie::open(nodes, snap.lastRoot));
    ORVEX_TRY(accountProof, accounts.prove(addr.view()));
    out.AccountProof = proofTexts(accountProof);

    out.Balance = toBigInt(st->getBalance(addr));
    out.Nonce = st->getNonce(addr);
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
    return e->StaticCall(from, to, data, gas);
}

BigInt OrvexApp::RPC_GetBalance(const Address& addr) {
    auto st = openState();
    return st ? toBigInt((*st)->getBalance(addr)) : BigInt(0);
}

std::uint64_t OrvexApp::RPC_GetTransactionCount(const Address& addr) {
    auto st = openState();
    return st ? (*st)->getNonce(addr) : 0;
}

std::uint64_t OrvexApp::RPC_GetPendingTransactionCount(const Address& addr) {
    const std::uint64_t committed = RPC_GetTransactionCount(addr);
    const auto admitted = nonceCache_->get(addr);
    return admitted ? std::max(committed, *admitted) : committed;
}

Bytes OrvexApp::RPC_GetCode(const Address& addr) {
    auto st = openState();
    if (!st)
        return {};
    auto code = (*st)->getCode(addr);
    return Bytes(code->begin(), code->end());
}

Hash OrvexApp::RPC_GetStorageAt(const Address& addr, const Hash& slot) {
    auto st = openState();
    if (!st)
        return Hash{};
    const auto word = (*st)->getState(addr, uint256::fromBigEndian(slot.view())).toBytes32();
    return Hash::fromRight(BytesView(word.data(), word.size()));
}

BigInt OrvexApp::RPC_GasPrice() {
    std::lock_guard lock(mu_);
    finalityCheckLocked();
    BigInt base = 0;
    if (auto it = index_.blockInfo.find(height_.load()); it != index_.blockInfo.end() &&
                                                         it->second && it->second->BaseFee)
        base = *it->second->BaseFee;
    return base + kGasPriceTip;
}

std::uint64_t OrvexApp::RPC_EstimateGas(const Address& from, const std::optional<Address>& to,
                                        const std::optional<BigInt>& value, BytesView data) {
    return estimateGas(from, to, value, data, nullptr);
}

std::expected<std::uint64_t, exec::CallError> OrvexApp::RPC_EstimateGasOrFailure(
    const Address& from, const std::optional<Address>& to, const std::optional<BigInt>& value,
    BytesView data) {
    exec::CallError failure;
    const std::uint64_t gas = estimateGas(from, to, value, data, &failure);
    if (!failure.error.message.empty())
        return std::unexpected(std::move(failure));
    return gas;
}

std::uint64_t OrvexApp::estimateGas(const Address& from, const std::optional<Address>& to,
                                    const std::optional<BigInt>& value, BytesView data,
                                    exec::CallError* failure) {
    {
        std::lock_guard lock(mu_);
        finalityCheckLocked();
    }
    // The trials run without the application lock: they work on a private state over the
    // executor's committed snapshot (as every other state read does), and holding the lock for
    // a dozen executions of up to the block gas limit would let any client stall finalization.

    auto* e = exec_.load(std::memory_order_acquire);
    if (e == nullptr)
        return kDefaultGasEstimate;
    const exec::StateSnapshot snap = e->stateSnapshot();
    if (!snap.parentHdr || !snap.stateDB)
        return kDefaultGasEstimate;
    auto opened = state::StateDB::open(snap.stateDB, snap.lastRoot);
    if (!opened)
        return kDefaultGasEstimate;
    state::StateDB& st = **opened;

    const core::Header& hdr = *snap.parentHdr;
    exec::CallEnvironment env;
    exec::fillCallEnvironment(env, e->chainConfig(), hdr, from, uint256{});
    thread_local evm::VM vm;
    evm::StateHost host(st, vm, env.revision, env.tx, evm::BlockHashFn{}, &env.extensions);

    // A value beyond 256 bits can never be paid; every trial then fails.
    const bool payable = !value || (*value >= 0 && fitsUint256(*value));
    const uint256 amount = value && payable ? toUint256(*value) : uint256{};

    // A transaction pays its intrinsic gas (base cost, call data, creation) before execution:
    // a trial with gas g runs the code with what is left of g, so the estimate covers both.
    // Without this, a contract call is estimated at its execution gas alone and runs out.
    const evm::Revision revision = host.revision();
    const auto intrinsic = core::intrinsicGas(
        data, {}, !to,
        core::IntrinsicGasRules{.homestead = revision >= evm::Revision::Homestead,
                                .istanbul = revision >= evm::Revision::Istanbul,
                                .berlin = revision >= evm::Revision::Berlin});
    if (!intrinsic)
        return kDefaultGasEstimate;

    // Why the last trial failed, for the caller that asks.
    exec::CallError lastFailure;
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
        st.revertToSnapshot(rev);
        return ok;
    };

    const std::uint64_t limit = hdr.gasLimit;
    std::uint64_t hi = limit;
    if (!trial(hi)) {
        if (failure != nullptr)
            *failure = std::move(lastFailure);
        return kDefaultGasEstimate;
    }
    std::uint64_t lo = std::min(hi, kTransferGas);
    while (lo < hi) {
        // lo + (hi - lo) / 2 is (hi + lo) / 2 without the overflow.
        const bool small = hi < 2 * kTransferGas && hi + lo < 2 * kTransferGas;
        const std::uint64_t mid = small ? kTransferGas : lo + (hi - lo) / 2;
        if (trial(mid))
            hi = mid;
        else
            lo = mid + 1;
        if (hi - lo <= kEstimateSlack)
            break;
    }
    return std::min(limit, hi + kEstimateMargin);
}

}  // namespace orvex::app
