#include "orvex/crypto/ripemd160.hpp"

#include <openssl/evp.h>

namespace orvex::crypto {
namespace {

/// Fetched once: an explicit fetch per call would take OpenSSL's provider lock every time.
/// The fetched method lives for the whole process on purpose.
const EVP_MD* ripemdMethod() {
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
    return md;
}

}  // namespace

Result<Ripemd160Digest> ripemd160(BytesView data) {
    const EVP_MD* md = ripemdMethod();
    if (md == nullptr)
        return fail("ripemd160: not offered by OpenSSL");
    Ripemd160Digest out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 ||
        len != out.size())
        return fail("ripemd160: digest failed");
    return out;
}

}  // namespace orvex::crypto
