#include "orvex/core/receipt.hpp"

#include "orvex/crypto/keccak.hpp"
#include "orvex/rlp/rlp.hpp"

namespace orvex::core {

namespace {

/// The three (byte index, bit mask) pairs `data` selects: bits taken from the low 11 bits of
/// the first three 16-bit words of its hash, counted from the end of the filter.
template <typename F>
void forBloomBits(BytesView data, F&& f) {
    const Hash h = crypto::keccak256(data);
    for (std::size_t i = 0; i < 6; i += 2) {
        const unsigned bit = ((static_cast<unsigned>(h[i]) << 8) | h[i + 1]) & 2047u;
        f(Bloom::kSize - 1 - bit / 8, static_cast<std::uint8_t>(1u << (bit % 8)));
    }
}

}  // namespace

void addToBloom(Bloom& bloom, BytesView data) {
    forBloomBits(data, [&](std::size_t byte, std::uint8_t mask) { bloom[byte] |= mask; });
}

bool bloomContains(const Bloom& bloom, BytesView data) {
    bool all = true;
    forBloomBits(data, [&](std::size_t byte, std::uint8_t mask) {
        if ((bloom[byte] & mask) == 0)
            all = false;
    });
    return all;
}

Bloom logsBloom(std::span<const state::Log> logs) {
    Bloom b;
    for (const auto& log : logs) {
        addToBloom(b, log.address.view());
        for (const auto& t : log.topics)
            addToBloom(b, t.view());
    }
    return b;
}

void appendLogRlp(Bytes& out, const state::Log& log) {
    Bytes topics;
    topics.reserve(log.topics.size() * 33);
    for (const auto& t : log.topics)
        rlp::appendBytes(topics, t.view());
    Bytes payload;
    payload.reserve(21 + rlp::listHeaderSize(topics.size()) + topics.size() + log.data.size() + 9);
    rlp::appendBytes(payload, log.address.view());
    rlp::appendListHeader(payload, topics.size());
    payload.insert(payload.end(), topics.begin(), topics.end());
    rlp::appendBytes(payload, log.data);
    rlp::appendListHeader(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
}

Bytes encodeLogs(std::span<const state::Log> logs) {
    Bytes payload;
    for (const auto& log : logs)
        appendLogRlp(payload, log);
    return rlp::encodeList(payload);
}

Hash logsHash(std::span<const state::Log> logs) {
    return crypto::keccak256(encodeLogs(logs));
}

Bytes encodeReceipt(const Receipt& r) {
    Bytes payload;
    if (r.status == kReceiptStatusSuccessful) {
        const std::uint8_t one = 1;
        rlp::appendBytes(payload, BytesView{&one, 1});
    } else {
        rlp::appendBytes(payload, BytesView{});
    }
    rlp::appendUint(payload, r.cumulativeGasUsed);
    rlp::appendBytes(payload, r.bloom.view());
    const Bytes logs = encodeLogs(r.logs);
    payload.insert(payload.end(), logs.begin(), logs.end());

    Bytes out;
    out.reserve(1 + rlp::listHeaderSize(payload.size()) + payload.size());
    if (r.type != 0)
        out.push_back(r.type);
    rlp::appendListHeader(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace orvex::core
