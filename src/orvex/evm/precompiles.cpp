/*
 * Maps an address to a precompile number from 1 to 9 according to the revision, prices a call from
 * its input, and runs the matching crypto routine. precompileId is the single gate: isPrecompile,
 * precompileGasCost and runPrecompile all call it first. precompileAddresses must list the same
 * count per revision. runPrecompile charges before executing, so lack of gas and bad input both
 * end with no gas left and no output.
 */
#include "orvex/evm/precompiles.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "orvex/common/uint256.hpp"
#include "orvex/crypto/blake2f.hpp"
#include "orvex/crypto/bn254.hpp"
#include "orvex/crypto/modexp.hpp"
#include "orvex/crypto/ripemd160.hpp"
#include "orvex/crypto/secp256k1.hpp"
#include "orvex/crypto/sha256.hpp"

namespace orvex::evm {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

/// Bytes 16-18 of an address in the little-endian word of bytes 16-19.
constexpr std::uint32_t kLeadingBytesMask = 0x00ffffff;

/// Precompile number (1-9) of `addr` at `rev`, or 0 when it is none.
unsigned precompileId(const Address& addr, Revision rev) {
    // Asked on every account access: three loads instead of a loop over 19 bytes.
    std::uint64_t a, b;
    // Reads bytes 0-19 in three copies that are safe on unaligned data. A non-zero bit anywhere
    // but the last byte rules the address out.
    std::uint32_t c;
    std::memcpy(&a, addr.data(), 8);
    std::memcpy(&b, addr.data() + 8, 8);
    std::memcpy(&c, addr.data() + 16, 4);
    if ((a | b | (c & kLeadingBytesMask)) != 0)
        return 0;
    const unsigned id = addr[Address::size() - 1];
    // The upper bound steps with the revision: 4 before Byzantium, 8 until Istanbul, 9 from
    // Istanbul on. precompileAddresses uses the same steps and must change along with it.
    unsigned last = 4;
    if (rev >= Revision::Istanbul)
        last = 9;
    else if (rev >= Revision::Byzantium)
        last = 8;
    return id >= 1 && id <= last ? id : 0;
}

std::int64_t clampGas(std::uint64_t g) {
    // Saturates instead of wrapping, so a huge computed price reads as unaffordable rather than
    // negative.
    return g > static_cast<std::uint64_t>(kInt64Max) ? kInt64Max : static_cast<std::int64_t>(g);
}

/// base + perWord per started 32-byte word of input.
std::int64_t linearCost(BytesView input, std::uint64_t base, std::uint64_t perWord) {
    const std::uint64_t words = (static_cast<std::uint64_t>(input.size()) + 31) / 32;
    // Example: sha256 over 33 bytes is 2 words, so 60 + 12 * 2 = 84.
    return clampGas(base + perWord * words);
}

std::int64_t gasCost(unsigned id, BytesView input, Revision rev) {
    const bool istanbul = rev >= Revision::Istanbul;
    switch (id) {
        case 1:
            return 3000;
        case 2:
            return linearCost(input, 60, 12);
        case 3:
            return linearCost(input, 600, 120);
        case 4:
            return linearCost(input, 15, 3);
        case 5:
            // The flag selects Berlin pricing. The tests expect 0 for an empty input before Berlin
            // and 200 from Berlin on.
            return clampGas(crypto::modexpGas(input, rev >= Revision::Berlin));
        case 6:
            return istanbul ? 150 : 500;
        case 7:
            return istanbul ? 6000 : 40000;
        case 8: {
            // Pairs are counted by whole division of the length, so a length that is not a
            // multiple still pays for its complete pairs before execute rejects it. The tests
            // expect 200 bytes at Istanbul to cost 45000 + 34000 = 79000.
            const auto pairs = static_cast<std::int64_t>(input.size() / crypto::bn254::kPairSize);
            return istanbul ? 45000 + 34000 * pairs : 100000 + 80000 * pairs;
        }
        case 9:
            // A malformed input fails in any case; charge nothing for it beforehand.
            return input.size() == crypto::kBlake2fInputSize ? crypto::blake2fRounds(input) : 0;
        default:
            return 0;
    }
}

/// Left-pads `data` to a 32-byte word.
Bytes word(BytesView data) {
    Bytes out(32, 0);
    std::copy(data.begin(), data.end(),
              out.begin() + static_cast<std::ptrdiff_t>(32 - data.size()));
    return out;
}

/// Empty output for any input that is no valid signature: ecrecover never fails the call.
Bytes ecrecover(BytesView input) {
    // Input shorter than 128 bytes reads as zero-padded; bytes past 128 are ignored.
    std::uint8_t buf[128] = {};
    std::copy_n(input.begin(), std::min<std::size_t>(input.size(), 128), buf);
    // v is a whole word holding 27 or 28.
    for (int i = 32; i < 63; ++i)
        if (buf[i] != 0)
            return {};
    if (buf[63] != 27 && buf[63] != 28)
        return {};
    // 27 becomes recovery id 0 and 28 becomes 1.
    const auto recid = static_cast<std::uint8_t>(buf[63] - 27);
    const uint256 r = uint256::fromBigEndian(buf + 64, 32);
    const uint256 s = uint256::fromBigEndian(buf + 96, 32);
    // The tests show that a high s is accepted here.
    if (!crypto::validSignatureValues(recid, r, s, false))
        return {};
    // The digest is the first 32-byte word of the input.
    const Hash digest = Hash::fromRight(BytesView(buf, 32));
    auto addr = crypto::recoverAddress(digest, r, s, recid);
    if (!addr)
        return {};
    return word(*addr);
}

/// The output, or nullopt when the input is invalid.
std::optional<Bytes> execute(unsigned id, BytesView input) {
    switch (id) {
        case 1:
            return ecrecover(input);
        case 2: {
            const auto d = crypto::sha256(input);
            return Bytes(d.begin(), d.end());
        }
        case 3: {
            auto d = crypto::ripemd160(input);
            if (!d)
                return std::nullopt;
            // ripemd160's 20 bytes come back left-padded with 12 zero bytes to a full word.
            return word(*d);
        }
        case 4:
            return Bytes(input.begin(), input.end());
        case 5:
            return crypto::modexp(input);
        case 6: {
            auto p = crypto::bn254::add(input);
            if (!p)
                return std::nullopt;
            return Bytes(p->begin(), p->end());
        }
        case 7: {
            auto p = crypto::bn254::mul(input);
            if (!p)
                return std::nullopt;
            return Bytes(p->begin(), p->end());
        }
        case 8: {
            auto ok = crypto::bn254::pairingCheck(input);
            if (!ok)
                return std::nullopt;
            Bytes out(32, 0);
            // Only the last byte of the word is set: 1 when the pairing check holds, 0 when it
            // does not.
            out[31] = *ok ? 1 : 0;
            return out;
        }
        case 9: {
            auto h = crypto::blake2f(input);
            if (!h)
                return std::nullopt;
            return Bytes(h->begin(), h->end());
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

std::span<const Address> precompileAddresses(Revision rev) {
    // Built once, on the first call; C++ makes this static initialization thread-safe. Entry i has
    // only byte 19 set, to i + 1.
    static const std::array<Address, 9> kAll = [] {
        std::array<Address, 9> a{};
        for (std::size_t i = 0; i < a.size(); ++i)
            a[i][19] = static_cast<std::uint8_t>(i + 1);
        return a;
    }();
    std::size_t count = 4;
    if (rev >= Revision::Istanbul)
        count = 9;
    else if (rev >= Revision::Byzantium)
        count = 8;
    // The span points into static storage and stays valid for the rest of the program.
    return {kAll.data(), count};
}

bool isPrecompile(const Address& addr, Revision rev) {
    return precompileId(addr, rev) != 0;
}

std::optional<std::int64_t> precompileGasCost(const Address& addr, BytesView input, Revision rev) {
    const unsigned id = precompileId(addr, rev);
    if (id == 0)
        return std::nullopt;
    return gasCost(id, input, rev);
}

PrecompileResult runPrecompile(const Address& addr,
                               BytesView input,
                               std::int64_t gas,
                               Revision rev) {
    const unsigned id = precompileId(addr, rev);
    if (id == 0)
        return {false, 0, {}};
    // Charging first also bounds every allocation below (modexp's operands) by the gas paid.
    const std::int64_t cost = gasCost(id, input, rev);
    if (cost > gas)
        return {false, 0, {}};
    auto out = execute(id, input);
    // Bad input and lack of gas both return success false, 0 gas left and empty output, so the
    // caller's whole gas is consumed.
    if (!out)
        return {false, 0, {}};
    return {true, gas - cost, std::move(*out)};
}

}  // namespace orvex::evm
