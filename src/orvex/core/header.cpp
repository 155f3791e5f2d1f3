/*
 * Encodes block headers to RLP, decodes them back, hashes them, and computes the next block's base
 * fee. encode writes the fifteen fixed fields, then the optional trailing fields in a fixed order
 * up to the last one set. decode reads the same order and sets an optional field only while the
 * list still has items. hash is Keccak-256 over encode's output, so any change to field order or
 * zero-filling changes every header hash.
 */
#include "orvex/core/header.hpp"

#include <utility>

#include "orvex/common/hex.hpp"
#include "orvex/crypto/keccak.hpp"
#include "orvex/rlp/rlp.hpp"

namespace orvex::core {

namespace {

Hash hashFromHex(std::string_view hex) {
    return hexToHash(hex);
}

/// Number of optional trailing fields to write: up to the last one that is set.
int optionalFieldCount(const Header& h) {
    if (h.parentBeaconRoot)
        return 5;
    if (h.excessBlobGas)
        return 4;
    if (h.blobGasUsed)
        return 3;
    if (h.withdrawalsHash)
        return 2;
    if (h.baseFee)
        return 1;
    return 0;
}

}  // namespace

const Hash kEmptyUncleHash =
    hashFromHex("1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347");
// The empty-alloc commit test expects this same value as its state root.
const Hash kEmptyRootHash =
    hashFromHex("56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421");

Bytes Header::encode() const {
    Bytes p;
    // The payload is built first because the list header in front of it needs its length.
    p.reserve(600 + extra.size());
    rlp::appendBytes(p, parentHash.view());
    rlp::appendBytes(p, uncleHash.view());
    rlp::appendBytes(p, coinbase.view());
    rlp::appendBytes(p, stateRoot.view());
    rlp::appendBytes(p, txRoot.view());
    rlp::appendBytes(p, receiptRoot.view());
    rlp::appendBytes(p, bloom.view());
    rlp::appendUint256(p, difficulty);
    rlp::appendUint(p, number);
    rlp::appendUint(p, gasLimit);
    rlp::appendUint(p, gasUsed);
    rlp::appendUint(p, time);
    rlp::appendBytes(p, extra);
    rlp::appendBytes(p, mixDigest.view());
    rlp::appendBytes(p, nonce.view());
    const int opt = optionalFieldCount(*this);
    if (opt >= 1)
        rlp::appendUint256(p, baseFee.value_or(uint256{}));
    if (opt >= 2)
        rlp::appendBytes(p, withdrawalsHash.value_or(Hash{}).view());
    if (opt >= 3)
        rlp::appendUint(p, blobGasUsed.value_or(0));
    if (opt >= 4)
        rlp::appendUint(p, excessBlobGas.value_or(0));
    if (opt >= 5)
        rlp::appendBytes(p, parentBeaconRoot.value_or(Hash{}).view());
    Bytes out;
    // An RLP list header takes at most nine bytes: one prefix byte plus up to eight length bytes.
    out.reserve(p.size() + 9);
    rlp::appendListHeader(out, p.size());
    out.insert(out.end(), p.begin(), p.end());
    return out;
}

Hash Header::hash() const {
    return crypto::keccak256(encode());
}

Result<Header> Header::decode(BytesView in) {
// Each read first checks that the list is not empty, so a short header fails with a single
// message; the read then consumes its item from list.
#define ORVEX_READ(dst, expr)                                      \
    do {                                                           \
        if (list.empty())                                          \
            return fail("rlp: too few elements for types.Header"); \
        auto r_ = (expr);                                          \
        if (!r_)                                                   \
            return fail(std::move(r_.error()));                    \
        dst = std::move(*r_);                                      \
    } while (0)

    auto listRes = rlp::readList(in);
    if (!listRes)
        return fail(std::move(listRes.error()));
    // Bytes after the outer list are an error, not ignored.
    if (auto e = rlp::expectEnd(in); !e)
        return fail(std::move(e.error()));
    BytesView list = *listRes;
    Header h;
    ORVEX_READ(h.parentHash, rlp::readFixed<32>(list));
    ORVEX_READ(h.uncleHash, rlp::readFixed<32>(list));
    ORVEX_READ(h.coinbase, rlp::readFixed<20>(list));
    ORVEX_READ(h.stateRoot, rlp::readFixed<32>(list));
    ORVEX_READ(h.txRoot, rlp::readFixed<32>(list));
    ORVEX_READ(h.receiptRoot, rlp::readFixed<32>(list));
    ORVEX_READ(h.bloom, rlp::readFixed<256>(list));
    ORVEX_READ(h.difficulty, rlp::readUint256(list));
    ORVEX_READ(h.number, rlp::readUint64(list));
    ORVEX_READ(h.gasLimit, rlp::readUint64(list));
    ORVEX_READ(h.gasUsed, rlp::readUint64(list));
    ORVEX_READ(h.time, rlp::readUint64(list));
    BytesView extra;
    ORVEX_READ(extra, rlp::readBytes(list));
    h.extra.assign(extra.begin(), extra.end());
    ORVEX_READ(h.mixDigest, rlp::readFixed<32>(list));
    ORVEX_READ(h.nonce, rlp::readFixed<8>(list));
    // Fields that encode zero-filled come back as set values. A header with only excessBlobGas set
    // therefore decodes with baseFee, withdrawalsHash and blobGasUsed present as zero.
    if (!list.empty())
        ORVEX_READ(h.baseFee, rlp::readUint256(list));
    if (!list.empty())
        ORVEX_READ(h.withdrawalsHash, rlp::readFixed<32>(list));
    if (!list.empty())
        ORVEX_READ(h.blobGasUsed, rlp::readUint64(list));
    if (!list.empty())
        ORVEX_READ(h.excessBlobGas, rlp::readUint64(list));
    if (!list.empty())
        ORVEX_READ(h.parentBeaconRoot, rlp::readFixed<32>(list));
    // More items than the five known optional fields are refused.
    if (!list.empty())
        return fail("rlp: input list has too many elements for types.Header");
    return h;
#undef ORVEX_READ
}

uint256 calcBaseFee(const Header& parent, const uint256& initialBaseFee) {
    // Without a parent base fee, the caller's initial fee is returned unchanged.
    if (!parent.baseFee)
        return initialBaseFee;
    constexpr std::uint64_t kElasticity = 2;
    constexpr std::uint64_t kChangeDenominator = 8;
    const uint256& base = *parent.baseFee;
    // The target is half the gas limit; usage exactly at target keeps the fee.
    const std::uint64_t target = parent.gasLimit / kElasticity;
    if (parent.gasUsed == target)
        return base;
    if (parent.gasUsed > target) {
        // Example: base 1000000000, gasLimit 30000000 (target 15000000), gasUsed 30000000. Then
        // delta = 1000000000*15000000/15000000/8 = 125000000, so the next fee is 1125000000. Any
        // increase is at least 1.
        uint256 delta =
            base * uint256{parent.gasUsed - target} / uint256{target} / uint256{kChangeDenominator};
        if (delta < uint256{1})
            delta = uint256{1};
        return base + delta;
    }
    const uint256 delta =
        base * uint256{target - parent.gasUsed} / uint256{target} / uint256{kChangeDenominator};
    // Same formula downward: with gasUsed 0 in that example the fee drops to 875000000, and it is
    // clamped so it never goes below zero.
    return delta > base ? uint256{} : base - delta;
}

}  // namespace orvex::core
