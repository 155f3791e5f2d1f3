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

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"
#include "orvex/common/uint256.hpp"

namespace orvex::rlp {
}  // namespace orvex::rlp
