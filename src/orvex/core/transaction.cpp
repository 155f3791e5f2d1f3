// The Transaction object: construction, its sender cache, and what it derives from its fields
// (chain id, replay protection, effective gas price and tip, cost). The binary forms live in
// transaction_codec.cpp.

#include "orvex/core/transaction.hpp"

#include <utility>

#include "orvex/crypto/keccak.hpp"

namespace orvex::core {

// Builds from fields. `seal()` runs here, so the hash and size always describe the fields as
// given. The sender cache starts empty because `senderState_` is initialised to 0.
Transaction::Transaction(TxData data) : d_(std::move(data)) {
    seal();
}

// Constructor used by `decode`. It takes the caller's hash and size as they are and does not
// re-encode, so the hash is that of the exact bytes received.
Transaction::Transaction(TxData data, const Hash& hash, std::uint64_t size, Decoded)
    : d_(std::move(data)), hash_(hash), size_(size) {}

// Encodes the full binary form once. `hash_` becomes its Keccak-256 and `size_` its byte length,
// which are the same values `decode` would yield for those bytes.
void Transaction::seal() {
    Bytes enc;
    encodeTo(enc);
    hash_ = crypto::keccak256(enc);
    size_ = enc.size();
}

// The copy takes the sender cache only when the source's state is 2 (ready). If the source is
// empty or mid-write, `readCache` fails and this copy keeps an empty cache.
Transaction::Transaction(const Transaction& other)
    : d_(other.d_), hash_(other.hash_), size_(other.size_) {
    Address a;
    std::uint64_t key = 0;
    uint256 id;
    if (other.readCache(key, id, a))
        cacheSender(key, id, a);
}

Transaction& Transaction::operator=(const Transaction& other) {
    if (this == &other)
        return *this;
    d_ = other.d_;
    hash_ = other.hash_;
    size_ = other.size_;
    // The state must be 0 before `cacheSender`, which writes only into an empty cache. Without
    // this, the previous sender, key and chain id would survive the assignment.
    senderState_.store(0, std::memory_order_relaxed);
    Address a;
    std::uint64_t key = 0;
    uint256 id;
    if (other.readCache(key, id, a))
        cacheSender(key, id, a);
    return *this;
}

// The hash and size are copied, not moved. The source's cache is read as in the copy constructor
// and is left unchanged.
Transaction::Transaction(Transaction&& other) noexcept
    : d_(std::move(other.d_)), hash_(other.hash_), size_(other.size_) {
    Address a;
    std::uint64_t key = 0;
    uint256 id;
    if (other.readCache(key, id, a))
        cacheSender(key, id, a);
}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
    if (this == &other)
        return *this;
    d_ = std::move(other.d_);
    hash_ = other.hash_;
    size_ = other.size_;
    senderState_.store(0, std::memory_order_relaxed);
    Address a;
    std::uint64_t key = 0;
    uint256 id;
    if (other.readCache(key, id, a))
        cacheSender(key, id, a);
    return *this;
}

// Reads all three cache fields only once the state is 2. The acquire load pairs with the release
// store in `cacheSender`, so the fields written before that store are visible here.
bool Transaction::readCache(std::uint64_t& key, uint256& chainId, Address& out) const {
    if (senderState_.load(std::memory_order_acquire) != 2)
        return false;
    key = senderKey_;
    chainId = senderChainId_;
    out = sender_;
    return true;
}

// A hit needs both the signer key and the chain id to match. For example, a sender cached under
// key 1 and chain id 1 misses a lookup with key 1 and chain id 5.
bool Transaction::cachedSender(std::uint64_t key, const uint256& chainId, Address& out) const {
    if (senderState_.load(std::memory_order_acquire) != 2)
        return false;
    if (senderKey_ != key || senderChainId_ != chainId)
        return false;
    out = sender_;
    return true;
}

void Transaction::cacheSender(std::uint64_t key,
                              const uint256& chainId,
                              const Address& addr) const {
    // First writer wins; a concurrent or later one leaves the cache as it is.
    std::uint8_t expected = 0;
    // Moving the state from 0 to 1 claims the slot. A thread that sees 1 or 2 returns without
    // writing, and readers ignore state 1, so half-written fields are never returned.
    if (!senderState_.compare_exchange_strong(expected, 1, std::memory_order_acquire))
        return;
    senderKey_ = key;
    senderChainId_ = chainId;
    sender_ = addr;
    senderState_.store(2, std::memory_order_release);
}

