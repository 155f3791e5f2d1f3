/*
 * RLP encoding into a growing byte buffer. `appendHeader` chooses the short or long header form
 * for strings and lists. Integers are written as minimal big-endian bytes by `putBigEndian`, with
 * a uint256 written word by word from its top non-zero word down. The `*EncodedSize` functions
 * compute the same lengths the appenders produce, and the `encode*` helpers use them, or fixed
 * bounds, to reserve before appending.
 */
#include "orvex/rlp/rlp.hpp"

#include <bit>

namespace orvex::rlp {
namespace {

/// Bytes needed for `v` in minimal big-endian form (0 for zero).
inline std::size_t byteLength(std::uint64_t v) {
    // bit_width rounded up to whole bytes: 0 gives 0, 255 gives 1 and 256 gives 2.
    return (static_cast<std::size_t>(std::bit_width(v)) + 7) / 8;
}

/// Writes the low `n` bytes of `v` big-endian at `p`.
inline void putBigEndian(std::uint8_t* p, std::uint64_t v, std::size_t n) {
    // Fills from the last position backward, shifting `v` down 8 bits each step.
    for (std::size_t i = n; i-- > 0; v >>= 8)
        p[i] = static_cast<std::uint8_t>(v);
}

/// Header of an item of `len` payload bytes; `shortBase` is 0x80 for strings, 0xc0 for lists.
inline void appendHeader(Bytes& out, std::size_t len, std::uint8_t shortBase) {
    // For example, length 56 for a string gives 0xb8 0x38: 0x80 + 55 + 1, then the 1-byte length.
    if (len < 56) {
        out.push_back(static_cast<std::uint8_t>(shortBase + len));
        return;
    }
    const std::size_t n = byteLength(len);
    const std::size_t at = out.size();
    out.resize(at + 1 + n);
    out[at] = static_cast<std::uint8_t>(shortBase + 55 + n);
    putBigEndian(out.data() + at + 1, len, n);
}

// Scans from the top word down: `w[1]` = 1 with zero words above it gives 8 + 1 = 9 bytes.
std::size_t uint256Length(const uint256& v) {
    for (std::size_t i = 4; i-- > 0;)
        if (v.w[i] != 0)
            return i * 8 + byteLength(v.w[i]);
    return 0;
}

}  // namespace

std::size_t listHeaderSize(std::size_t payloadLen) {
    return payloadLen < 56 ? 1 : 1 + byteLength(payloadLen);
}

// The empty string encodes as the 1 byte 0x80.
std::size_t bytesEncodedSize(BytesView s) {
    if (s.size() == 1 && s[0] < 0x80)
        return 1;
    return listHeaderSize(s.size()) + s.size();
}

// 0 encodes as 0x80 and 0x7f as itself, both 1 byte; 0x80 needs 2 bytes.
std::size_t uintEncodedSize(std::uint64_t v) {
    return v < 0x80 ? 1 : 1 + byteLength(v);
}

std::size_t uint256EncodedSize(const uint256& v) {
    const std::size_t n = uint256Length(v);
    // Zero and values below 0x80 are one byte; a single byte from 0x80 up needs its header.
    if (n == 0 || (n == 1 && v.w[0] < 0x80))
        return 1;
    return 1 + n;
}

void appendBytes(Bytes& out, BytesView s) {
    if (s.size() == 1 && s[0] < 0x80) {
        out.push_back(s[0]);
        return;
    }
    appendHeader(out, s.size(), 0x80);
    out.insert(out.end(), s.begin(), s.end());
}

// For example, 0x400 gives 0x82 0x04 0x00. At most 8 payload bytes, so the short header always
// fits.
void appendUint(Bytes& out, std::uint64_t v) {
    if (v == 0) {
        out.push_back(0x80);
    } else if (v < 0x80) {
        out.push_back(static_cast<std::uint8_t>(v));
    } else {
        const std::size_t n = byteLength(v);
        const std::size_t at = out.size();
        out.resize(at + 1 + n);
        out[at] = static_cast<std::uint8_t>(0x80 + n);
        putBigEndian(out.data() + at + 1, v, n);
    }
}

// Values within the low word use the 64-bit path, so zero and small values get their one-byte
// forms.
void appendUint256(Bytes& out, const uint256& v) {
    if (v.w[1] == 0 && v.w[2] == 0 && v.w[3] == 0) {
        appendUint(out, v.w[0]);
        return;
    }
    // 9 to 32 bytes, so the prefix 0x80 + n stays in the short form.
    const std::size_t n = uint256Length(v);  // > 8 here
    const std::size_t at = out.size();
    out.resize(at + 1 + n);
    std::uint8_t* p = out.data() + at;
    *p++ = static_cast<std::uint8_t>(0x80 + n);
    // For example, n = 9 gives top = 1 and topBytes = 1; then `w[0]` follows as a full 8 bytes.
    const std::size_t top = (n - 1) / 8;  // most significant non-zero word
    const std::size_t topBytes = n - top * 8;
    putBigEndian(p, v.w[top], topBytes);
    p += topBytes;
    for (std::size_t i = top; i-- > 0; p += 8)
        putBigEndian(p, v.w[i], 8);
}

void appendListHeader(Bytes& out, std::size_t payloadLen) {
    appendHeader(out, payloadLen, 0xc0);
}

Bytes encodeBytes(BytesView s) {
    Bytes out;
    out.reserve(bytesEncodedSize(s));
    appendBytes(out, s);
    return out;
}

Bytes encodeUint(std::uint64_t v) {
    Bytes out;
    // 9 is the largest size: a header byte and 8 value bytes.
    out.reserve(9);
    appendUint(out, v);
    return out;
}

Bytes encodeUint256(const uint256& v) {
    Bytes out;
    // At most a header byte and 32 value bytes.
    out.reserve(33);
    appendUint256(out, v);
    return out;
}

Bytes encodeList(BytesView payload) {
    Bytes out;
    out.reserve(listHeaderSize(payload.size()) + payload.size());
    appendListHeader(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes ListBuilder::finish() const {
    return encodeList(payload_);
}

// Writes straight into `out`, without the temporary buffer that `finish` allocates.
void ListBuilder::finishInto(Bytes& out) const {
    appendListHeader(out, payload_.size());
    out.insert(out.end(), payload_.begin(), payload_.end());
}

void appendValue(Bytes& out, const Value& v) {
    if (!v.isList) {
        appendBytes(out, v.bytes);
        return;
    }
    // Items are encoded first so the header can state their total size.
    Bytes payload;
    // Each list level encodes its items into its own buffer before the header can be written.
    for (const auto& item : v.items)
        appendValue(payload, item);
    appendListHeader(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace orvex::rlp
