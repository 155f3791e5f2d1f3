#pragma once

// Ethereum transactions and the chain's stable-gas type (74).
//
// A `Transaction` is immutable once built and shared: its transaction hash and encoded size are
// fixed at construction, and it caches the sender a signer derived for it (safe to share across
// threads). The one exception is `decodeInto`/`reset`, for an object its owner alone holds: it
// lets a hot path decode transaction after transaction into one object, reusing its buffers.
//
// Forms: the "binary" form is the EIP-2718 envelope (a legacy RLP list, or a type byte followed
// by the RLP payload); it is what blocks, `ApplyTx` and the RPC gateway carry.

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"
#include "orvex/common/uint256.hpp"

namespace orvex::core {

/// EIP-2718 transaction types known to the engine.
enum class TxType : std::uint8_t {
    Legacy = 0,
    AccessList = 1,  // EIP-2930
    DynamicFee = 2,  // EIP-1559
    Blob = 3,        // EIP-4844 (decode and hash only; never executable here)
    StableGas = 74,  // 0x4A: dynamic fee, gas paid in a token
};

inline constexpr std::uint8_t kStableGasTxType = 74;

/// Error texts the engine reports verbatim.
inline constexpr const char* kErrTxTypeNotSupported = "transaction type not supported";
inline constexpr const char* kErrTypedTxTooShort = "typed transaction too short";

/// One EIP-2930 access-list entry.
struct AccessTuple {
    Address address;
    std::vector<Hash> storageKeys;
    friend bool operator==(const AccessTuple&, const AccessTuple&) = default;
};
using AccessList = std::vector<AccessTuple>;

/// Number of storage keys over all entries.
std::size_t accessListStorageKeys(const AccessList& list);

/// The decoded fields of any transaction type. Fields a type does not have stay zero/empty.
/// For legacy and access-list transactions `gasTipCap == gasFeeCap == gas price`.
struct TxData {
    TxType type = TxType::Legacy;
    uint256 chainId;  // typed transactions only; legacy derives it from `v`
    std::uint64_t nonce = 0;
    uint256 gasTipCap;
    uint256 gasFeeCap;
    std::uint64_t gas = 0;
    std::optional<Address> to;  // absent = contract creation
    uint256 value;
    Bytes data;
    AccessList accessList;
    // Blob (type 3).
    uint256 maxFeePerBlobGas;
    std::vector<Hash> blobHashes;
    // Stable gas (type 74).
    Address token;
    uint256 maxTokenAmt;
    Bytes permit;
    std::uint64_t gasUnitsMax = 0;
    // Signature: for typed transactions `v` is the y-parity; for legacy the raw V
    // (27/28, or 35 + 2 * chain id + parity under EIP-155).
    uint256 v;
    uint256 r;
    uint256 s;

    friend bool operator==(const TxData&, const TxData&) = default;
};

/// The stable-gas fields of a transaction as the execution message takes them.
struct StableGasInfo {
    bool isStableGas = false;
    Address token;
    std::optional<uint256> maxTokenAmt;
    std::optional<Bytes> permit;
    std::uint64_t gasUnitsMax = 0;
};

class Transaction {
  public:
    /// An empty object for `decodeInto`: zero fields, zero hash, size 0, no cached sender.
    Transaction() = default;
    /// Builds a transaction from its fields (computes its hash and size).
    explicit Transaction(TxData data);
    Transaction(const Transaction& other);
    Transaction& operator=(const Transaction& other);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&& other) noexcept;
    ~Transaction() = default;

    /// Strict decoding of the binary form. Errors: "typed transaction too short",
    /// "transaction type not supported", or the RLP decoder's text.
    static Result<Transaction> decode(BytesView binary);

    /// Decodes into this object, reusing its buffers; the result (fields, hash, size, empty
    /// sender cache) equals `decode(binary)`, with the same errors. On failure the object is
    /// left empty, as `reset()` leaves it. Not safe while another thread reads the object.
    Status decodeInto(BytesView binary);
    /// The same, given the Keccak-256 of `binary` (computed by the caller, several at once).
    Status decodeInto(BytesView binary, const Hash& binaryHash);

    /// Empties the object (as default-constructed) but keeps the capacity of its buffers.
    /// Not safe while another thread reads the object.
    void reset();

    /// Binary form (legacy RLP list, or type byte + RLP payload).
    Bytes encode() const;
    /// Appends the binary form to `out`.
    void encodeTo(Bytes& out) const;

    /// Keccak-256 of the binary form.
    const Hash& hash() const { return hash_; }
    /// Size of the binary form in bytes.
    std::uint64_t size() const { return size_; }

