#pragma once

// Keccak-256 (the Ethereum hash: Keccak-f[1600], rate 136, padding 0x01 ... 0x80).
//
// API CONTRACT:
//   Hash keccak256(BytesView data);
//   void keccak256(const std::uint8_t* data, std::size_t len, std::uint8_t out[32]);
//   class Keccak256 { void update(BytesView); Hash finalize(); }   // incremental form
//   extern const Hash kEmptyKeccak;   // keccak256 of no bytes (c5d246...)

#include <cstddef>
#include <cstdint>
#include <span>

#include "orvex/common/bytes.hpp"

namespace orvex::crypto {

/// Keccak-256 of `len` bytes at `data` into `out`. `data` may be null when `len` is 0.
void keccak256(const std::uint8_t* data, std::size_t len, std::uint8_t out[32]);

/// Keccak-256 of `data`.
Hash keccak256(BytesView data);

/// Keccak-256 of no bytes: c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470.
extern const Hash kEmptyKeccak;

/// One message of a batch: `len` bytes at `data`, digest to `out` (32 bytes).
struct KeccakJob {
    const std::uint8_t* data;
    std::size_t len;
    std::uint8_t* out;
};

/// Keccak-256 of independent messages, several at once, one per 64-bit lane of the widest
/// vectors the processor has: eight with AVX-512, four with AVX2 (each about 2.7 to 4 times the
/// throughput of one at a time). Without either, and for a batch too small to gain, one after
/// another. Digests are the same either way.
void keccak256Batch(std::span<const KeccakJob> jobs);

/// Incremental Keccak-256: feed any number of `update` calls, then `finalize` once.
/// Gives the same digest as the one-shot form over the concatenated input.
class Keccak256 {
public:
    static constexpr std::size_t kRate = 136;

    void update(BytesView data);
    void update(const std::uint8_t* data, std::size_t len);
    /// Pads, absorbs the last block and returns the digest; the object is then reset.
    Hash finalize();
    /// Starts over, as if freshly constructed.
    void reset();

private:
    std::uint64_t state_[25]{};
    std::uint8_t buffer_[kRate]{};
    std::size_t buffered_ = 0;
};

}  // namespace orvex::crypto
