#include "orvex/crypto/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace orvex::crypto {

Sha256Digest sha256(BytesView data) {
    Sha256Digest out{};
    unsigned int len = 0;
    // EVP_sha256 is the built-in implementation; EVP_Digest only fails on allocation failure,
    // which leaves no sensible answer.
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != out.size())
        std::abort();
    return out;
}

}  // namespace orvex::crypto
