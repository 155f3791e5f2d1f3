/*
 * Computes log blooms and the RLP encodings of logs and receipts. Each value sets three bits of a
 * 2048-bit bloom, taken from its Keccak-256 hash. A per-thread, 256-slot direct-mapped cache of
 * values up to 32 bytes saves rehashing repeated ones, and BloomBatch queues cache misses so their
 * hashes run in one batch call before the bits are set. Logs encode as [address, [topics], data]
 * lists inside an outer list, which both the logs hash and the receipt encoding use.
 */
#include "orvex/core/receipt.hpp"

#include <algorithm>
#include <cstring>

#include "orvex/crypto/keccak.hpp"
#include "orvex/rlp/rlp.hpp"

namespace orvex::core {

namespace {

/// The low 11 bits of the first three 16-bit words of the value's hash.
BloomBits bitsOfHash(const Hash& h) {
    // Each bit comes from two hash bytes read big-endian and masked to 0..2047: bytes 0x12 0x34
    // give 0x1234 & 2047 = 564.
    BloomBits out;
    for (std::size_t i = 0; i < 3; ++i)
        out.bit[i] = static_cast<std::uint16_t>(
            ((static_cast<unsigned>(h[2 * i]) << 8) | h[2 * i + 1]) & 2047u);
    return out;
}

/// Logs repeat their values (the contract's address, the event's signature, the active
/// accounts), and a hash is the dearest step of a log: the bits of recent values are kept per
/// thread. Only a full match of the value answers from the cache.
struct CacheSlot {
    // 0xff marks an empty slot: cached values are 1 to 32 bytes long, so it never matches a real
    // length.
    std::uint8_t len = 0xff;
    std::uint8_t value[32];
    BloomBits bits;
};

/// The slot of the thread's cache `data` goes in; null for a value too long to keep.
CacheSlot* cacheSlot(BytesView data) {
    constexpr std::size_t kSlots = 256;
    thread_local CacheSlot cache[kSlots];
    // Empty values and values over 32 bytes bypass the cache and are hashed every time.
    if (data.empty() || data.size() > 32)
        return nullptr;
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    // The index mixes up to the first 8 bytes, the last 8 bytes (zero for values shorter than 8)
    // and the length; the top 8 bits of the product pick one of the 256 slots, and a colliding
    // value simply overwrites the slot.
    std::memcpy(&head, data.data(), std::min<std::size_t>(8, data.size()));
    if (data.size() >= 8)
        std::memcpy(&tail, data.data() + data.size() - 8, 8);
    const std::uint64_t mix = (head ^ (tail * 0x9E3779B97F4A7C15ULL) ^ data.size()) *
                              0xC2B2AE3D27D4EB4FULL;
    return &cache[mix >> 56];
}

bool cachedBits(BytesView data, BloomBits& bits) {
    const CacheSlot* slot = cacheSlot(data);
    // A hit needs the same length and the same bytes, so a slot shared by two values never answers
    // for the wrong one.
    if (slot == nullptr || slot->len != data.size() ||
        std::memcmp(slot->value, data.data(), data.size()) != 0)
        return false;
    bits = slot->bits;
    return true;
}

void cacheBits(BytesView data, const BloomBits& bits) {
    if (CacheSlot* slot = cacheSlot(data)) {
        slot->bits = bits;
        slot->len = static_cast<std::uint8_t>(data.size());
        std::memcpy(slot->value, data.data(), data.size());
    }
}

BloomBits cachedBloomBits(BytesView data) {
    BloomBits bits;
    if (cachedBits(data, bits))
        return bits;
    bits = bitsOfHash(crypto::keccak256(data));
    cacheBits(data, bits);
    return bits;
}

// Bit b lands in byte 255 - b/8 at mask 1 << (b % 8), numbering bits from the end of the array:
// bit 564 sets bit 4 of byte 185.
void setBits(Bloom& bloom, const BloomBits& b) {
    for (const std::uint16_t bit : b.bit)
        bloom[Bloom::kSize - 1 - bit / 8u] |= static_cast<std::uint8_t>(1u << (bit % 8u));
}

}  // namespace

void addToBloom(Bloom& bloom, BytesView data) {
    setBits(bloom, cachedBloomBits(data));
}

// A hit sets the bits at once; a miss is queued with pointers to the bloom and to the value's
// bytes, both of which must stay valid until finish.
void BloomBatch::add(Bloom& into, BytesView value) {
    BloomBits bits;
    if (cachedBits(value, bits))
        setBits(into, bits);
    else
        waiting_.push_back(Item{&into, value, Hash{}});
}

void BloomBatch::finish() {
    // Each job writes its digest straight into its item's hash field.
    std::vector<crypto::KeccakJob> jobs(waiting_.size());
    for (std::size_t i = 0; i < waiting_.size(); ++i)
        jobs[i] = {waiting_[i].value.data(), waiting_[i].value.size(), waiting_[i].hash.data()};
    crypto::keccak256Batch(jobs);
    for (const Item& item : waiting_) {
        const BloomBits bits = bitsOfHash(item.hash);
        setBits(*item.into, bits);
        // Misses are cached only here, so a value repeated within one batch is hashed once per
        // occurrence.
        cacheBits(item.value, bits);
    }
    waiting_.clear();
}

BloomBits bloomBitsOf(BytesView data) {
    return cachedBloomBits(data);
}

bool bloomContainsBits(const Bloom& bloom, const BloomBits& bits) {
    for (const std::uint16_t bit : bits.bit)
        if ((bloom[Bloom::kSize - 1 - bit / 8u] & (1u << (bit % 8u))) == 0)
            return false;
    return true;
}

bool bloomContains(const Bloom& bloom, BytesView data) {
    return bloomContainsBits(bloom, cachedBloomBits(data));
}

Bloom logsBloom(std::span<const state::Log> logs) {
    Bloom b;
    BloomBatch batch;
    for (const auto& log : logs) {
        batch.add(b, log.address.view());
        for (const auto& t : log.topics)
            batch.add(b, t.view());
    }
    // finish must run before returning, or the queued values' bits would be missing from the
    // bloom.
    batch.finish();
    return b;
}

void appendLogRlp(Bytes& out, const state::Log& log) {
    Bytes topics;
    // Topics are encoded first so their total length is known for the list header; 33 bytes is one
    // 32-byte topic with its prefix byte.
    topics.reserve(log.topics.size() * 33);
    for (const auto& t : log.topics)
        rlp::appendBytes(topics, t.view());
    Bytes payload;
    // The reserve estimate allows 21 bytes for the prefixed 20-byte address plus room for the
    // data's length header.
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
    // Success encodes as the single byte 0x01, which RLP writes as itself; any other status
    // becomes the empty string, 0x80.
    if (r.status == kReceiptStatusSuccessful) {
        const std::uint8_t one = 1;
        rlp::appendBytes(payload, BytesView{&one, 1});
    } else {
        rlp::appendBytes(payload, BytesView{});
    }
    rlp::appendUint(payload, r.cumulativeGasUsed);
    rlp::appendBytes(payload, r.bloom.view());
    const Bytes logs = encodeLogs(r.logs);
    // encodeLogs already returns a complete RLP list, so it is appended as one item.
    payload.insert(payload.end(), logs.begin(), logs.end());

    Bytes out;
    out.reserve(1 + rlp::listHeaderSize(payload.size()) + payload.size());
    // Typed receipts (type not 0) put the type byte before the list; legacy receipts are the bare
    // list.
    if (r.type != 0)
        out.push_back(r.type);
    rlp::appendListHeader(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace orvex::core
