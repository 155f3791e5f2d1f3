#pragma once

// Transaction signers: which signing hash and V encoding a block accepts, and sender recovery.

#include <cstdint>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"
#include "orvex/common/uint256.hpp"
#include "orvex/core/transaction.hpp"

namespace orvex::core {

struct ChainConfig;

inline constexpr const char* kErrInvalidChainId = "invalid chain id for signer";
inline constexpr const char* kErrInvalidSig = "invalid transaction v, r, s values";

/// The signer generations, oldest first. Each accepts what the earlier ones accept.
enum class SignerKind : std::uint8_t {
    Frontier,   // legacy only, V 27/28, high s allowed
    Homestead,  // legacy only, low s
    EIP155,     // + replay-protected legacy
    Berlin,     // + access-list (type 1)
    London,     // + dynamic fee (type 2) and stable gas (type 74)
    Cancun,     // + blob (type 3)
};

/// r, s and the raw V to store in a transaction.
struct SignatureValues {
    uint256 r;
    uint256 s;
    uint256 v;
};

/// A value type: a generation and the chain id it signs for (zero for Frontier/Homestead).
class Signer {
  public:
    Signer() = default;
    Signer(SignerKind kind, const uint256& chainId);

    static Signer frontier() { return {SignerKind::Frontier, uint256{}}; }
    static Signer homestead() { return {SignerKind::Homestead, uint256{}}; }
    static Signer eip155(const uint256& chainId) { return {SignerKind::EIP155, chainId}; }
    static Signer berlin(const uint256& chainId) { return {SignerKind::Berlin, chainId}; }
    static Signer london(const uint256& chainId) { return {SignerKind::London, chainId}; }
    static Signer cancun(const uint256& chainId) { return {SignerKind::Cancun, chainId}; }

    SignerKind kind() const { return kind_; }
    const uint256& chainId() const { return chainId_; }

    /// Recovers the sender; errors: "transaction type not supported", "invalid chain id for
    /// signer: have %d want %d", "invalid transaction v, r, s values", or the recovery error.
    /// The result is cached in the transaction.
    Result<Address> sender(const Transaction& tx) const;

    /// Hands the transaction a sender derived earlier from the same signed bytes (a cache keyed
    /// by transaction hash), so that `sender` need not recover it again. The signer's own
    /// checks (type, chain id, V, r and s) still run; false, and nothing cached, when they fail.
    /// Every signer that accepts a transaction recovers the same address from it, so a sender
    /// derived by any accepting signer is the right one.
    bool adoptSender(const Transaction& tx, const Address& known) const;

    /// Signing hash of `tx` under this signer.
    Hash hash(const Transaction& tx) const;

    /// Turns a 65-byte signature [r || s || recid] into the transaction's r, s, V.
    Result<SignatureValues> signatureValues(const Transaction& tx, BytesView sig65) const;

    friend bool operator==(const Signer&, const Signer&) = default;

  private:
    /// What recovery needs once this signer has accepted the transaction.
    struct Acceptance {
        uint256 v;            // V in the 27/28 form
        std::uint8_t recid = 0;
        bool unprotected = false;  // legacy signed over the Frontier hash
        bool lowS = true;
    };
    Result<Acceptance> accept(const Transaction& tx) const;

    /// Whether this generation accepts the transaction's type.
    bool supports(TxType t) const;

    SignerKind kind_ = SignerKind::Frontier;
    uint256 chainId_;
};

/// The signer for a block: Cancun when the configured Cancun time has passed, else London,
/// Berlin, EIP-155, Homestead or Frontier by the activation blocks.
Signer makeSigner(const ChainConfig& config, std::uint64_t number, std::uint64_t time);

/// Signs `data` with `secretKey` under `signer` (tests and tools).
Result<Transaction> signTransaction(TxData data, const Signer& signer, const Hash& secretKey);

}  // namespace orvex::core
