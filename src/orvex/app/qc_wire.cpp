#include "orvex/app/qc_wire.hpp"

#include <boost/multiprecision/cpp_int.hpp>
#include <cstring>

#include "orvex/common/log.hpp"
#include "orvex/rlp/rlp.hpp"

namespace orvex::app {

namespace {

constexpr std::size_t kWireItems = 11;

/// Minimal big-endian bytes of a non-negative integer; none for zero.
Bytes minimalBigEndian(const BigInt& v) {
    Bytes out;
    if (v <= 0)
        return out;
    boost::multiprecision::export_bits(v, std::back_inserter(out), 8, true);
    return out;
}

/// A canonical RLP integer of any length; the empty string is zero.
Result<BigInt> readBigUint(BytesView& in) {
    auto p = rlp::readBytes(in);
    if (!p)
        return fail(std::move(p.error()));
    if (!p->empty() && (*p)[0] == 0)
        return fail("rlp: non-canonical integer (leading zero bytes)");
    BigInt v = 0;
    if (!p->empty())
        boost::multiprecision::import_bits(v, p->begin(), p->end(), 8, true);
    return v;
}

Hash hashOrZero(BytesView b) {
    Hash h;
    if (b.size() == h.size())
        std::memcpy(h.data(), b.data(), h.size());
    return h;
}

/// The RLP layer: the list, its item count, each item's type and width, and no trailing bytes.
/// Byte strings stay views into the input until the checks after it pass.
struct wireView {
    std::uint8_t version = 0;
    std::uint64_t height = 0;
    std::uint32_t committee = 0;
    std::uint32_t attested = 0;
    BytesView blockHash;
    BytesView stateRoot;
    std::uint64_t timestamp = 0;
    BytesView signature;
    BytesView bitmap;
    BytesView builderReceipt;
    BigInt builderAmount;
};

/// Reads the next item of a list payload into `field`.
template <typename T, typename Reader>
Status readInto(BytesView& p, T& field, Reader reader) {
    auto r = reader(p);
    if (!r)
        return fail(std::move(r.error()));
    field = std::move(*r);
    return ok();
}

Result<wireView> readWire(BytesView in) {
    auto list = rlp::readList(in);
    if (!list)
        return fail(std::move(list.error()));
    if (auto end = rlp::expectEnd(in); !end)
        return fail(std::move(end.error()));
    auto n = rlp::countItems(*list);
    if (!n)
        return fail(std::move(n.error()));
    if (*n < kWireItems)
        return fail("rlp: too few elements for quorum certificate");
    if (*n > kWireItems)
        return fail("rlp: input list has too many elements for quorum certificate");

    BytesView p = *list;
    wireView w;
    Status st = ok();
    // Stops at the first item that fails; the rest are not read.
    const auto next = [&](auto& field, auto reader) {
        if (st)
            st = readInto(p, field, reader);
    };
    next(w.version, rlp::readUint8);
    next(w.height, rlp::readUint64);
    next(w.committee, rlp::readUint32);
    next(w.attested, rlp::readUint32);
    next(w.blockHash, rlp::readBytes);
    next(w.stateRoot, rlp::readBytes);
    next(w.timestamp, rlp::readUint64);
    next(w.signature, rlp::readBytes);
    next(w.bitmap, rlp::readBytes);
    next(w.builderReceipt, rlp::readBytes);
    next(w.builderAmount, readBigUint);
    if (!st)
        return fail(std::move(st.error()));
    return w;
}

}  // namespace

Bytes encodeQCWire(const qcWire& w) {
    const Bytes amount = minimalBigEndian(w.BuilderAmount);
    return rlp::ListBuilder()
        .uint(w.Version)
        .uint(w.Height)
        .uint(w.Committee)
        .uint(w.Attested)
        .bytes(w.BlockHash)
        .bytes(w.StateRoot)
        .uint(w.Timestamp)
        .bytes(w.Signature)
        .bytes(w.Bitmap)
        .bytes(w.BuilderReceipt)
        .bytes(amount)
        .finish();
}

Result<quorumCertificate> decodeQCPayload(BytesView payload) {
    if (payload.empty())
        return fail("empty quorum certificate payload");
    auto wire = readWire(payload);
    if (!wire)
        return fail(wire.error().wrap("decode quorum certificate"));
    const wireView& w = *wire;
    if (w.version != 1 && w.version != 2)
        return fail(formatf("unsupported quorum certificate version %d", w.version));
    if (w.committee == 0)
        return fail("quorum certificate committee must be non-zero");
    if (w.attested == 0 || w.attested > w.committee)
        return fail(
            formatf("invalid attested count %d for committee %d", w.attested, w.committee));
    if (w.signature.empty())
        return fail("missing aggregate signature");
    if (w.blockHash.size() != 32)
        return fail(formatf("block hash must be 32 bytes (got %d)", w.blockHash.size()));

    quorumCertificate qc;
    // Heights above the signed range wrap, as the certificate's height is signed; such a height
    // never equals a vote's height, so the certificate is refused there.
    qc.Height = static_cast<std::int64_t>(w.height);
    qc.Committee = w.committee;
    qc.Attested = w.attested;
    qc.BlockHash = hashOrZero(w.blockHash);
    qc.StateRoot = hashOrZero(w.stateRoot);
    qc.Timestamp = w.timestamp;
    qc.Signature.assign(w.signature.begin(), w.signature.end());
    qc.Bitmap.assign(w.bitmap.begin(), w.bitmap.end());
    qc.BuilderReceipt = hashOrZero(w.builderReceipt);
    qc.BuilderPayment = w.builderAmount;
    return qc;
}

Status ValidateThreshold(const quorumCertificate& qc, std::int64_t thresholdBps) {
    if (qc.Committee == 0)
        return fail("zero committee size");
    if (thresholdBps <= 0 || thresholdBps > 10000)
        return fail(formatf("invalid threshold %d bps", thresholdBps));
    // Both products fit: 2^32 * 10^4 is far below 2^63.
    const std::int64_t attested = qc.Attested;
    const std::int64_t committee = qc.Committee;
    if (attested * 10000 >= thresholdBps * committee)
        return ok();
    return fail(formatf("attested weight %d of %d below threshold %d bps", attested, committee,
                        thresholdBps));
}

}  // namespace orvex::app
