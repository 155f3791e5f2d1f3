/*
 * Decides, for each fork generation, which transaction types, signing hashes and V encodings are
 * accepted, then recovers and caches senders and builds signatures. accept is the shared gate: it
 * checks type support and chain id and brings V to the 27/28 form, and checkedRecoveryId then
 * validates r, s and V. sender and adoptSender both pass through accept, and both write the
 * transaction's sender cache under a key made from the generation and the chain id.
 * signTransaction runs hash, then signs, then calls signatureValues, so signing fails on the same
 * type and chain checks.
 */
#include "orvex/core/signer.hpp"

#include <string>
#include <utility>

#include "orvex/core/chain_config.hpp"
#include "orvex/crypto/keccak.hpp"
#include "orvex/crypto/secp256k1.hpp"

namespace orvex::core {

namespace {

// Builds the prefix plus both chain ids in decimal, for example "invalid chain id for signer: have
// 6 want 5".
std::unexpected<Error> chainIdMismatch(const uint256& have, const uint256& want) {
    return fail(std::string(kErrInvalidChainId) + ": have " + toDecimal(have) + " want " +
                toDecimal(want));
}

/// The recovery id of a signature whose V is in the 27/28 form, once r, s and V are valid.
Result<std::uint8_t> checkedRecoveryId(const uint256& r, const uint256& s, const uint256& vb,
                                       bool homestead) {
    // Rejects a V of two or more significant bytes before low64 can drop its high bits, so a huge
    // V cannot pass as 27 or 28.
    if (vb.countSignificantBytes() > 1)
        return fail(kErrInvalidSig);
    const std::uint64_t v = vb.low64();
    if (v != 27 && v != 28)
        return fail(kErrInvalidSig);
    // 27 maps to recovery id 0 and 28 maps to 1.
    const auto recid = static_cast<std::uint8_t>(v - 27);
    if (!crypto::validSignatureValues(recid, r, s, homestead))
        return fail(kErrInvalidSig);
    return recid;
}

Hash keccakOf(const Bytes& b) {
    return crypto::keccak256(b);
}

}  // namespace

Signer::Signer(SignerKind kind, const uint256& chainId) : kind_(kind), chainId_(chainId) {}

bool Signer::supports(TxType t) const {
    switch (t) {
        case TxType::Legacy:
            return true;
        case TxType::AccessList:
            return kind_ >= SignerKind::Berlin;
        case TxType::DynamicFee:
        case TxType::StableGas:
            return kind_ >= SignerKind::London;
        case TxType::Blob:
            return kind_ >= SignerKind::Cancun;
    }
    return false;
}

Hash Signer::hash(const Transaction& tx) const {
    const TxData& d = tx.inner();
    if (d.type == TxType::Legacy) {
        // A chain-0 signer signs in the unprotected form but still verifies chain-0 protected
        // transactions (V 35/36) over the replay-protected hash.
        const bool eip155 = kind_ >= SignerKind::EIP155 && (!chainId_.isZero() || tx.isProtected());
        return keccakOf(signingPayload(d, chainId_, eip155));
    }
    return keccakOf(signingPayload(d, chainId_, false));
}

Result<Signer::Acceptance> Signer::accept(const Transaction& tx) const {
    const TxData& d = tx.inner();
    if (!supports(d.type))
        return fail(kErrTxTypeNotSupported);
    Acceptance a;
    if (d.type == TxType::Legacy) {
        // Protected legacy is recognised only from EIP-155 on; earlier generations read V raw, so
        // 35 and above fail in checkedRecoveryId.
        if (kind_ >= SignerKind::EIP155 && tx.isProtected()) {
            // Example with chain 1 and V 38: once the id matches, 38 - 2 - 8 gives 28, which is
            // recovery id 1.
            const uint256 have = tx.chainId();
            if (have != chainId_)
                return chainIdMismatch(have, chainId_);
            // V = 35 + 2 * chainId + parity  ->  27 + parity.
            a.v = d.v - (chainId_ << 1u) - uint256{8};
        } else {
            // Unprotected: the Frontier signing hash, low s from Homestead on.
            a.v = d.v;
            a.unprotected = true;
            a.lowS = kind_ >= SignerKind::Homestead;
        }
    } else {
        // Typed transactions must name this signer's chain exactly, so a zero chain id fails here
        // unless the signer is also for chain 0.
        if (d.chainId != chainId_)
            return chainIdMismatch(d.chainId, chainId_);
        // Typed V holds the parity 0 or 1 and is shifted to 27/28 so that one check serves every
        // type; a stored 27 becomes 54 and is rejected.
        a.v = d.v + uint256{27};
    }
    // lowS is still true here for typed and protected legacy transactions, so only unprotected
    // legacy under Frontier may use a high s.
    ORVEX_TRY(recid, checkedRecoveryId(d.r, d.s, a.v, a.lowS));
    a.recid = recid;
    return a;
}

Result<Address> Signer::sender(const Transaction& tx) const {
    // The cache is keyed by generation and chain id, so a sender recovered under one signer is not
    // returned to a different signer.
    const std::uint64_t key = static_cast<std::uint64_t>(kind_) + 1;
    Address cached;
    if (tx.cachedSender(key, chainId_, cached))
        return cached;
    ORVEX_TRY(a, accept(tx));
    const TxData& d = tx.inner();
    // Unprotected legacy is recovered over the chain-free hash even when this signer has a
    // non-zero chain id, which hash(tx) would fold in.
    const Hash digest =
        a.unprotected ? keccakOf(signingPayload(d, uint256{}, false)) : hash(tx);
    auto from = crypto::recoverAddress(digest, d.r, d.s, a.recid);
    // Only a successful recovery is cached; a failure is computed again on each call.
    if (from)
        tx.cacheSender(key, chainId_, *from);
    return from;
}

bool Signer::adoptSender(const Transaction& tx, const Address& known) const {
    // A zero address is refused; otherwise the cache is written under the same key that sender
    // reads, so recovery is skipped.
    if (known.isZero() || !accept(tx))
        return false;
    tx.cacheSender(static_cast<std::uint64_t>(kind_) + 1, chainId_, known);
    return true;
}

Result<SignatureValues> Signer::signatureValues(const Transaction& tx, BytesView sig) const {
    if (sig.size() != 65)
        return fail("wrong size for signature: got " + std::to_string(sig.size()) + ", want 65");
    SignatureValues out;
    out.r = uint256::fromBigEndian(sig.data(), 32);
    out.s = uint256::fromBigEndian(sig.data() + 32, 32);
    // The last byte is the recovery id as produced by crypto::sign.
    const std::uint8_t recid = sig[64];
    const TxData& d = tx.inner();
    if (!supports(d.type))
        return fail(kErrTxTypeNotSupported);
    if (d.type == TxType::Legacy) {
        // Example: chain 1 with recovery id 1 gives V 38, while a chain-0 or pre-EIP-155 signer
        // gives 28.
        if (kind_ >= SignerKind::EIP155 && !chainId_.isZero())
            out.v = uint256{recid} + uint256{35} + (chainId_ << 1u);
        else
            out.v = uint256{recid} + uint256{27};
        return out;
    }
    // A zero chain id in the transaction is accepted here; sender recovery rejects it later.
    if (!d.chainId.isZero() && d.chainId != chainId_)
        return chainIdMismatch(d.chainId, chainId_);
    // Typed transactions store the bare parity as V.
    out.v = uint256{recid};
    return out;
}

Signer makeSigner(const ChainConfig& config, std::uint64_t number, std::uint64_t time) {
    const uint256 id = config.chainIdOrZero();
    // Generations are checked newest first, so the latest active one wins.
    if (config.IsCancun(number, time))
        return Signer::cancun(id);
    if (config.IsLondon(number))
        return Signer::london(id);
    if (config.IsBerlin(number))
        return Signer::berlin(id);
    if (config.IsEIP155(number))
        return Signer::eip155(id);
    // Frontier and Homestead signers carry chain id zero whatever the config holds.
    if (config.IsHomestead(number))
        return Signer::homestead();
    return Signer::frontier();
}

Result<Transaction> signTransaction(TxData data, const Signer& signer, const Hash& secretKey) {
    Transaction unsigned_(std::move(data));
    // The unsigned transaction is hashed exactly as this signer hashes it for recovery.
    const Hash digest = signer.hash(unsigned_);
    auto sig = crypto::sign(digest, secretKey);
    if (!sig)
        return fail(sig.error().wrap("sign transaction"));
    // r, s and recid are packed into the 65-byte form so that signing goes through the same
    // signatureValues checks as an external signature.
    std::uint8_t raw[65];
    sig->r.toBigEndian(raw);
    sig->s.toBigEndian(raw + 32);
    raw[64] = sig->recid;
    auto values = signer.signatureValues(unsigned_, BytesView{raw, 65});
    if (!values)
        return fail(std::move(values.error()));
    return unsigned_.withSignature(values->v, values->r, values->s);
}

}  // namespace orvex::core
