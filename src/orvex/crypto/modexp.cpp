#include "orvex/crypto/modexp.hpp"

#include <gmp.h>

#include <algorithm>
#include <bit>
#include <limits>

namespace orvex::crypto {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t satAdd(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

std::uint64_t satMul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

/// Reads input[offset .. offset+32) as a length, zero-padded past the end of input.
std::uint64_t readLength(BytesView input, std::size_t offset) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const std::uint8_t b = offset + i < input.size() ? input[offset + i] : 0;
        if (i < 24) {
            if (b != 0)
                return kMax;
        } else {
            v = (v << 8) | b;
        }
    }
    return v;
}

/// Byte of the input's data area at `pos` (counted from offset 96), zero past the end.
std::uint8_t dataByte(BytesView input, std::uint64_t pos) {
    if (input.size() <= 96 || pos >= input.size() - 96)
        return 0;
    return input[96 + static_cast<std::size_t>(pos)];
}

/// Index of the highest set bit of the exponent's first min(expLen, 32) bytes, 0 if none.
std::uint64_t expHeadBitIndex(BytesView input, const ModexpLengths& len) {
    const std::uint64_t head = std::min<std::uint64_t>(len.exp, 32);
    for (std::uint64_t i = 0; i < head; ++i) {
        const std::uint8_t b = dataByte(input, satAdd(len.base, i));
        if (b != 0)
            return (head - 1 - i) * 8 + static_cast<std::uint64_t>(std::bit_width(b)) - 1;
    }
    return 0;
}

std::uint64_t adjustedExpLength(BytesView input, const ModexpLengths& len) {
    const std::uint64_t headBits = expHeadBitIndex(input, len);
    if (len.exp <= 32)
        return headBits;
    return satAdd(satMul(8, len.exp - 32), headBits);
}

std::uint64_t multComplexityEip198(std::uint64_t x) {
    if (x <= 64)
        return x * x;
    if (x <= 1024)
        return x * x / 4 + 96 * x - 3072;
    if (x > (std::uint64_t{1} << 32))
        return kMax;
    const unsigned __int128 v = static_cast<unsigned __int128>(x) * x / 16 + 480 * x - 199680;
    return v > kMax ? kMax : static_cast<std::uint64_t>(v);
}

std::uint64_t saturate(unsigned __int128 v) {
    return v > kMax ? kMax : static_cast<std::uint64_t>(v);
}

/// Imports `len` bytes of the data area starting at `pos`, zero-padded past the input's end.
void importPadded(mpz_t z, BytesView input, std::uint64_t pos, std::uint64_t len) {
    const std::uint64_t dataSize = input.size() > 96 ? input.size() - 96 : 0;
    const std::uint64_t avail = pos >= dataSize ? 0 : std::min(len, dataSize - pos);
    if (avail == 0) {
        mpz_set_ui(z, 0);
        return;
    }
    mpz_import(z, static_cast<std::size_t>(avail), 1, 1, 0, 0,
               input.data() + 96 + static_cast<std::size_t>(pos));
    if (len > avail)
        mpz_mul_2exp(z, z, static_cast<mp_bitcnt_t>((len - avail) * 8));
}

struct Mpz {
    mpz_t v;
    Mpz() { mpz_init(v); }
    ~Mpz() { mpz_clear(v); }
    Mpz(const Mpz&) = delete;
    Mpz& operator=(const Mpz&) = delete;
};

}  // namespace

ModexpLengths modexpLengths(BytesView input) {
    return {readLength(input, 0), readLength(input, 32), readLength(input, 64)};
}

std::uint64_t modexpGas(BytesView input, bool eip2565) {
    const ModexpLengths len = modexpLengths(input);
    const std::uint64_t maxLen = std::max(len.base, len.mod);
    const std::uint64_t iterations = std::max<std::uint64_t>(adjustedExpLength(input, len), 1);
    // A saturated factor stands for a number far beyond any gas limit; dividing it would bring
    // it back into range, so it saturates the result unless the other factor is zero.
    if (!eip2565) {
        const std::uint64_t mult = multComplexityEip198(maxLen);
        if (mult == 0)
            return 0;
        if (mult == kMax || iterations == kMax)
            return kMax;
        return saturate(static_cast<unsigned __int128>(mult) * iterations / 20);
    }
    const std::uint64_t words = maxLen / 8 + (maxLen % 8 != 0 ? 1 : 0);
    const unsigned __int128 mult = static_cast<unsigned __int128>(words) * words;
    if (mult > kMax || (mult != 0 && iterations == kMax))
        return kMax;
    const std::uint64_t gas = saturate(mult * iterations / 3);
    return std::max<std::uint64_t>(gas, 200);
}

Bytes modexp(BytesView input) {
    const ModexpLengths len = modexpLengths(input);
    Bytes out(static_cast<std::size_t>(len.mod), 0);
    if (len.mod == 0)
        return out;
    Mpz base, exp, mod, result;
    importPadded(mod.v, input, satAdd(len.base, len.exp), len.mod);
    if (mpz_cmp_ui(mod.v, 1) <= 0)
        return out;  // x mod 1 and "mod 0" both answer zero.

    // A nonzero modulus follows the base and the exponent, so both lie wholly inside the input.
    importPadded(base.v, input, 0, len.base);
    importPadded(exp.v, input, len.base, len.exp);
    mpz_powm(result.v, base.v, exp.v, mod.v);  // x^0 = 1 here since the modulus is above 1

    std::size_t count = 0;
    const std::size_t size = (mpz_sizeinbase(result.v, 2) + 7) / 8;
    if (mpz_sgn(result.v) != 0)
        mpz_export(out.data() + (out.size() - size), &count, 1, 1, 0, 0, result.v);
    return out;
}

}  // namespace orvex::crypto
