/*
 * Strict RLP decoding from the front of a byte view. `parseHeader` is the one place that reads an
 * item's header, applies the canonical-form rules and checks the declared size against the input.
 * `readItem`, `readBytes` and `readList` then cut the payload and advance the view past the item.
 * The integer readers add width and leading-zero checks on top of `readBytes`. `decodeValue` walks
 * lists recursively into a `Value` tree under a depth limit and then requires the input to be used
 * up.
 */
#include "orvex/rlp/rlp.hpp"

#include <bit>
#include <cstring>
#include <string>

namespace orvex::rlp {
namespace {

// Fixed texts passed to `fail`; only `readBytesOfSize` builds its message at run time.
constexpr const char* kErrEnd = "rlp: unexpected end of input";
constexpr const char* kErrTooLarge = "rlp: value size exceeds available input length";
constexpr const char* kErrCanonSize = "rlp: non-canonical size information";
constexpr const char* kErrSingleByte = "rlp: non-canonical single byte";
constexpr const char* kErrCanonInt = "rlp: non-canonical integer (leading zero bytes)";
constexpr const char* kErrExpectedString = "rlp: expected string";
constexpr const char* kErrExpectedList = "rlp: expected list";
constexpr const char* kErrUintOverflow = "rlp: uint overflow";
constexpr const char* kErrMoreThanOne = "rlp: input contains more than one value";
constexpr const char* kErrTooDeep = "rlp: nesting too deep";

/// Shape of the item at the front of the input: its payload is at [headerLen, headerLen + len).
struct Header {
    const char* error = nullptr;  // set when the item is malformed
    bool isList = false;
    // 0 for a single byte below 0x80, which is its own payload.
    std::size_t headerLen = 0;
    std::size_t len = 0;
};

/// Checks the header at the front of `in` against every canonical-form rule and against the
/// input size. Inlined into each reader so the result stays in registers.
[[gnu::always_inline]] inline Header parseHeader(BytesView in) {
    Header h;
    const std::size_t avail = in.size();
    if (avail == 0) {
        h.error = kErrEnd;
        return h;
    }
    const std::uint8_t b = in[0];
    // A single byte below 0x80 is the whole item: headerLen 0, len 1.
    if (b < 0x80) {
        h.len = 1;
        return h;
    }
    h.isList = b >= 0xc0;
    // Short forms: 0x80..0xb7 give strings and 0xc0..0xf7 give lists of 0..55 bytes, so 0x83 is a
    // 3-byte string. `avail - 1` cannot wrap because `avail` is at least 1 here.
    if (b < 0xb8 || (b >= 0xc0 && b < 0xf8)) {
        h.headerLen = 1;
        h.len = b - (h.isList ? 0xc0u : 0x80u);
        // `in[1]` is read only when `len` is 1 and within the input, so that read stays in bounds.
        if (h.len > avail - 1)
            h.error = kErrTooLarge;
        // One byte below 0x80 has its own one-byte form.
        else if (!h.isList && h.len == 1 && in[1] < 0x80)
            h.error = kErrSingleByte;
        return h;
    }
    // 0xb8..0xbf for strings and 0xf8..0xff for lists; for example, 0xb9 has a 2-byte length.
    const std::size_t lenOfLen = b - (h.isList ? 0xf7u : 0xb7u);  // 1..8
    if (lenOfLen > avail - 1) {
        h.error = kErrTooLarge;
        return h;
    }
    // A zero first length byte would make the length longer than needed.
    if (in[1] == 0) {
        h.error = kErrCanonSize;
        return h;
    }
    std::size_t len = 0;
    // Reads the length big-endian; at most 8 bytes, so it fits a 64-bit size_t. For example, 0xb8
    // 0x38 gives 56.
    for (std::size_t i = 0; i < lenOfLen; ++i)
        len = (len << 8) | in[1 + i];
    // Since `lenOfLen` is at most `avail - 1`, `headerLen` is at most `avail`, so the size check
    // below cannot wrap.
    h.headerLen = 1 + lenOfLen;
    h.len = len;
    // The long form is only for payloads that do not fit the short one.
    if (len < 56)
        h.error = kErrCanonSize;
    else if (len > avail - h.headerLen)
        h.error = kErrTooLarge;
    return h;
}

// Zero arrives as 0x80, an empty payload, and gives 0. A single byte 0x00 is rejected as a leading
// zero. For readUint8, the input 0x82 0x01 0x00 has 2 payload bytes, which is more than 1, so it
// fails as an overflow.
template <typename T>
Result<T> readUintN(BytesView& in) {
    auto p = readBytes(in);
    if (!p)
        return fail(std::move(p.error()));
    if (p->size() > sizeof(T))
        return fail(kErrUintOverflow);
    if (!p->empty() && (*p)[0] == 0)
        return fail(kErrCanonInt);
    std::uint64_t v = 0;
    for (auto byte : *p)
        v = (v << 8) | byte;
    return static_cast<T>(v);
}

// Strings become views into the input. Lists are walked over their own payload, so a child can
// never read past its parent.
Result<Value> decodeNested(BytesView& in, std::size_t depth) {
    auto item = readItem(in);
    if (!item)
        return fail(std::move(item.error()));
    Value v;
    v.isList = item->isList;
    if (!item->isList) {
        v.bytes = item->payload;
        return v;
    }
    // Applies only to lists: lists at depths 0..255 decode, a list at depth 256 fails, and a
    // string at any depth is accepted.
    if (depth >= kMaxDepth)
        return fail(kErrTooDeep);
    BytesView rest = item->payload;
    while (!rest.empty()) {
        auto child = decodeNested(rest, depth + 1);
        if (!child)
            return fail(std::move(child.error()));
        v.items.push_back(std::move(*child));
    }
    return v;
}

}  // namespace

Result<Item> readItem(BytesView& in) {
    const Header h = parseHeader(in);
    if (h.error)
        return fail(h.error);
    Item item;
    item.isList = h.isList;
    // The sizes were checked in `parseHeader`, so both subspans lie inside `in`.
    item.payload = in.subspan(h.headerLen, h.len);
    item.encoded = in.first(h.headerLen + h.len);
    in = in.subspan(h.headerLen + h.len);
    return item;
}

Result<BytesView> readBytes(BytesView& in) {
    const Header h = parseHeader(in);
    if (h.error)
        return fail(h.error);
    if (h.isList)
        return fail(kErrExpectedString);
    const BytesView payload = in.subspan(h.headerLen, h.len);
    in = in.subspan(h.headerLen + h.len);
    return payload;
}

Result<BytesView> readList(BytesView& in) {
    const Header h = parseHeader(in);
    if (h.error)
        return fail(h.error);
    if (!h.isList)
        return fail(kErrExpectedList);
    const BytesView payload = in.subspan(h.headerLen, h.len);
    in = in.subspan(h.headerLen + h.len);
    return payload;
}

Result<std::uint8_t> readUint8(BytesView& in) {
    return readUintN<std::uint8_t>(in);
}

Result<std::uint32_t> readUint32(BytesView& in) {
    return readUintN<std::uint32_t>(in);
}

Result<std::uint64_t> readUint64(BytesView& in) {
    return readUintN<std::uint64_t>(in);
}

// Takes a string payload of up to 32 bytes with no leading zero, and zero as an empty payload.
Result<uint256> readUint256(BytesView& in) {
    auto p = readBytes(in);
    if (!p)
        return fail(std::move(p.error()));
    if (p->size() > 32)
        return fail(kErrUintOverflow);
    if (!p->empty() && (*p)[0] == 0)
        return fail(kErrCanonInt);
    // Right-align into a zeroed 32-byte buffer, then read whole big-endian words.
    std::uint8_t buf[32] = {};
    if (!p->empty())
        std::memcpy(buf + 32 - p->size(), p->data(), p->size());
    uint256 v;
    // `w[3]` takes the first 8 bytes, the most significant, and `w[0]` the last. For example,
    // payload 0x01 0x00 puts 1 and 0 in buf[30] and buf[31], so `w[0]` is 256.
    for (std::size_t i = 0; i < 4; ++i) {
        std::uint64_t word;
        std::memcpy(&word, buf + 8 * i, 8);
        if constexpr (std::endian::native == std::endian::little)
            word = std::byteswap(word);
        v.w[3 - i] = word;
    }
    return v;
}

// On a wrong length the message gives both counts, for example "expected a 20-byte string, got 19
// bytes".
Result<BytesView> readBytesOfSize(BytesView& in, std::size_t n) {
    auto p = readBytes(in);
    if (!p)
        return fail(std::move(p.error()));
    if (p->size() != n)
        return fail("rlp: expected a " + std::to_string(n) + "-byte string, got " +
                    std::to_string(p->size()) + " bytes");
    return *p;
}

// Checks only the headers of top-level items and skips their payloads unread. It fails at the
// first malformed item.
Result<std::size_t> countItems(BytesView listPayload) {
    std::size_t n = 0;
    while (!listPayload.empty()) {
        const Header h = parseHeader(listPayload);
        if (h.error)
            return fail(h.error);
        listPayload = listPayload.subspan(h.headerLen + h.len);
        ++n;
    }
    return n;
}

Status expectEnd(BytesView in) {
    if (!in.empty())
        return fail(kErrMoreThanOne);
    return ok();
}

Result<Value> decodeValue(BytesView in) {
    auto v = decodeNested(in, 0);
    if (!v)
        return v;
    // Anything after the one item, even well-formed items, is an error.
    if (auto end = expectEnd(in); !end)
        return fail(std::move(end.error()));
    return v;
}

}  // namespace orvex::rlp
