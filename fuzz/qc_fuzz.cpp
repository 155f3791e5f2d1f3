// The quorum-certificate payload of a vote extension, which any validator's process may send:
// strict decoding to an error or a certificate, then the threshold test at a few bars.

#include <cstddef>
#include <cstdint>

#include "orvex/app/qc_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto qc = orvex::app::decodeQCPayload(orvex::BytesView(data, size));
    if (!qc)
        return 0;
    for (const std::int64_t bps : {0, 6667, 10000, 10001})
        (void)orvex::app::ValidateThreshold(*qc, bps);
    return 0;
}
