// The binary forms of every transaction type: RLP payloads and EIP-2718 envelopes, decoding
// (into a new object or into a reused one) and encoding, for hashing and for signing.

#include "orvex/core/transaction.hpp"

#include <string>
#include <utility>

#include "orvex/crypto/keccak.hpp"
#include "orvex/rlp/rlp.hpp"

namespace orvex::core {

namespace {

// Names used in RLP error texts. Values outside the enum fall back to the generic name.
const char* typeName(TxType t) {
    switch (t) {
        case TxType::Legacy:
            return "types.LegacyTx";
        case TxType::AccessList:
            return "types.AccessListTx";
        case TxType::DynamicFee:
            return "types.DynamicFeeTx";
        case TxType::Blob:
            return "types.BlobTx";
        case TxType::StableGas:
            return "types.StableGasTx";
    }
    return "types.Transaction";
}

// ---------------------------------------------------------------------------------------------
// Encoding

std::size_t accessListPayloadSize(const AccessList& list) {
    // Each tuple is a 21-byte address item, 33 bytes per key, and two list headers. For one key:
    // keys = 33, tuple = 21 + 1 + 33 = 55, and the tuple with its 1-byte header takes 56.
    std::size_t total = 0;
    for (const auto& t : list) {
        const std::size_t keys = 33 * t.storageKeys.size();
        const std::size_t tuple = 21 + rlp::listHeaderSize(keys) + keys;
        total += rlp::listHeaderSize(tuple) + tuple;
    }
    return total;
}

// Must compute sizes exactly as `accessListPayloadSize` does, or the outer header would disagree
// with the bytes written.
void appendAccessList(Bytes& out, const AccessList& list) {
    rlp::appendListHeader(out, accessListPayloadSize(list));
    for (const auto& t : list) {
        const std::size_t keys = 33 * t.storageKeys.size();
        const std::size_t tuple = 21 + rlp::listHeaderSize(keys) + keys;
        rlp::appendListHeader(out, tuple);
        rlp::appendBytes(out, t.address.view());
        rlp::appendListHeader(out, keys);
        for (const auto& k : t.storageKeys)
            rlp::appendBytes(out, k.view());
    }
}

// An absent recipient is written as an empty string, which `FieldReader::to` reads back as
// contract creation.
void appendTo(Bytes& out, const std::optional<Address>& to) {
    if (to)
        rlp::appendBytes(out, to->view());
    else
        rlp::appendBytes(out, BytesView{});
}

// Each 32-byte hash takes 33 bytes: a one-byte string header plus the hash.
void appendHashes(Bytes& out, const std::vector<Hash>& hashes) {
    rlp::appendListHeader(out, 33 * hashes.size());
    for (const auto& h : hashes)
        rlp::appendBytes(out, h.view());
}

enum class Form { Full, Signing };

/// RLP list payload (without list header) of a transaction's fields. For the signing form of
/// typed transactions `chainId` replaces the chain id field (type 74 keeps its own); for legacy
/// a non-zero `eip155` appends [chainId, 0, 0].
void appendPayload(Bytes& p, const TxData& d, Form form, const uint256& chainId, bool eip155) {
    // Legacy writes nonce, gas price (kept in `gasFeeCap`), gas, to, value and data. The full form
    // adds v, r, s. The signing form adds [chainId, 0, 0] only under EIP-155, and otherwise stops
    // at six fields.
    const bool full = form == Form::Full;
    if (d.type == TxType::Legacy) {
        rlp::appendUint(p, d.nonce);
        rlp::appendUint256(p, d.gasFeeCap);
        rlp::appendUint(p, d.gas);
        appendTo(p, d.to);
        rlp::appendUint256(p, d.value);
        rlp::appendBytes(p, d.data);
        if (full) {
            rlp::appendUint256(p, d.v);
            rlp::appendUint256(p, d.r);
            rlp::appendUint256(p, d.s);
        } else if (eip155) {
            rlp::appendUint256(p, chainId);
            rlp::appendUint(p, 0);
            rlp::appendUint(p, 0);
        }
        return;
    }
    // The full form writes the stored chain id. The signing form substitutes the argument, except
    // for type 74, which signs its own field.
    const bool ownChainId = full || d.type == TxType::StableGas;
    rlp::appendUint256(p, ownChainId ? d.chainId : chainId);
    rlp::appendUint(p, d.nonce);
    // Type 1 carries one gas price field; types 2, 3 and 74 carry tip cap then fee cap.
    if (d.type == TxType::AccessList) {
        rlp::appendUint256(p, d.gasFeeCap);
    } else {
        rlp::appendUint256(p, d.gasTipCap);
        rlp::appendUint256(p, d.gasFeeCap);
    }
    rlp::appendUint(p, d.gas);
    appendTo(p, d.to);
    rlp::appendUint256(p, d.value);
    rlp::appendBytes(p, d.data);
    appendAccessList(p, d.accessList);
    // Type-specific fields come after the access list and before the signature, in the order the
    // decoder reads them.
    if (d.type == TxType::Blob) {
        rlp::appendUint256(p, d.maxFeePerBlobGas);
        appendHashes(p, d.blobHashes);
    } else if (d.type == TxType::StableGas) {
        rlp::appendBytes(p, d.token.view());
        rlp::appendUint256(p, d.maxTokenAmt);
        rlp::appendBytes(p, d.permit);
        rlp::appendUint(p, d.gasUnitsMax);
    }
    if (full) {
        rlp::appendUint256(p, d.v);
        rlp::appendUint256(p, d.r);
        rlp::appendUint256(p, d.s);
    }
}

/// Type byte (typed only), list header, payload.
void appendEnvelope(Bytes& out, const TxData& d, const Bytes& payload) {
    // The payload is built separately because the list header's length depends on the payload
    // size.
    if (d.type != TxType::Legacy)
        out.push_back(static_cast<std::uint8_t>(d.type));
    rlp::appendListHeader(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
}

// A reservation guess only. If the encoding is larger, appends still grow the buffer.
std::size_t estimateSize(const TxData& d) {
    return 160 + d.data.size() + d.permit.size() + 33 * d.blobHashes.size() +
           accessListPayloadSize(d.accessList);
}

// ---------------------------------------------------------------------------------------------
// Decoding

/// Reads the fields of one transaction list in order, naming the type in its errors.
class FieldReader {
  public:
    // `in_` is consumed from the front by each rlp read, so the fields must be requested in wire
    // order.
    FieldReader(BytesView payload, TxType type) : in_(payload), type_(type) {}

    // `need()` runs first so that a missing field reports "too few elements for <type>" rather
    // than the RLP decoder's text.
    Result<std::uint64_t> u64() {
        if (auto s = need(); !s)
            return fail(std::move(s.error()));
        return rlp::readUint64(in_);
    }
    Result<uint256> u256() {
        if (auto s = need(); !s)
            return fail(std::move(s.error()));
        return rlp::readUint256(in_);
    }
    Result<BytesView> bytes() {
        if (auto s = need(); !s)
            return fail(std::move(s.error()));
        return rlp::readBytes(in_);
    }
    // Exactly 20 bytes are required. Unlike `to()`, an empty string fails with the "too short"
    // text.
    Result<Address> address() {
        ORVEX_TRY(b, bytes());
        if (b.size() != 20)
            return fail(addressSizeError(b.size()));
        return Address::fromRight(b);
    }
    Result<std::optional<Address>> to() {
        ORVEX_TRY(b, bytes());
        if (b.empty())
            return std::optional<Address>{};
        if (b.size() != 20)
            return fail(addressSizeError(b.size()));
        return std::optional<Address>{Address::fromRight(b)};
    }
    /// Fills `out` (emptied first, its capacity kept).
    Status accessList(AccessList& out) {
        // Clearing rather than reassigning keeps the vector's capacity for the reused object in
        // `decodeInto`.
        out.clear();
        if (auto s = need(); !s)
            return fail(std::move(s.error()));
        ORVEX_TRY(list, rlp::readList(in_));
        // Each entry takes at least 23 bytes of input, which bounds the reservation.
        out.reserve(list.size() / 23);
        while (!list.empty()) {
            ORVEX_TRY(tuple, rlp::readList(list));
            // The tuple must have an address element. The check at 606 does the same for the keys
            // list, and 609 rejects a third element.
            if (tuple.empty())
                return fail("rlp: too few elements for types.AccessTuple");
            ORVEX_TRY(addrBytes, rlp::readBytes(tuple));
            if (addrBytes.size() != 20)
                return fail(addressSizeError(addrBytes.size()));
            AccessTuple t;
            t.address = Address::fromRight(addrBytes);
            if (tuple.empty())
                return fail("rlp: too few elements for types.AccessTuple");
            ORVEX_TRY(keys, rlp::readList(tuple));
            if (!tuple.empty())
                return fail("rlp: input list has too many elements for types.AccessTuple");
            t.storageKeys.reserve(keys.size() / 33);
            while (!keys.empty()) {
                ORVEX_TRY(k, rlp::readBytes(keys));
                // Storage keys must be exactly 32 bytes, and the error names whether the key was
                // too long or too short.
                if (k.size() != 32)
                    return fail(k.size() > 32 ? "rlp: input string too long for common.Hash"
                                              : "rlp: input string too short for common.Hash");
                t.storageKeys.push_back(Hash::fromRight(k));
            }
            out.push_back(std::move(t));
        }
        return ok();
    }
    /// Fills `out` (emptied first, its capacity kept).
    Status hashes(std::vector<Hash>& out) {
        out.clear();
        if (auto s = need(); !s)
            return fail(std::move(s.error()));
        ORVEX_TRY(list, rlp::readList(in_));
        // Each hash item takes 33 bytes of input, which bounds this reservation.
        out.reserve(list.size() / 33);
        while (!list.empty()) {
            ORVEX_TRY(k, rlp::readBytes(list));
            if (k.size() != 32)
                return fail(k.size() > 32 ? "rlp: input string too long for common.Hash"
                                          : "rlp: input string too short for common.Hash");
            out.push_back(Hash::fromRight(k));
        }
        return ok();
    }
    // Called after the last field. Any bytes left in the list mean extra elements and reject the
    // transaction.
    Status end() const {
        if (!in_.empty())
            return fail(std::string("rlp: input list has too many elements for ") +
                        typeName(type_));
        return ok();
    }

  private:
    Status need() const {
        if (in_.empty())
            return fail(std::string("rlp: too few elements for ") + typeName(type_));
        return ok();
    }
    static std::string addressSizeError(std::size_t n) {
        return n > 20 ? "rlp: input string too long for common.Address"
                      : "rlp: input string too short for common.Address";
    }

    BytesView in_;
    TxType type_;
};

// Every field is read before `d` is touched, so a malformed list leaves `d` as it was. `data` is a
// view into the input until it is copied into `d`.
Status decodeLegacy(BytesView payload, TxData& d) {
    FieldReader r(payload, TxType::Legacy);
    d.type = TxType::Legacy;
    ORVEX_TRY(nonce, r.u64());
    ORVEX_TRY(gasPrice, r.u256());
    ORVEX_TRY(gas, r.u64());
    ORVEX_TRY(to, r.to());
    ORVEX_TRY(value, r.u256());
    ORVEX_TRY(data, r.bytes());
    ORVEX_TRY(v, r.u256());
    ORVEX_TRY(rr, r.u256());
    ORVEX_TRY(ss, r.u256());
    if (auto e = r.end(); !e)
        return e;
    d.nonce = nonce;
    // The single gas price goes into both caps, which lets `effectiveGasPrice` and
    // `effectiveGasTip` treat legacy like the fee-market types.
    d.gasTipCap = gasPrice;
    d.gasFeeCap = gasPrice;
    d.gas = gas;
    d.to = to;
    d.value = value;
    d.data.assign(data.begin(), data.end());
    d.v = v;
    d.r = rr;
    d.s = ss;
    return ok();
}

// Unlike legacy, this assigns some fields as it reads, including the access list, which is filled
// directly into `d`. A failure can therefore leave `d` partly written, and `decodeInto` resets the
// object after such a failure.
Status decodeTyped(TxType type, BytesView payload, TxData& d) {
    FieldReader r(payload, type);
    d.type = type;
    ORVEX_TRY(chainId, r.u256());
    ORVEX_TRY(nonce, r.u64());
    d.chainId = chainId;
    d.nonce = nonce;
    if (type == TxType::AccessList) {
        ORVEX_TRY(gasPrice, r.u256());
        d.gasTipCap = gasPrice;
        d.gasFeeCap = gasPrice;
    } else {
        ORVEX_TRY(tip, r.u256());
        ORVEX_TRY(feeCap, r.u256());
        d.gasTipCap = tip;
        d.gasFeeCap = feeCap;
    }
    ORVEX_TRY(gas, r.u64());
    d.gas = gas;
    // The blob recipient goes through `address()`, so an empty recipient fails with "too short"
    // instead of meaning creation.
    if (type == TxType::Blob) {
        // A blob transaction cannot create a contract: the recipient is mandatory.
        ORVEX_TRY(to, r.address());
        d.to = to;
    } else {
        ORVEX_TRY(to, r.to());
        d.to = to;
    }
    ORVEX_TRY(value, r.u256());
    ORVEX_TRY(data, r.bytes());
    if (auto e = r.accessList(d.accessList); !e)
        return e;
    d.value = value;
    if (type == TxType::Blob) {
        ORVEX_TRY(maxFeePerBlobGas, r.u256());
        if (auto e = r.hashes(d.blobHashes); !e)
            return e;
        d.maxFeePerBlobGas = maxFeePerBlobGas;
    } else if (type == TxType::StableGas) {
        ORVEX_TRY(token, r.address());
        ORVEX_TRY(maxTokenAmt, r.u256());
        ORVEX_TRY(permit, r.bytes());
        ORVEX_TRY(gasUnitsMax, r.u64());
        d.token = token;
        d.maxTokenAmt = maxTokenAmt;
        d.permit.assign(permit.begin(), permit.end());
        d.gasUnitsMax = gasUnitsMax;
    }
    ORVEX_TRY(v, r.u256());
    ORVEX_TRY(rr, r.u256());
    ORVEX_TRY(ss, r.u256());
    if (auto e = r.end(); !e)
        return e;
    // `data` and the signature are stored only after `end()` accepts the list.
    d.data.assign(data.begin(), data.end());
    d.v = v;
    d.r = rr;
    d.s = ss;
    return ok();
}

/// Empties `d` as a default `TxData`, keeping the capacity of its buffers.
void clearTxData(TxData& d) {
    // Lists every field of `TxData`. A field not reset here would carry over from the previous
    // transaction through `decodeInto`, which is expected to equal a fresh `decode`.
    d.type = TxType::Legacy;
    d.chainId = uint256{};
    d.nonce = 0;
    d.gasTipCap = uint256{};
    d.gasFeeCap = uint256{};
    d.gas = 0;
    d.to.reset();
    d.value = uint256{};
    d.data.clear();
    d.accessList.clear();
    d.maxFeePerBlobGas = uint256{};
    d.blobHashes.clear();
    d.token = Address{};
    d.maxTokenAmt = uint256{};
    d.permit.clear();
    d.gasUnitsMax = 0;
    d.v = uint256{};
    d.r = uint256{};
    d.s = uint256{};
}

/// Decodes the binary form into `d`, which holds no other transaction's fields (default or
/// emptied by `clearTxData`): fields the type lacks are left as they are.
Status decodeFields(BytesView binary, TxData& d) {
    // A first byte above 0x7f is an RLP list header, i.e. a legacy transaction. For example, 0xf8
    // means legacy, while 0x02 is the dynamic-fee type.
    if (!binary.empty() && binary[0] > 0x7f) {
        BytesView in = binary;
        ORVEX_TRY(payload, rlp::readList(in));
        if (auto e = rlp::expectEnd(in); !e)
            return fail(std::move(e.error()));
        if (auto e = decodeLegacy(payload, d); !e)
            return fail(std::move(e.error()));
    } else {
        // Empty input also lands here, because `binary.empty()` fails the test above, and is
        // reported as too short.
        if (binary.size() <= 1)
            return fail(kErrTypedTxTooShort);
        TxType type;
        switch (binary[0]) {
            case 1:
                type = TxType::AccessList;
                break;
            case 2:
                type = TxType::DynamicFee;
                break;
            case 3:
                type = TxType::Blob;
                break;
            case kStableGasTxType:
                type = TxType::StableGas;
                break;
            default:
                // Type byte 0 and every unlisted value are rejected here, before any RLP is read.
                return fail(kErrTxTypeNotSupported);
        }
        BytesView in = binary.subspan(1);
        ORVEX_TRY(payload, rlp::readList(in));
        // Exactly one list must follow the envelope prefix. Trailing bytes after it fail
        // `expectEnd`.
        if (auto e = rlp::expectEnd(in); !e)
            return fail(std::move(e.error()));
        if (auto e = decodeTyped(type, payload, d); !e)
            return fail(std::move(e.error()));
    }
    return ok();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Transaction: binary forms

Result<Transaction> Transaction::decode(BytesView binary) {
    TxData d;
    if (auto e = decodeFields(binary, d); !e)
        return fail(std::move(e.error()));
    // The hash is taken over the input bytes and the size is the input length, with no
    // re-encoding.
    return Transaction(std::move(d), crypto::keccak256(binary), binary.size(), Decoded{});
}

Status Transaction::decodeInto(BytesView binary) {
    return decodeInto(binary, crypto::keccak256(binary));
}

Status Transaction::decodeInto(BytesView binary, const Hash& binaryHash) {
    // Resetting first meets `decodeFields`' precondition. For example, blob hashes left by a
    // previous blob transaction would otherwise survive decoding a type-2 transaction.
    reset();
    if (auto e = decodeFields(binary, d_); !e) {
        // A half-filled object must never pass for a transaction.
        reset();
        return e;
    }
    // The caller's hash is stored without being checked against `binary`.
    hash_ = binaryHash;
    size_ = binary.size();
    return ok();
}

void Transaction::reset() {
    clearTxData(d_);
    clearCaches();
}

void Transaction::encodeTo(Bytes& out) const {
    Bytes payload;
    payload.reserve(estimateSize(d_));
    appendPayload(payload, d_, Form::Full, uint256{}, false);
    // The 10 extra bytes cover the type byte and a list header of up to 9 bytes.
    out.reserve(out.size() + payload.size() + 10);
    appendEnvelope(out, d_, payload);
}

Bytes Transaction::encode() const {
    Bytes out;
    encodeTo(out);
    return out;
}

// Builds the same envelope as `encodeTo` but from the signing form. Its Keccak-256 is the signing
// hash.
Bytes signingPayload(const TxData& d, const uint256& chainId, bool eip155) {
    Bytes payload;
    payload.reserve(estimateSize(d));
    appendPayload(payload, d, Form::Signing, chainId, eip155);
    Bytes out;
    out.reserve(payload.size() + 10);
    appendEnvelope(out, d, payload);
    return out;
}

#undef ORVEX_TRY

}  // namespace orvex::core
