#pragma once

// The socket transport's framing: each message is preceded by its length as an unsigned
// LEB128 varint (the encoding Go's binary.PutUvarint writes).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvex::abci {

/// Longest varint of a 64-bit value.
inline constexpr std::size_t kMaxVarintBytes = 10;

/// Appends `v` as an unsigned varint.
void appendUvarint(std::string& out, std::uint64_t v);

enum class VarintStatus : std::uint8_t { Ok, NeedMore, Overflow };

struct VarintRead {
    VarintStatus status = VarintStatus::NeedMore;
    std::uint64_t value = 0;
    std::size_t length = 0;  ///< bytes the varint took, when Ok
};

/// Reads an unsigned varint from the front of `buf`. NeedMore when `buf` ends inside it;
/// Overflow when it does not fit in 64 bits.
VarintRead readUvarint(std::string_view buf);

}  // namespace orvex::abci