    const TxData& inner() const { return d_; }
    TxType type() const { return d_.type; }
    std::uint8_t typeByte() const { return static_cast<std::uint8_t>(d_.type); }
    std::uint64_t nonce() const { return d_.nonce; }
    std::uint64_t gas() const { return d_.gas; }
    const std::optional<Address>& to() const { return d_.to; }
    const uint256& value() const { return d_.value; }
    const Bytes& data() const { return d_.data; }
    const AccessList& accessList() const { return d_.accessList; }
    /// Gas price for legacy/access-list; the fee cap for the fee-market types.
    const uint256& gasPrice() const { return d_.gasFeeCap; }
    const uint256& gasFeeCap() const { return d_.gasFeeCap; }
    const uint256& gasTipCap() const { return d_.gasTipCap; }
    const uint256& maxFeePerBlobGas() const { return d_.maxFeePerBlobGas; }
    const std::vector<Hash>& blobHashes() const { return d_.blobHashes; }
    /// Chain id: the field for typed transactions; derived from V for legacy (0 when
    /// unprotected).
    uint256 chainId() const;
    const uint256& v() const { return d_.v; }
    const uint256& r() const { return d_.r; }
    const uint256& s() const { return d_.s; }

    /// False only for a legacy transaction without EIP-155 replay protection.
    bool isProtected() const;
    /// Fee-market types (2, 3, 74) price gas by tip and fee caps.
    bool isDynamicFee() const {
        return d_.type == TxType::DynamicFee || d_.type == TxType::Blob ||
               d_.type == TxType::StableGas;
    }

    /// Gas price actually paid for a base fee: min(tip cap, fee cap - base fee) + base fee for
    /// fee-market types, the gas price otherwise; without a base fee the fee cap. Callers make
    /// sure fee cap >= base fee (the result is the fee cap otherwise).
    uint256 effectiveGasPrice(const uint256* baseFee) const;
    /// Tip per gas above `baseFee`; fails ("max fee per gas less than block base fee") when the
    /// fee cap is below the base fee.
    Result<uint256> effectiveGasTip(const uint256& baseFee) const;
    /// gas * gas price + value (the most the sender may spend); `overflow` when above 2^256.
    uint256 cost(bool* overflow = nullptr) const;

    /// Stable-gas fields; isStableGas false and zero values for every other type.
    StableGasInfo StableGasFields() const;

    /// A copy carrying the given signature values (r, s, v raw as stored in `v`).
    Transaction withSignature(const uint256& v, const uint256& r, const uint256& s) const;

    /// Sender cache used by the signers: the sender derived by a signer identified by `key`.
    bool cachedSender(std::uint64_t key, const uint256& chainId, Address& out) const;
    void cacheSender(std::uint64_t key, const uint256& chainId, const Address& addr) const;

  private:
    struct Decoded {};
    Transaction(TxData data, const Hash& hash, std::uint64_t size, Decoded);
    void seal();
    void clearCaches();
    bool readCache(std::uint64_t& key, uint256& chainId, Address& out) const;

    TxData d_;
    Hash hash_;
    std::uint64_t size_ = 0;

    // Sender cache: 0 empty, 1 being written, 2 ready.
    mutable std::atomic<std::uint8_t> senderState_{0};
    mutable std::uint64_t senderKey_ = 0;
    mutable uint256 senderChainId_;
    mutable Address sender_;
};

/// Decodes the binary form (same as `Transaction::decode`).
inline Result<Transaction> decodeTransaction(BytesView binary) {
    return Transaction::decode(binary);
}

/// RLP payload (list) of the fields that are signed, prefixed by the type byte for typed
/// transactions: the signing hash is Keccak-256 of this. `chainId` is the id signed over for
/// legacy EIP-155 (0 = unprotected Frontier form) and for the typed types 1-3; type 74 signs
/// its own chain id field.
Bytes signingPayload(const TxData& d, const uint256& chainId, bool eip155);

// Intrinsic gas and static validity checks (done at admission and at execution start).

/// Intrinsic gas under the given rules (Homestead: creation costs 53000; Istanbul: 16 per
/// non-zero data byte instead of 68; Berlin: access-list costs). Fails on uint64 overflow
/// ("gas uint64 overflow").
struct IntrinsicGasRules {
    bool homestead = true;
    bool istanbul = true;
    bool berlin = true;
};
Result<std::uint64_t> intrinsicGas(BytesView data,
                                   const AccessList& accessList,
                                   bool isCreate,
                                   const IntrinsicGasRules& rules);

/// Static validity at London: intrinsic gas, nonce below 2^64-1, fee cap >= tip cap,
/// gas * fee cap within 256 bits. Error texts follow the engine's ("intrinsic gas too low",
/// "nonce has max value", "max priority fee per gas higher than max fee per gas",
/// "gas uint64 overflow", ...).
Status validateTransaction(const Transaction& tx, const IntrinsicGasRules& rules = {});

}  // namespace orvex::core
