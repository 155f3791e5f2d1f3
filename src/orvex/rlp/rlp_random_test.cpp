// Bounded randomised decoding: mutated valid encodings and random bytes must never crash, and
// whatever the strict decoder accepts must re-encode to exactly the input bytes.
#include <gtest/gtest.h>

#include <random>

#include "orvex/common/hex.hpp"
#include "orvex/rlp/rlp.hpp"

namespace orvex::rlp {
namespace {

using Rng = std::mt19937_64;

// n must be non-zero, since it is used as a divisor: each caller passes a constant, or a size that
// the calling loop keeps above zero.
std::size_t pick(Rng& rng, std::size_t n) {
    return static_cast<std::size_t>(rng() % n);
}

/// A random well-formed encoding: strings of interesting lengths and nested lists.
void randomItem(Rng& rng, Bytes& out, int depth) {
    // Only items below depth 4 may become lists, with a one-in-three chance, and each list has 0
    // to 5 children. So recursion stops by depth 4, and empty lists come up often.
    if (depth < 4 && pick(rng, 3) == 0) {
        Bytes payload;
        const std::size_t n = pick(rng, 6);
        for (std::size_t i = 0; i < n; ++i)
            randomItem(rng, payload, depth + 1);
        appendListHeader(out, payload.size());
        out.insert(out.end(), payload.begin(), payload.end());
        return;
    }
    // The lengths sit on RLP boundaries: 1 exercises the single-byte form, 55/56/57 cross from
    // short to long headers, and 200 and 300 need one and two length bytes. Listing 1 twice makes
    // it twice as likely.
    static constexpr std::size_t kLens[] = {0, 1, 1, 2, 8, 20, 32, 55, 56, 57, 200, 300};
    Bytes s(kLens[pick(rng, std::size(kLens))]);
    for (auto& b : s)
        b = static_cast<std::uint8_t>(rng());
    appendBytes(out, s);
}

/// Decodes `in` every way a caller might; checks acceptance implies an exact round trip.
void exercise(BytesView in) {
    auto v = decodeValue(in);
    if (v) {
        Bytes again;
        appendValue(again, *v);
        ASSERT_EQ(toHex(again), toHex(in));
    }
    BytesView a = in;
    if (auto item = readItem(a)) {
        // readItem must consume exactly one encoded item: the bytes it took plus the bytes it left
        // must equal the input.
        ASSERT_EQ(item->encoded.size() + a.size(), in.size());
        if (item->isList)
            (void)countItems(item->payload);
    }
    BytesView b = in;
    (void)readUint64(b);
    BytesView c = in;
    if (auto u = readUint256(c)) {
        Bytes again;
        appendUint256(again, *u);
        // readUint256 may stop before the end of the input, so only the consumed prefix (in.size()
        // - c.size() bytes) has to re-encode identically.
        ASSERT_EQ(toHex(again), toHex(in.first(in.size() - c.size())));
    }
}

TEST(RlpRandom, MutationsAndNoise) {
    // A fixed seed makes every run, and any failure, reproducible.
    Rng rng(20261215);
    for (int round = 0; round < 30000; ++round) {
        Bytes enc;
        randomItem(rng, enc, 0);
        exercise(enc);
        {
            // Unmutated output of the encoder must always pass the strict decoder; a rejection
            // here means the generator and the decoder disagree.
            auto v = decodeValue(enc);
            ASSERT_TRUE(v) << toHex(enc) << ": " << v.error().what();
        }
        Bytes m = enc;
        const std::size_t edits = 1 + pick(rng, 3);
        // Applies one to three edits. The loop stops early if erasing empties the buffer, because
        // pick would then be given zero.
        for (std::size_t e = 0; e < edits && !m.empty(); ++e) {
            switch (pick(rng, 5)) {
                case 0:
                    m[pick(rng, m.size())] = static_cast<std::uint8_t>(rng());
                    break;
                case 1:
                    m[pick(rng, m.size())] ^= static_cast<std::uint8_t>(1u << pick(rng, 8));
                    break;
                case 2: m.erase(m.begin() + static_cast<std::ptrdiff_t>(pick(rng, m.size()))); break;
                case 3: m.insert(m.begin() + static_cast<std::ptrdiff_t>(pick(rng, m.size() + 1)),
                                 static_cast<std::uint8_t>(rng())); break;
                // Truncates to a random length from 0 to the full size.
                case 4: m.resize(pick(rng, m.size() + 1)); break;
            }
        }
        exercise(m);
        Bytes noise(pick(rng, 40));
        for (auto& b : noise)
            b = static_cast<std::uint8_t>(rng());
        exercise(noise);
    }
}

}  // namespace
}  // namespace orvex::rlp
