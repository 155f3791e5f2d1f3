// RLP decoding of arbitrary bytes: every item is walked, nested lists included, and every integer
// reader is tried on it. A decoded item must lie inside the input and re-encode to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "orvex/rlp/rlp.hpp"

namespace {

using orvex::BytesView;

void check(bool ok) {
    if (!ok)
        std::abort();
}

void walk(BytesView in, int depth) {
    while (!in.empty()) {
        const BytesView at = in;
        auto item = orvex::rlp::readItem(in);
        if (!item)
            return;
        check(item->encoded.data() == at.data() && item->encoded.size() <= at.size());
        check(item->payload.data() >= at.data() &&
              item->payload.data() + item->payload.size() <= at.data() + at.size());
        if (item->isList) {
            check(orvex::rlp::encodeList(item->payload) ==
                  orvex::Bytes(item->encoded.begin(), item->encoded.end()));
            if (depth < 64)
                walk(item->payload, depth + 1);
        } else {
            check(orvex::rlp::encodeBytes(item->payload) ==
                  orvex::Bytes(item->encoded.begin(), item->encoded.end()));
            BytesView one = item->encoded;
            (void)orvex::rlp::readUint8(one);
            one = item->encoded;
            (void)orvex::rlp::readUint64(one);
            one = item->encoded;
            if (auto v = orvex::rlp::readUint256(one))
                check(orvex::rlp::encodeUint256(*v) ==
                      orvex::Bytes(item->encoded.begin(), item->encoded.end()));
            one = item->encoded;
            (void)orvex::rlp::readAddress(one);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    walk(BytesView(data, size), 0);
    return 0;
}
