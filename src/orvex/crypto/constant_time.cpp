/*
 * Equality check for secret strings: unequal lengths return false at once, otherwise OpenSSL's
 * CRYPTO_memcmp compares every byte.
 */
#include "orvex/crypto/constant_time.hpp"

#include <openssl/crypto.h>

namespace orvex::crypto {

bool constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    if (a.empty())
        return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvex::crypto