// Relaxed stores suffice here only because `reset`, the caller, must not run while another thread
// reads the object.
void Transaction::clearCaches() {
    hash_ = Hash{};
    size_ = 0;
    senderState_.store(0, std::memory_order_relaxed);
    senderKey_ = 0;
    senderChainId_ = uint256{};
    sender_ = Address{};
}

// Legacy chain id comes from V as (V - 35) / 2, and the division drops the parity bit. For
// example, V = 37 and V = 38 both give chain id 1.
uint256 Transaction::chainId() const {
    if (d_.type != TxType::Legacy)
        return d_.chainId;
    if (!isProtected())
        return uint256{};
    const uint256& v = d_.v;
    if (v.fitsUint64()) {
        const std::uint64_t x = v.low64();
        if (x == 27 || x == 28)
            return uint256{};
        // Below 35 this wraps as the engine's 64-bit arithmetic does; such a V never matches a
        // signer's chain id.
        return uint256{(x - 35) / 2};
    }
    // For a V wider than 64 bits, the shift right by one is the same division by 2 done in 256
    // bits.
    return (v - uint256{35}) >> 1u;
}

// Typed transactions always count as protected. A legacy V that fits in one significant byte is
// unprotected when it is 0, 1, 27 or 28, and any other V counts as protected.
bool Transaction::isProtected() const {
    if (d_.type != TxType::Legacy)
        return true;
    if (d_.v.countSignificantBytes() <= 1) {
        const std::uint64_t x = d_.v.low64();
        return x != 27 && x != 28 && x != 1 && x != 0;
    }
    return true;
}

// With fee cap 100, tip cap 5 and base fee 90, the room is 10, min(5, 10) = 5, and the result is
// 95. With tip cap 20 the result is 100. A null base fee, or a fee cap below it, returns the fee
// cap.
uint256 Transaction::effectiveGasPrice(const uint256* baseFee) const {
    if (baseFee == nullptr || d_.gasFeeCap < *baseFee)
        return d_.gasFeeCap;
    const uint256 room = d_.gasFeeCap - *baseFee;
    return (d_.gasTipCap < room ? d_.gasTipCap : room) + *baseFee;
}

// Uses the same min(tip cap, fee cap - base fee) as the price. With fee cap 100, base fee 90 and
// tip cap 20, the tip is 10.
Result<uint256> Transaction::effectiveGasTip(const uint256& baseFee) const {
    if (d_.gasFeeCap < baseFee)
        return fail("max fee per gas less than block base fee");
    const uint256 room = d_.gasFeeCap - baseFee;
    return d_.gasTipCap < room ? d_.gasTipCap : room;
}

// Computes fee cap × gas + value. The flag is set if either step overflowed, and the total is
// returned either way, so callers must check the flag.
uint256 Transaction::cost(bool* overflow) const {
    auto [gasCost, o1] = mulOverflow(d_.gasFeeCap, uint256{d_.gas});
    auto [total, o2] = addOverflow(gasCost, d_.value);
    if (overflow != nullptr)
        *overflow = o1 || o2;
    return total;
}

// For type 74, both optionals are always set, even when the amount is zero or the permit is empty.
StableGasInfo Transaction::StableGasFields() const {
    StableGasInfo info;
    if (d_.type != TxType::StableGas)
        return info;
    info.isStableGas = true;
    info.token = d_.token;
    info.maxTokenAmt = d_.maxTokenAmt;
    info.permit = d_.permit;
    info.gasUnitsMax = d_.gasUnitsMax;
    return info;
}

// Goes through the sealing constructor, so the copy's hash and size include the new signature. No
// sender cache is carried over.
Transaction Transaction::withSignature(const uint256& v, const uint256& r, const uint256& s) const {
    TxData d = d_;
    d.v = v;
    d.r = r;
    d.s = s;
    return Transaction(std::move(d));
}

}  // namespace orvex::core
