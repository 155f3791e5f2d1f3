/*
 * Splits byte keys into nibbles and converts nibble paths to and from the hex-prefix form, whose
 * first nibble flags leaf versus extension and odd length. hexPrefixEncode sizes a buffer with
 * hexPrefixSize and fills it through hexPrefixWrite; hexPrefixDecode checks the flag byte, then
 * reuses appendNibbles for the bytes after it.
 */
#include "orvex/trie/hex_prefix.hpp"

namespace orvex::trie {

void appendNibbles(Nibbles& out, BytesView key) {
    const std::size_t base = out.size();
    // Grows once, then writes by index, high nibble first: bytes {0xab, 0x01} append 0xa, 0xb,
    // 0x0, 0x1 after whatever `out` held.
    out.resize(base + key.size() * 2);
    for (std::size_t i = 0; i < key.size(); ++i) {
        out[base + 2 * i] = static_cast<std::uint8_t>(key[i] >> 4);
        out[base + 2 * i + 1] = static_cast<std::uint8_t>(key[i] & 0x0f);
    }
}

Nibbles toNibbles(BytesView key) {
    Nibbles n;
    appendNibbles(n, key);
    return n;
}

void hexPrefixWrite(std::span<const std::uint8_t> path, bool leaf, std::uint8_t* out) {
    const bool odd = (path.size() & 1) != 0;
    const unsigned flag = (leaf ? 2u : 0u) + (odd ? 1u : 0u);
    std::size_t i = 0;
    // An odd count puts the first nibble in the flag byte so the rest pair evenly: leaf path
    // {15,1,12,11,8} gives flag 3 and bytes 0x3f, 0x1c, 0xb8.
    if (odd) {
        out[0] = static_cast<std::uint8_t>((flag << 4) | path[0]);
        i = 1;
    } else {
        // An even count leaves the flag byte's low nibble as zero padding.
        out[0] = static_cast<std::uint8_t>(flag << 4);
    }
    std::uint8_t* p = out + 1;
    for (; i < path.size(); i += 2)
        *p++ = static_cast<std::uint8_t>((path[i] << 4) | path[i + 1]);
}

Bytes hexPrefixEncode(std::span<const std::uint8_t> path, bool leaf) {
    Bytes out(hexPrefixSize(path.size()));
    hexPrefixWrite(path, leaf, out.data());
    return out;
}

Result<HexPrefixPath> hexPrefixDecode(BytesView encoded) {
    if (encoded.empty())
        return fail("hex-prefix: empty path");
    const unsigned flag = encoded[0] >> 4;
    if (flag > 3)
        return fail("hex-prefix: invalid flag");
    HexPrefixPath out;
    out.leaf = (flag & 2) != 0;
    const bool odd = (flag & 1) != 0;
    // Non-zero padding is rejected so that each path has exactly one accepted encoding.
    if (!odd && (encoded[0] & 0x0f) != 0)
        return fail("hex-prefix: non-zero padding");
    out.path.reserve(encoded.size() * 2);
    if (odd)
        out.path.push_back(static_cast<std::uint8_t>(encoded[0] & 0x0f));
    appendNibbles(out.path, encoded.subspan(1));
    return out;
}

}  // namespace orvex::trie
