#include "orvex/rlp/rlp.hpp"

#include <string>

namespace orvex::rlp {
namespace {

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

/// Reads the header at the front of `in` without error allocation on the happy path.
/// Returns nullptr on success and the error text otherwise.
const char* parseHeader(BytesView in, Item& item, std::size_t& total) {
    if (in.empty())
        return kErrEnd;
    const std::uint8_t b = in[0];
    const std::size_t avail = in.size();
    std::size_t headerLen;
    std::size_t len;
    if (b < 0x80) {
        item.isList = false;
        item.payload = in.first(1);
        item.encoded = item.payload;
        total = 1;
        return nullptr;
    }
    if (b < 0xb8 || (b >= 0xc0 && b < 0xf8)) {
        item.isList = b >= 0xc0;
        headerLen = 1;
        len = b - (item.isList ? 0xc0u : 0x80u);
        if (len > avail - 1)
            return kErrTooLarge;
        // One byte below 0x80 has its own one-byte form.
        if (!item.isList && len == 1 && in[1] < 0x80)
            return kErrSingleByte;
    } else {
        item.isList = b >= 0xc0;
        const std::size_t lenOfLen = b - (item.isList ? 0xf7u : 0xb7u);  // 1..8
        if (lenOfLen > avail - 1)
            return kErrTooLarge;
        if (in[1] == 0)
            return kErrCanonSize;
        len = 0;
        for (std::size_t i = 0; i < lenOfLen; ++i)
            len = (len << 8) | in[1 + i];
        // The long form is only for payloads that do not fit the short one.
        if (len < 56)
            return kErrCanonSize;
        headerLen = 1 + lenOfLen;
        if (len > avail - headerLen)
            return kErrTooLarge;
    }
    item.payload = in.subspan(headerLen, len);
    total = headerLen + len;
    item.encoded = in.first(total);
    return nullptr;
}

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
    Item item;
    std::size_t total = 0;
    if (const char* err = parseHeader(in, item, total))
        return fail(err);
    in = in.subspan(total);
    return item;
}

Result<BytesView> readBytes(BytesView& in) {
    Item item;
    std::size_t total = 0;
    if (const char* err = parseHeader(in, item, total))
        return fail(err);
    if (item.isList)
        return fail(kErrExpectedString);
    in = in.subspan(total);
    return item.payload;
}

Result<BytesView> readList(BytesView& in) {
    Item item;
    std::size_t total = 0;
    if (const char* err = parseHeader(in, item, total))
        return fail(err);
    if (!item.isList)
        return fail(kErrExpectedList);
    in = in.subspan(total);
    return item.payload;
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

Result<uint256> readUint256(BytesView& in) {
    auto p = readBytes(in);
    if (!p)
        return fail(std::move(p.error()));
    if (p->size() > 32)
        return fail(kErrUintOverflow);
    if (!p->empty() && (*p)[0] == 0)
        return fail(kErrCanonInt);
    uint256 v;
    // Byte k from the end is bit 8k of the value.
    const std::size_t n = p->size();
    for (std::size_t k = 0; k < n; ++k)
        v.w[k / 8] |= std::uint64_t{(*p)[n - 1 - k]} << (8 * (k % 8));
    return v;
}

Result<BytesView> readBytesOfSize(BytesView& in, std::size_t n) {
    auto p = readBytes(in);
    if (!p)
        return fail(std::move(p.error()));
    if (p->size() != n)
        return fail("rlp: expected a " + std::to_string(n) + "-byte string, got " +
                    std::to_string(p->size()) + " bytes");
    return *p;
}

Result<std::size_t> countItems(BytesView listPayload) {
    std::size_t n = 0;
    Item item;
    std::size_t total = 0;
    while (!listPayload.empty()) {
        if (const char* err = parseHeader(listPayload, item, total))
            return fail(err);
        listPayload = listPayload.subspan(total);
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
    if (auto end = expectEnd(in); !end)
        return fail(std::move(end.error()));
    return v;
}

}  // namespace orvex::rlp
