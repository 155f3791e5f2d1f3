// Transaction decoding of arbitrary bytes (every type: legacy, access list, dynamic fee, the
// stable-gas type 74). The decoding is strict, so what decodes re-encodes to the same bytes
// and carries their hash; decoding into a reused object gives the same; recovering the sender
// never crashes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "orvex/core/signer.hpp"
#include "orvex/core/transaction.hpp"
#include "orvex/crypto/keccak.hpp"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const orvex::BytesView in(data, size);
    auto tx = orvex::core::Transaction::decode(in);
    static orvex::core::Transaction reused;
    const auto status = reused.decodeInto(in);
    check(tx.has_value() == status.has_value());
    if (!tx)
        return 0;
    check(tx->encode() == orvex::Bytes(in.begin(), in.end()));
    check(tx->hash() == orvex::crypto::keccak256(in));
    check(tx->size() == size);
    check(reused.hash() == tx->hash());
    (void)orvex::core::Signer::london(tx->chainId()).sender(*tx);
    if (tx->type() == orvex::core::TxType::Legacy)
        (void)orvex::core::Signer::homestead().sender(*tx);
    return 0;
}
