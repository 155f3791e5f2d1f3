#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvex/common/uint256.hpp"

namespace orvex::evm {

/// Largest memory a frame may reach. Far beyond what any gas limit pays for (its expansion costs
/// more than 2^45 gas), so sizes past it are simply out of gas and never allocated.
inline constexpr std::uint64_t kMaxMemorySize = std::uint64_t{1} << 32;

/// Gas for `words` 32-byte words of memory: 3 per word plus words^2/512.
constexpr std::int64_t memoryCost(std::uint64_t words) noexcept {
    return static_cast<std::int64_t>(3 * words + words * words / 512);
}

/// Cost per word of copying or hashing `size` bytes.
constexpr std::int64_t wordCost(std::uint64_t size, std::int64_t perWord) noexcept {
    return static_cast<std::int64_t>((size + 31) / 32) * perWord;
}

/// A frame's memory: a byte buffer that only grows, in whole words, zero-filled. One per call
/// depth, reused across frames so that its capacity survives.
class Memory {
public:
    /// Empties the memory for a new frame, keeping the allocation.
    void reset() noexcept { buf_.clear(); }
    std::uint8_t* data() noexcept { return buf_.data(); }
    const std::uint8_t* data() const noexcept { return buf_.data(); }
    std::size_t size() const noexcept { return buf_.size(); }

    /// Check if [offset, offset + size) is already inside the memory, or empty: no expansion and
    /// no charge.
    bool covers(const uint256& offset, std::uint64_t size) const noexcept {
        return size == 0 || (offset.fitsUint64() && offset.low64() <= kMaxMemorySize &&
                             offset.low64() + size <= buf_.size());
    }
    bool covers(const uint256& offset, const uint256& size) const noexcept {
        return size.isZero() || (size.fitsUint64() && size.low64() <= kMaxMemorySize &&
                                 covers(offset, size.low64()));
    }

    /// Charges `gas` for growing to cover [offset, offset + size) and grows. Returns false when
    /// out of gas. An empty range never expands, whatever its offset.
    bool expand(std::int64_t& gas, std::uint64_t offset, std::uint64_t size) {
        if (size == 0)
            return true;
        if (offset > kMaxMemorySize || size > kMaxMemorySize)
            return false;
        const std::uint64_t end = offset + size;
        if (end <= buf_.size())
            return true;
        return grow(gas, end);
    }
    bool expand(std::int64_t& gas, const uint256& offset, const uint256& size) {
        if (size.isZero())
            return true;
        if (!offset.fitsUint64() || !size.fitsUint64())
            return false;
        return expand(gas, offset.low64(), size.low64());
    }

private:
    bool grow(std::int64_t& gas, std::uint64_t end) {
        const std::uint64_t newWords = (end + 31) / 32;
        const std::uint64_t oldWords = buf_.size() / 32;
        gas -= memoryCost(newWords) - memoryCost(oldWords);
        if (gas < 0)
            return false;
        buf_.resize(static_cast<std::size_t>(newWords * 32));
        return true;
    }

    std::vector<std::uint8_t> buf_;
};

}  // namespace orvex::evm
