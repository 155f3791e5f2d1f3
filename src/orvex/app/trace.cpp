#include "orvex/app/trace.hpp"

#include <cstring>

#include "orvex/crypto/keccak.hpp"

namespace orvex::app {

namespace {

Hash hashPair(const Hash& a, const Hash& b) {
    std::uint8_t buf[64];
    std::memcpy(buf, a.data(), 32);
    std::memcpy(buf + 32, b.data(), 32);
    Hash out;
    crypto::keccak256(buf, sizeof buf, out.data());
    return out;
}

}  // namespace

Hash merkleUp(std::vector<Hash> level) {
    if (level.empty())
        return Hash{};
    while (level.size() > 1) {
        const std::size_t n = level.size();
        for (std::size_t i = 0; i < n; i += 2)
            level[i / 2] = hashPair(level[i], i + 1 < n ? level[i + 1] : level[i]);
        level.resize((n + 1) / 2);
    }
    return level[0];
}

Hash deriveTraceRoot(const std::vector<Hash>& hashes) {
    if (hashes.empty())
        return crypto::keccak256(BytesView{});
    return merkleUp(hashes);
}

Hash combineAppHash(const Hash& stateRoot, const Hash& traceRoot) {
    return hashPair(stateRoot, traceRoot);
}

}  // namespace orvex::app
