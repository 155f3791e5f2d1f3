// GCC 12 misreads cpp_int copies at -O3 as out of bounds.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wstringop-overflow"

#include "orvex/app/validator_set.hpp"

#include "orvex/common/log.hpp"
#include "orvex/crypto/sha256.hpp"

namespace orvex::app {

namespace {

// Size of one ABI word in bytes.
constexpr std::size_t kWord = 32;
// A validatorRegistryView is encoded as eight one-word fields, so one element takes 8 × 32 = 256
// bytes.
constexpr std::size_t kViewWords = 8;

/// One 32-byte word whose value must fit in `bytes` low-order bytes.
class WordReader {
  public:
    explicit WordReader(BytesView data) : data_(data) {}

    /// The word at byte `at` with its high bytes checked to be zero.
    Result<BytesView> narrow(std::size_t at, std::size_t bytes, const char* what) const {
        // The caller must ensure that at + 32 ≤ data.size(). decodeValidatorViews does this by
        // matching the body size to whole elements before reading any of them.
        const BytesView w = data_.subspan(at, kWord);
        // Checks the leading 32 − bytes bytes. For an address, bytes is 20, so bytes 0–11 must be
        // zero.
        for (std::size_t i = 0; i < kWord - bytes; ++i)
            if (w[i] != 0)
                return fail(formatf("%s out of range at byte %d", what, at));
        return w.subspan(kWord - bytes);
    }

    Result<std::uint64_t> u64(std::size_t at, std::size_t bytes, const char* what) const {
        auto w = narrow(at, bytes, what);
        if (!w)
            return fail(w.error());
        // Folds the bytes big-endian; for example, 0x01 0x02 gives 0x0102 = 258. Every caller asks
        // for at most 8 bytes, so the value fits.
        std::uint64_t v = 0;
        for (auto b : *w)
            v = (v << 8) | b;
        return v;
    }

  private:
    BytesView data_;
};

}  // namespace

Result<std::vector<validatorRegistryView>> decodeValidatorViews(BytesView data) {
    std::vector<validatorRegistryView> out;
    // An empty answer means no validators rather than an error.
    if (data.empty())
        return out;
    // The offset and length words must both be present before either is read.
    if (data.size() < 2 * kWord)
        return fail(formatf("answer of %d bytes is too short", data.size()));
    const WordReader r(data);
    // A single dynamic return value: its offset word, then its length word, then the elements.
    ORVEX_TRY(offset, r.u64(0, 8, "array offset"));
    // In the canonical encoding of one dynamic return value, the array follows the offset word
    // directly, so any other offset is refused.
    if (offset != kWord)
        return fail(formatf("array offset %d, want 32", offset));
    ORVEX_TRY(length, r.u64(kWord, 8, "array length"));
    // Checked against the bytes present before anything is allocated for it.
    const std::size_t body = data.size() - 2 * kWord;
    constexpr std::size_t kViewBytes = kViewWords * kWord;
    // Two elements need 64 + 2 × 256 = 576 bytes. A length word as large as 2^64 − 1 fails this
    // check, so it never reaches the reserve call.
    if (body % kViewBytes != 0 || length != body / kViewBytes)
        return fail(formatf("array of %d elements in %d bytes", length, data.size()));

    out.reserve(static_cast<std::size_t>(length));
    // Each element's eight words lie inside the data, because the body is a whole number of
    // elements.
    for (std::size_t at = 2 * kWord; at < data.size(); at += kViewBytes) {
        validatorRegistryView v;
        // An address word must have its 12 high bytes zero.
        ORVEX_TRY(op, r.narrow(at, 20, "operator"));
        v.Operator = Address::fromRight(op);
        // A consensus key takes its whole word, so no range check applies.
        v.ConsensusKey = Hash::fromRight(data.subspan(at + kWord, kWord));
        // Power must fit 4 bytes, the range of uint32.
        ORVEX_TRY(power, r.u64(at + 2 * kWord, 4, "power"));
        v.Power = static_cast<std::uint32_t>(power);
        // Stake takes the full 256-bit word.
        v.Stake = toBigInt(uint256::fromBigEndian(data.subspan(at + 3 * kWord, kWord)));
        ORVEX_TRY(joined, r.u64(at + 4 * kWord, 8, "joinedAt"));
        ORVEX_TRY(jail, r.u64(at + 5 * kWord, 8, "jailUntil"));
        // Read as one byte, so any non-zero high byte reports "out of range". The value is then
        // tested for 0 or 1 only after unbondingEndsAt is read, so a bad unbondingEndsAt is
        // reported before a bool of 2.
        ORVEX_TRY(unbonding, r.u64(at + 6 * kWord, 1, "unbonding"));
        ORVEX_TRY(ends, r.u64(at + 7 * kWord, 8, "unbondingEndsAt"));
        if (unbonding > 1)
            return fail(formatf("unbonding is not a bool at byte %d", at + 6 * kWord));
        v.JoinedAt = joined;
        v.JailUntil = jail;
        v.Unbonding = unbonding == 1;
        v.UnbondingEndsAt = ends;
        out.push_back(std::move(v));
    }
    return out;
}

ValidatorSet validatorSetFromViews(const std::vector<validatorRegistryView>& views) {
    ValidatorSet set;
    for (const auto& v : views) {
        // Only power 0 leaves a validator out; jail and unbonding are the registry's business.
        if (v.Power == 0)
            continue;
        validatorEntry e;
        e.operatorAddr = v.Operator;
        e.consensusKey = v.ConsensusKey;
        // The value_or fallback is never taken, because tendermintAddressFromKey as written always
        // returns an address.
        e.tmAddress = tendermintAddressFromKey(v.ConsensusKey).value_or(Address{});
        e.power = v.Power;
        e.stake = v.Stake;
        e.joinedAt = v.JoinedAt;
        e.jailUntil = v.JailUntil;
        e.unbondingEndsAt = v.UnbondingEndsAt;
        // Assigning, not inserting, lets a later element with the same key replace an earlier one.
        set.insert_or_assign(v.ConsensusKey, std::move(e));
    }
    return set;
}

std::vector<abci::ValidatorUpdate> diffValidatorSets(const ValidatorSet& oldSet,
                                                     const ValidatorSet& newSet) {
    std::vector<abci::ValidatorUpdate> updates;
    // The set is ordered by key, so added and re-powered keys come out in ascending key order,
    // followed by the removed keys.
    for (const auto& [key, e] : newSet) {
        auto it = oldSet.find(key);
        // Only a change of power counts. A changed stake, operator or jail time with the same
        // power yields no update.
        if (it == oldSet.end() || it->second.power != e.power)
            updates.push_back({abci::PubKeyType::Ed25519, key.toBytes(), e.power});
    }
    // A key present only in the old set is sent with power 0, which removes it.
    for (const auto& [key, e] : oldSet)
        if (!newSet.contains(key))
            updates.push_back({abci::PubKeyType::Ed25519, key.toBytes(), 0});
    return updates;
}

std::optional<Address> tendermintAddressFromKey(const Hash& key) {
    const crypto::Sha256Digest d = crypto::sha256(key.view());
    // The digest is 32 bytes, so `first(20)` keeps its first 20 bytes as the address.
    return Address::fromRight(BytesView(d).first(20));
}

}  // namespace orvex::app
