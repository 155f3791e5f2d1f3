#pragma once

// Quorum certificates as attesters put them into CometBFT vote extensions: the RLP wire form,
// its strict decoding, and the attestation threshold. Pure functions of their input, so that a
// fuzz target can call them directly.

#include <cstdint>

#include "orvex/common/bigint.hpp"
#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"

namespace orvex::app {

/// The wire form: one RLP list of these eleven items, in this order, and nothing after it.
/// Byte strings are kept as given so that an encoder can also write malformed certificates.
struct qcWire {
    std::uint8_t Version = 1;
    std::uint64_t Height = 0;
    std::uint32_t Committee = 0;
    std::uint32_t Attested = 0;
    Bytes BlockHash;
    Bytes StateRoot;
    std::uint64_t Timestamp = 0;
    Bytes Signature;
    Bytes Bitmap;
    Bytes BuilderReceipt;
    BigInt BuilderAmount;  // non-negative
};

/// A decoded certificate. The signature and bitmap are carried, not interpreted.
struct quorumCertificate {
    std::int64_t Height = 0;
    std::uint32_t Committee = 0;
    std::uint32_t Attested = 0;
    Hash BlockHash;
    Hash StateRoot;  // all zero when the wire form did not hold exactly 32 bytes
    std::uint64_t Timestamp = 0;
    Bytes Signature;
    Bytes Bitmap;
    Hash BuilderReceipt;  // all zero when the wire form did not hold exactly 32 bytes
    BigInt BuilderPayment;
};

/// The RLP encoding of `w`, exactly as given (a negative amount is written as zero).
Bytes encodeQCWire(const qcWire& w);

/// Strictly decodes a vote extension. Errors, the first that applies: "empty quorum certificate
/// payload", "decode quorum certificate: <rlp error>", "unsupported quorum certificate version
/// N", "quorum certificate committee must be non-zero", "invalid attested count A for committee
/// C", "missing aggregate signature", "block hash must be 32 bytes (got N)". Allocates no more
/// than the input's size.
Result<quorumCertificate> decodeQCPayload(BytesView payload);

/// Whether `attested / committee` reaches `thresholdBps` basis points (exact integer test).
Status ValidateThreshold(const quorumCertificate& qc, std::int64_t thresholdBps);

}  // namespace orvex::app
