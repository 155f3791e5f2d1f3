/*
 * Checks the quorum-certificate wire codec. Valid certificates round-trip field by field through
 * encodeQCWire and decodeQCPayload. Table cases pin the first error reported for each field rule
 * and for each strictness rule of the RLP layer, and ValidateThreshold is checked at the edges of
 * its integer comparison. A seeded random test mutates encoded certificates and also feeds plain
 * noise, counting this thread's heap allocations through a replaced global operator new to hold
 * the decoder to a bound linear in its input size. Most cases start from validWire and change one
 * thing, so each expected message traces back to that change.
 */
#include "orvex/app/qc_wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>

#include "orvex/common/hex.hpp"
#include "orvex/rlp/rlp.hpp"

// Counts what this thread allocates while a decode runs, so that the randomised test can hold
// the decoder to the size of its input. AddressSanitizer brings its own operator new, which a
// replacement here would be mixed with, so the sanitized build checks only that nothing
// crashes. The replacements pair malloc with free themselves, which GCC cannot see across the
// inlined gtest factories.
namespace {
// Set only around the decode call, so gtest's own allocations before and after it are not charged
// to the decoder.
thread_local bool tCounting = false;
// Bytes requested while counting is on. Frees are not subtracted, so this is the total requested,
// not the peak held.
thread_local std::size_t tAllocated = 0;
}  // namespace

