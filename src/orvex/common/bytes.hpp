#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

inline BytesView asBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view asChars(BytesView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

/// Fixed-size byte string; the base of Address and Hash. Compares and hashes by content.
template <std::size_t N>
struct FixedBytes {
    static constexpr std::size_t kSize = N;
    std::array<std::uint8_t, N> bytes{};

    constexpr FixedBytes() = default;
    /// Copies `src` right-aligned when shorter, keeps its last N bytes when longer.
    static FixedBytes fromRight(BytesView src) {
        FixedBytes out;
        if (src.size() >= N)
            std::memcpy(out.bytes.data(), src.data() + (src.size() - N), N);
        else if (!src.empty())
            std::memcpy(out.bytes.data() + (N - src.size()), src.data(), src.size());
        return out;
    }

    constexpr std::uint8_t* data() { return bytes.data(); }
    constexpr const std::uint8_t* data() const { return bytes.data(); }
    static constexpr std::size_t size() { return N; }
    constexpr std::uint8_t& operator[](std::size_t i) { return bytes[i]; }
    constexpr std::uint8_t operator[](std::size_t i) const { return bytes[i]; }
    constexpr auto begin() const { return bytes.begin(); }
    constexpr auto end() const { return bytes.end(); }
    BytesView view() const { return {bytes.data(), N}; }
    operator BytesView() const { return view(); }
    Bytes toBytes() const { return Bytes(bytes.begin(), bytes.end()); }

    bool isZero() const {
        for (auto b : bytes)
            if (b != 0)
                return false;
        return true;
    }

    // Word by word rather than through memcmp, which the compiler leaves as a call: these are
    // the keys of the state's and the indexes' tables, compared on every lookup.
    friend constexpr bool operator==(const FixedBytes& a, const FixedBytes& b) noexcept {
        if consteval {
            return a.bytes == b.bytes;
        }
        std::uint64_t diff = 0;
        std::size_t i = 0;
        for (; i + 8 <= N; i += 8)
            diff |= a.word64(i) ^ b.word64(i);
        if constexpr (N % 8 >= 4) {
            std::uint32_t x;
            std::uint32_t y;
            std::memcpy(&x, a.bytes.data() + i, 4);
            std::memcpy(&y, b.bytes.data() + i, 4);
            diff |= x ^ y;
            i += 4;
        }
        for (; i < N; ++i)
            diff |= static_cast<std::uint64_t>(a.bytes[i] ^ b.bytes[i]);
        return diff == 0;
    }
    friend constexpr std::strong_ordering operator<=>(const FixedBytes& a,
                                                      const FixedBytes& b) noexcept {
        if consteval {
            return a.bytes <=> b.bytes;
        }
        std::size_t i = 0;
        for (; i + 8 <= N; i += 8) {
            // Byte order is the order of the words read big-endian.
            const std::uint64_t x = __builtin_bswap64(a.word64(i));
            const std::uint64_t y = __builtin_bswap64(b.word64(i));
            if (x != y)
                return x <=> y;
        }
        for (; i < N; ++i)
            if (a.bytes[i] != b.bytes[i])
                return a.bytes[i] <=> b.bytes[i];
        return std::strong_ordering::equal;
    }

private:
    std::uint64_t word64(std::size_t at) const noexcept {
        std::uint64_t w;
        std::memcpy(&w, bytes.data() + at, 8);
        return w;
    }
};

/// 20-byte account address.
struct Address : FixedBytes<20> {
    using FixedBytes<20>::FixedBytes;
    Address() = default;
    Address(const FixedBytes<20>& f) : FixedBytes<20>(f) {}
    static Address fromRight(BytesView src) { return Address{FixedBytes<20>::fromRight(src)}; }
};

/// 32-byte hash (Keccak-256 unless stated otherwise).
struct Hash : FixedBytes<32> {
    using FixedBytes<32>::FixedBytes;
    Hash() = default;
    Hash(const FixedBytes<32>& f) : FixedBytes<32>(f) {}
    static Hash fromRight(BytesView src) { return Hash{FixedBytes<32>::fromRight(src)}; }
};

/// Hasher for unordered containers keyed by fixed byte strings. The keys are hashes or
/// addresses, so their leading bytes are already well mixed.
struct FixedBytesHasher {
    template <std::size_t N>
    std::size_t operator()(const FixedBytes<N>& v) const noexcept {
        static_assert(N >= 8);
        std::uint64_t h;
        std::memcpy(&h, v.data(), 8);
        if constexpr (N >= 16) {
            std::uint64_t t;
            std::memcpy(&t, v.data() + N - 8, 8);
            h ^= t * 0x9E3779B97F4A7C15ULL;
        }
        return static_cast<std::size_t>(h);
    }
};

}  // namespace orvex

template <>
struct std::hash<orvex::Address> {
    std::size_t operator()(const orvex::Address& a) const noexcept {
        return orvex::FixedBytesHasher{}(a);
    }
};
template <>
struct std::hash<orvex::Hash> {
    std::size_t operator()(const orvex::Hash& h) const noexcept {
        return orvex::FixedBytesHasher{}(h);
    }
};
