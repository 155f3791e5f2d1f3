/*
 * Tests Keccak-256 against fixed digests, including inputs around the 136-byte rate. The
 * incremental Keccak256 class must match the one-shot call for many ways of splitting the input,
 * and keccak256Batch must match hashing each message alone. The batch test covers every batch size
 * from 0 to 24 with mixed lengths.
 */
#include "orvex/crypto/keccak.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvex/common/hex.hpp"

namespace orvex::crypto {
namespace {

// Hex-encodes the digest so results compare directly with the digest strings and print readably on
// failure.
std::string hashHex(BytesView data) {
    return toHex(keccak256(data));
}

TEST(Keccak256, KnownVectors) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
        {"abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
        {"testing", "5f16f4c7f149ac4f9510d9cf8cf384038ad348b3bcdc01915f95de12df9d1b02"},
        {"The quick brown fox jumps over the lazy dog",
         "4d741b6f1eb29cb2a9b9911c82f56fa8d73b04959d3d9d222895df6c0b28aa15"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "45d3b367a6904e6e8d502ee04999a7c27647f91fa845d456525fd352ae3d7371"},
        {std::string(1000000, 'a'),
         "fadae6b49f129bbb812be8407b7b2894f34aecf6dbd1f9b0f0c7e9853098fc96"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hashHex(asBytes(c.input)), c.digest) << "input size " << c.input.size();
    // The precomputed constant must equal a real hash of empty input.
    EXPECT_EQ(keccak256(BytesView{}), kEmptyKeccak);
}

// Lengths around the 136-byte rate, where the padding moves into its own block or shares the
// last byte (0x81) with the data end.
TEST(Keccak256, BlockBoundaries) {
    struct Case {
        std::size_t len;
        const char* digest;
    };
    // Input: `len` bytes with value i % 251.
    const Case cases[] = {
        {135, "cbdfd9dee5faad3818d6b06f95a219fd290b0e1706f6a82e5a595b9ce9faca62"},
        {136, "7ce759f1ab7f9ce437719970c26b0a66ff11fe3e38e17df89cf5d29c7d7f807e"},
        {137, "ac73d4fae68b8453f764007c1a20ce95994187861f0c3227a3a8e99a73a3b1db"},
        {272, "8e2476e65823b24d96ebe239f2c1534cdf763e689e2410c3b1cb0c74e6177bfc"},
    };
    for (const auto& c : cases) {
        Bytes in(c.len);
        for (std::size_t i = 0; i < c.len; ++i)
            in[i] = static_cast<std::uint8_t>(i % 251);
        EXPECT_EQ(hashHex(in), c.digest) << "len " << c.len;
    }
}

TEST(Keccak256, IncrementalMatchesOneShot) {
    Bytes in(1000);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<std::uint8_t>(i * 7 + 3);
    // The totals cover empty input, one byte, and the rate minus one, exactly, and plus one.
    for (std::size_t total : {0u, 1u, 135u, 136u, 137u, 500u, 1000u}) {
        const BytesView whole{in.data(), total};
        const Hash expected = keccak256(whole);
        // Steps that straddle the rate exercise each path of update. For example, total 500 with
        // step 300 works like this: the first call absorbs 2 blocks (272 bytes) and buffers 28.
        // The second call tops the buffer up with 108 bytes, absorbs it, and buffers the remaining
        // 92 for finalize.
        for (std::size_t step : {1u, 7u, 135u, 136u, 137u, 300u}) {
            Keccak256 k;
            for (std::size_t off = 0; off < total; off += step)
                k.update(whole.subspan(off, std::min(step, total - off)));
            EXPECT_EQ(k.finalize(), expected) << "total " << total << " step " << step;
        }
    }
    // finalize resets the object for reuse.
    Keccak256 k;
    k.update(asBytes("junk"));
    (void)k.finalize();
    k.update(asBytes("abc"));
    // The digest matches the "abc" vector, so nothing from "junk" survives the first finalize.
    EXPECT_EQ(toHex(k.finalize()),
              "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

// Batches of every size up to three groups of eight, messages of lengths around the block
// boundaries mixed in one batch (lanes ending at different blocks), against one at a time.
TEST(Keccak256, BatchMatchesOneByOne) {
    Bytes in(700);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<std::uint8_t>(i * 13 + 5);
    const std::size_t lengths[] = {0, 1, 31, 32, 135, 136, 137, 271, 272, 533, 700};
    // Sizes from 0 to 24 cover an empty batch, batches below the size where the wide kernel is
    // used, and partial groups of four or eight.
    for (std::size_t n = 0; n <= 24; ++n) {
        std::vector<KeccakJob> jobs;
        std::vector<Hash> got(n);
        for (std::size_t j = 0; j < n; ++j) {
            // 7 and the 11 lengths share no factor, so neighbouring jobs get different lengths.
            // For n=3 they are 32, 700 and 137.
            const std::size_t len = lengths[(j * 7 + n) % std::size(lengths)];
            // Job j starts at byte j, and its length is capped so it stays within `in`. For
            // example, length 700 at j=1 becomes 699.
            jobs.push_back({in.data() + j, std::min(len, in.size() - j), got[j].data()});
        }
        keccak256Batch(jobs);
        for (std::size_t j = 0; j < n; ++j)
            EXPECT_EQ(got[j], keccak256(BytesView{jobs[j].data, jobs[j].len}))
                << "batch " << n << " message " << j << " length " << jobs[j].len;
    }
}

}  // namespace
}  // namespace orvex::crypto
