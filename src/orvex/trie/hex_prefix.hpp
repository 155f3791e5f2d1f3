#pragma once

// Nibble paths and their hex-prefix ("compact") encoding, the form in which leaf and extension
// nodes carry their partial keys.

#include <cstdint>
#include <span>
#include <vector>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"

namespace orvex::trie {

/// A key split into 4-bit nibbles, most significant first, one nibble per byte.
using Nibbles = std::vector<std::uint8_t>;

/// Two nibbles per key byte.
Nibbles toNibbles(BytesView key);
void appendNibbles(Nibbles& out, BytesView key);

/// Size of the hex-prefix encoding of `nibbleCount` nibbles.
constexpr std::size_t hexPrefixSize(std::size_t nibbleCount) {
    return nibbleCount / 2 + 1;
}
/// Writes the hex-prefix encoding (flag nibble: 2 for a leaf, +1 for an odd length) to `out`,
/// which must hold hexPrefixSize(path.size()) bytes.
void hexPrefixWrite(std::span<const std::uint8_t> path, bool leaf, std::uint8_t* out);
Bytes hexPrefixEncode(std::span<const std::uint8_t> path, bool leaf);

struct HexPrefixPath {
    Nibbles path;
    bool leaf = false;
};
/// Fails on an empty input, an unknown flag or a non-zero padding nibble.
Result<HexPrefixPath> hexPrefixDecode(BytesView encoded);

}  // namespace orvex::trie
