#pragma once

// Recursive Length Prefix encoding, and strict decoding that rejects every non-canonical form.
//
// API CONTRACT (namespace orvex::rlp):
// Encoding appends to a Bytes buffer:
//   void appendBytes(Bytes& out, BytesView s);            // string item
//   void appendUint(Bytes& out, std::uint64_t v);          // minimal big-endian, 0 -> 0x80
//   void appendUint256(Bytes& out, const uint256& v);
//   void appendListHeader(Bytes& out, std::size_t payloadLen);
//   std::size_t listHeaderSize(std::size_t payloadLen);
//   Bytes encodeBytes(BytesView s);  Bytes encodeUint(std::uint64_t v);
//   Bytes encodeList(BytesView payload);                   // header + payload
//   class ListBuilder { ListBuilder& bytes(BytesView); ListBuilder& uint(uint64_t);
//                       ListBuilder& uint256(const uint256&); ListBuilder& raw(BytesView encoded);
//                       Bytes finish() const; }            // collects items, wraps them in a list
// Decoding reads from the front of a view and advances it:
//   struct Item { bool isList; BytesView payload; BytesView encoded; };
//   Result<Item> readItem(BytesView& in);                  // any item, canonical form enforced
//   Result<BytesView> readBytes(BytesView& in);            // a string item's payload
//   Result<BytesView> readList(BytesView& in);             // a list item's payload
//   Result<std::uint8_t> readUint8(BytesView& in); readUint32, readUint64 likewise
//   Result<uint256> readUint256(BytesView& in);            // leading zeros rejected, >32 bytes rejected
//   template <std::size_t N> Result<FixedBytes<N>> readFixed(BytesView& in); // exactly N bytes
//   Result<std::size_t> countItems(BytesView listPayload);
//   Status expectEnd(BytesView in);                        // "trailing bytes" style error if not empty
// Error texts name the fault: "rlp: non-canonical size information", "rlp: value size exceeds
// available input length", "rlp: non-canonical integer (leading zero bytes)", "rlp: expected
// string", "rlp: expected list", "rlp: uint overflow", "rlp: input contains more than one value",
// "rlp: non-canonical single byte" (wording may follow the Ethereum engine's own texts).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"
#include "orvex/common/uint256.hpp"

namespace orvex::rlp {

// ---- Encoding ----

/// Appends `s` as a string item (a single byte below 0x80 stands for itself).
void appendBytes(Bytes& out, BytesView s);
/// Appends `v` as an integer: minimal big-endian bytes, 0 -> 0x80.
void appendUint(Bytes& out, std::uint64_t v);
void appendUint256(Bytes& out, const uint256& v);
/// Appends the header of a list whose items take `payloadLen` bytes; the items follow.
void appendListHeader(Bytes& out, std::size_t payloadLen);
/// Size of the header `appendListHeader` writes for `payloadLen` (also the string header size
/// for a string of that length that is not a single byte below 0x80).
std::size_t listHeaderSize(std::size_t payloadLen);
/// Size of `s` once encoded as a string item.
std::size_t bytesEncodedSize(BytesView s);
/// Size of `v` once encoded as an integer item.
std::size_t uintEncodedSize(std::uint64_t v);
std::size_t uint256EncodedSize(const uint256& v);

Bytes encodeBytes(BytesView s);
Bytes encodeUint(std::uint64_t v);
Bytes encodeUint256(const uint256& v);
/// Header + payload, where `payload` already holds the encoded items.
Bytes encodeList(BytesView payload);

/// Collects items and wraps them in a list: `ListBuilder().uint(nonce).bytes(to).finish()`.
class ListBuilder {
public:
    ListBuilder& bytes(BytesView s) {
        appendBytes(payload_, s);
        return *this;
    }
    ListBuilder& uint(std::uint64_t v) {
        appendUint(payload_, v);
        return *this;
    }
    ListBuilder& uint256(const orvex::uint256& v) {
        appendUint256(payload_, v);
        return *this;
    }
    /// Appends an already encoded item (a nested list, for instance) as is.
    ListBuilder& raw(BytesView encoded) {
        payload_.insert(payload_.end(), encoded.begin(), encoded.end());
        return *this;
    }
    Bytes finish() const;
    /// Appends the list to `out` instead of returning a new buffer.
    void finishInto(Bytes& out) const;
    const Bytes& payload() const { return payload_; }

private:
    Bytes payload_;
};

// ---- Decoding ----
// Every reader takes the item at the front of `in`, advances `in` past it on success and leaves
// it unspecified on failure. Sizes are checked against the input before anything is read, so a
// huge declared length in a short input is an error, never an allocation.

/// One item: `payload` is the string bytes or the list's encoded items, `encoded` the whole
/// item header included. Both point into the input.
struct Item {
    bool isList = false;
    BytesView payload;
    BytesView encoded;
};

Result<Item> readItem(BytesView& in);
/// A string item's payload.
Result<BytesView> readBytes(BytesView& in);
/// A list item's payload (its encoded items).
Result<BytesView> readList(BytesView& in);
/// Integers: canonical (no leading zero bytes, zero is 0x80), and must fit the width.
Result<std::uint8_t> readUint8(BytesView& in);
Result<std::uint32_t> readUint32(BytesView& in);
Result<std::uint64_t> readUint64(BytesView& in);
Result<uint256> readUint256(BytesView& in);
/// A string of exactly `n` bytes.
Result<BytesView> readBytesOfSize(BytesView& in, std::size_t n);

template <std::size_t N>
Result<FixedBytes<N>> readFixed(BytesView& in) {
    auto b = readBytesOfSize(in, N);
    if (!b)
        return fail(std::move(b.error()));
    FixedBytes<N> out;
    std::memcpy(out.data(), b->data(), N);
    return out;
}
inline Result<Address> readAddress(BytesView& in) {
    auto f = readFixed<20>(in);
    if (!f)
        return fail(std::move(f.error()));
    return Address{*f};
}
inline Result<Hash> readHash(BytesView& in) {
    auto f = readFixed<32>(in);
    if (!f)
        return fail(std::move(f.error()));
    return Hash{*f};
}

/// Number of items in a list payload, each checked to be well formed at the top level.
Result<std::size_t> countItems(BytesView listPayload);
/// Error unless `in` is empty: for the end of a list payload or of a whole input.
Status expectEnd(BytesView in);

/// Nesting limit of `decodeValue`, far beyond anything Ethereum data uses.
inline constexpr std::size_t kMaxDepth = 256;

/// A generic decoded tree; views point into the input.
struct Value {
    bool isList = false;
    BytesView bytes;            // a string's payload
    std::vector<Value> items;   // a list's items
};

/// Strictly decodes `in` as exactly one item, lists descended into and every level checked,
/// nesting bounded by kMaxDepth.
Result<Value> decodeValue(BytesView in);
/// Appends the encoding of `v`.
void appendValue(Bytes& out, const Value& v);

}  // namespace orvex::rlp