#ifdef __SANITIZE_ADDRESS__
// Under AddressSanitizer the replacements are left out, and the final check that counting saw
// anything is skipped.
constexpr bool kCountsAllocations = false;
#else
constexpr bool kCountsAllocations = true;
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// A zero-byte request still asks malloc for one byte, so a distinct pointer comes back. A failed
// malloc throws as operator new must.
void* operator new(std::size_t n) {
    if (tCounting)
        tAllocated += n;
    if (void* p = std::malloc(n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}
// Array allocations forward to the scalar form, so they are counted there exactly once.
void* operator new[](std::size_t n) {
    return ::operator new(n);
}
// Every delete form, sized or not, frees with free(), matching the malloc in operator new.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
#endif

namespace orvex::app {
namespace {

// A certificate that decodes cleanly: 4 of 5 attested, 32-byte hashes and receipt, a 96-byte
// signature, and a one-byte bitmap. Every case below edits a copy of this.
qcWire validWire() {
    qcWire w;
    w.Version = 1;
    w.Height = 9;
    w.Committee = 5;
    w.Attested = 4;
    w.BlockHash = Bytes(32, 0xb1);
    w.StateRoot = Bytes(32, 0x5e);
    w.Timestamp = 1'700'000'000;
    w.Signature = Bytes(96, 0x51);
    w.Bitmap = Bytes{0x1e};
    w.BuilderReceipt = Bytes(32, 0xbe);
    w.BuilderAmount = 5;
    return w;
}

// Builds the Hash that a 32-byte run of one repeated byte should decode into, for comparing
// decoded fields.
Hash filled(std::uint8_t b) {
    Hash h;
    for (std::size_t i = 0; i < h.size(); ++i)
        h[i] = b;
    return h;
}

TEST(QCWire, DecodesEveryField) {
    qcWire w = validWire();
    // An amount far wider than 64 bits, to show the payment is carried at full precision.
    w.BuilderAmount = BigInt("123456789012345678901234567890123456789012345678901234567890");
    const auto qc = decodeQCPayload(encodeQCWire(w));
    ASSERT_TRUE(qc) << qc.error().message;
    EXPECT_EQ(qc->Height, 9);
    EXPECT_EQ(qc->Committee, 5u);
    EXPECT_EQ(qc->Attested, 4u);
    EXPECT_EQ(qc->BlockHash, filled(0xb1));
    EXPECT_EQ(qc->StateRoot, filled(0x5e));
    EXPECT_EQ(qc->Timestamp, 1'700'000'000u);
    EXPECT_EQ(qc->Signature, Bytes(96, 0x51));
    EXPECT_EQ(qc->Bitmap, Bytes{0x1e});
    EXPECT_EQ(qc->BuilderReceipt, filled(0xbe));
    EXPECT_EQ(qc->BuilderPayment, w.BuilderAmount);
}

TEST(QCWire, FieldRules) {
    struct Case {
        const char* name;
        std::function<void(qcWire&)> edit;
        // For accepted cases, `check` may inspect the decoded result further. Left null,
        // acceptance alone is the test.
        const char* error;  // null: accepted
        std::function<void(const quorumCertificate&)> check = nullptr;
    };
    // Versions 1 and 2 are both accepted, while 0 and 3 are rejected. Attested must lie in
    // 1..Committee, so with Committee 5, both 0 and 6 fail and 5 passes.
    const Case cases[] = {
        {"version 2", [](qcWire& w) { w.Version = 2; }, nullptr},
        {"version 3", [](qcWire& w) { w.Version = 3; }, "unsupported quorum certificate version 3"},
        {"version 0", [](qcWire& w) { w.Version = 0; }, "unsupported quorum certificate version 0"},
        {"committee 0", [](qcWire& w) { w.Committee = 0; },
         "quorum certificate committee must be non-zero"},
        {"attested above committee", [](qcWire& w) { w.Attested = 6; },
         "invalid attested count 6 for committee 5"},
        {"attested 0", [](qcWire& w) { w.Attested = 0; },
         "invalid attested count 0 for committee 5"},
        {"attested = committee", [](qcWire& w) { w.Attested = 5; }, nullptr},
        {"no signature", [](qcWire& w) { w.Signature.clear(); }, "missing aggregate signature"},
        {"31-byte hash", [](qcWire& w) { w.BlockHash.resize(31); },
         "block hash must be 32 bytes (got 31)"},
        {"33-byte hash", [](qcWire& w) { w.BlockHash.resize(33); },
         "block hash must be 32 bytes (got 33)"},
        {"version checked before the hash",
         [](qcWire& w) {
             // Both fields are bad here. The version error wins, which pins the order of the
             // checks.
             w.Version = 3;
             w.BlockHash.clear();
         },
         "unsupported quorum certificate version 3"},
        {"short state root", [](qcWire& w) { w.StateRoot.resize(10); }, nullptr,
         [](const quorumCertificate& qc) { EXPECT_TRUE(qc.StateRoot.isZero()); }},
        {"short builder receipt", [](qcWire& w) { w.BuilderReceipt.resize(10); }, nullptr,
         [](const quorumCertificate& qc) { EXPECT_TRUE(qc.BuilderReceipt.isZero()); }},
        {"empty bitmap and zero amount",
         [](qcWire& w) {
             w.Bitmap.clear();
             w.BuilderAmount = 0;
         },
         nullptr,
         [](const quorumCertificate& qc) {
             EXPECT_TRUE(qc.Bitmap.empty());
             EXPECT_EQ(qc.BuilderPayment, 0);
         }},
        {"height above the signed range", [](qcWire& w) { w.Height = ~0ull; }, nullptr,
         [](const quorumCertificate& qc) { EXPECT_LT(qc.Height, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qcWire w = validWire();
        c.edit(w);
        const auto qc = decodeQCPayload(encodeQCWire(w));
        if (c.error) {
            ASSERT_FALSE(qc);
            EXPECT_EQ(qc.error().message, c.error);
        } else {
            ASSERT_TRUE(qc) << qc.error().message;
            if (c.check)
                c.check(*qc);
        }
    }
}

TEST(QCWire, StrictEncoding) {
    const Bytes valid = encodeQCWire(validWire());
    // The payload of the valid outer list: the eleven encoded items back to back, with the list
    // header stripped.
    const BytesView items = [&] {
        BytesView in = valid;
        return *rlp::readList(in);
    }();
    // The list of the valid items with `i` replaced by `item` (or dropped when empty), plus
    // `extra` items at the end.
    const auto relist = [&](std::size_t i, const Bytes& item, const Bytes& extra = {}) {
        BytesView p = items;
        Bytes payload;
        // Each item is re-emitted from its original encoded bytes, so only the one replaced item
        // differs from the valid form.
        for (std::size_t k = 0; !p.empty(); ++k) {
            const auto it = rlp::readItem(p);
            if (k == i)
                payload.insert(payload.end(), item.begin(), item.end());
            else
                payload.insert(payload.end(), it->encoded.begin(), it->encoded.end());
        }
        payload.insert(payload.end(), extra.begin(), extra.end());
        return rlp::encodeList(payload);
    };
    Bytes trailing = valid;
    // One more RLP value after the complete list, which the decoder must reject rather than
    // ignore.
    trailing.push_back(0x80);
    struct Case {
        const char* name;
        Bytes input;
        const char* error;
    };
    const Case cases[] = {
        {"empty", {}, "empty quorum certificate payload"},
        {"trailing bytes", trailing,
         "decode quorum certificate: rlp: input contains more than one value"},
        {"a string, not a list", rlp::encodeBytes(Bytes(20, 1)),
         "decode quorum certificate: rlp: expected list"},
        {"ten items", relist(10, {}),
         "decode quorum certificate: rlp: too few elements for quorum certificate"},
        {"twelve items", relist(99, {}, rlp::encodeUint(1)),
         "decode quorum certificate: rlp: input list has too many elements for quorum certificate"},
        {"height with a leading zero", relist(1, {0x82, 0x00, 0x09}),
         "decode quorum certificate: rlp: non-canonical integer (leading zero bytes)"},
        {"version wider than 8 bits", relist(0, rlp::encodeUint(256)),
         "decode quorum certificate: rlp: uint overflow"},
        {"committee wider than 32 bits", relist(2, rlp::encodeUint(1ull << 32)),
         "decode quorum certificate: rlp: uint overflow"},
        {"amount with a leading zero", relist(10, {0x82, 0x00, 0x05}),
         "decode quorum certificate: rlp: non-canonical integer (leading zero bytes)"},
        {"a list in place of the hash", relist(4, {0xc0}),
         "decode quorum certificate: rlp: expected string"},
        {"declared length beyond the input", Bytes{0xfb, 0xff, 0xff, 0xff, 0xff, 0x01},
         "decode quorum certificate: rlp: value size exceeds available input length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto qc = decodeQCPayload(c.input);
        ASSERT_FALSE(qc) << toHex(c.input);
        EXPECT_EQ(qc.error().message, c.error);
    }
}

// As exact integers, 2 of 3 gives 2 × 10000 = 20000 against 3 × 6667 = 20001, so 6667 bps fails
// and 6666 bps (19998) passes. Likewise 67 of 100 passes 6667 bps, and 66 of 100 fails.
TEST(QCWire, Threshold) {
    struct Case {
        std::uint32_t committee, attested;
        std::int64_t bps;
        const char* error;
    };
    // Valid thresholds run from 1 to 10000 bps. The threshold is checked before the committee, and
    // the last case shows that a zero committee is reported in its own words.
    const Case cases[] = {
        {3, 2, 6667, "attested weight 2 of 3 below threshold 6667 bps"},
        {3, 2, 6666, nullptr},
        {3, 3, 6667, nullptr},
        {100, 67, 6667, nullptr},
        {100, 66, 6667, "attested weight 66 of 100 below threshold 6667 bps"},
        {4, 3, 6667, nullptr},
        {4, 3, 10000, "attested weight 3 of 4 below threshold 10000 bps"},
        {4, 1, 1, nullptr},
        {4294967295u, 4294967295u, 10000, nullptr},  // the products stay inside 64 bits
        {3, 2, 0, "invalid threshold 0 bps"},
        {3, 2, 10001, "invalid threshold 10001 bps"},
        {0, 2, 6667, "zero committee size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.attested << "/" << c.committee << " @" << c.bps);
        quorumCertificate qc;
        qc.Committee = c.committee;
        qc.Attested = c.attested;
        const auto st = ValidateThreshold(qc, c.bps);
        if (c.error) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message, c.error);
        } else {
            EXPECT_TRUE(st) << st.error().message;
        }
    }
}

// Random certificates, mutated and cut, and plain noise: the decoder never crashes, and what it
// allocates stays within a small multiple of the input's size.
TEST(QCWire, RandomInputsStayBounded) {
    // A fixed seed makes every round, and any failure printed as hex, reproducible.
    std::mt19937_64 rng(20261216);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const auto randomBytes = [&](std::size_t n) {
        Bytes b(n);
        for (auto& x : b)
            x = static_cast<std::uint8_t>(rng());
        return b;
    };
    std::size_t accepted = 0;
    std::size_t mostAllocated = 0;
    for (int round = 0; round < 20000; ++round) {
        Bytes in;
        // One round in eight is raw noise of 0 to 63 bytes. The rest are certificates encoded from
        // fields drawn around the validity limits.
        if (pick(8) == 0) {
            in = randomBytes(pick(64));
        } else {
            qcWire w = validWire();
            // Versions 0 to 3, committees 0 to 3 and attested 0 to 4 straddle every accept and
            // reject boundary of the field rules.
            w.Version = static_cast<std::uint8_t>(pick(4));
            w.Committee = static_cast<std::uint32_t>(pick(4));
            w.Attested = static_cast<std::uint32_t>(pick(5));
            // One block hash in four gets a random length of 0 to 39 bytes, and the rest are the
            // valid 32.
            w.BlockHash = randomBytes(pick(4) == 0 ? pick(40) : 32);
            w.StateRoot = randomBytes(pick(40));
            w.Signature = randomBytes(pick(100));
            w.Bitmap = randomBytes(pick(70));
            w.BuilderAmount = BigInt(rng()) * BigInt(rng());
            in = encodeQCWire(w);
            // Up to three edits per certificate: overwrite a byte, truncate, insert a byte, or
            // plant a long-length prefix in the first three bytes.
            for (std::size_t e = pick(4); e > 0 && !in.empty(); --e) {
                switch (pick(4)) {
                    case 0:
                        in[pick(in.size())] = static_cast<std::uint8_t>(rng());
                        break;
                    case 1:
                        // pick(size) is below size, so a truncation always removes at least one
                        // byte, and may leave none.
                        in.resize(pick(in.size()));
                        break;
                    case 2:
                        in.insert(in.begin() + static_cast<std::ptrdiff_t>(pick(in.size())),
                                  static_cast<std::uint8_t>(rng()));
                        break;
                    default:  // a length prefix claiming far more than there is
                        in[pick(std::min<std::size_t>(in.size(), 3))] = 0xbf;
                        break;
                }
            }
        }
        tAllocated = 0;
        tCounting = true;
        const auto qc = decodeQCPayload(in);
        tCounting = false;
        // Allowed total is four times the input plus 512 bytes. Noise of 40 bytes, for example,
        // may allocate at most 672.
        ASSERT_LE(tAllocated, 4 * in.size() + 512) << toHex(in);
        mostAllocated = std::max(mostAllocated, tAllocated);
        if (qc) {
            ++accepted;
            // Signature and bitmap are copied from separate parts of the input, so together they
            // can never exceed it.
            EXPECT_LE(qc->Signature.size() + qc->Bitmap.size(), in.size());
            EXPECT_FALSE(qc->Signature.empty());
            EXPECT_TRUE(qc->Attested >= 1 && qc->Attested <= qc->Committee);
        }
    }
    // More than 500 accepts in 20000 rounds is the floor, so the accepted path is actually
    // exercised.
    EXPECT_GT(accepted, 500u);  // the mutations leave enough valid certificates to matter
    if (kCountsAllocations) {
        // A nonzero peak above 100 bytes shows the replaced operator new really saw the decoder's
        // allocations.
        EXPECT_GT(mostAllocated, 100u);  // the counting itself works
    }
}

}  // namespace
}  // namespace orvex::app
