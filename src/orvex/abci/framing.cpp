#include "orvex/abci/framing.hpp"

namespace orvex::abci {

void appendUvarint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

VarintRead readUvarint(std::string_view buf) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < buf.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(buf[i]);
        // The tenth byte may carry only the top bit of a 64-bit value.
        if (i == kMaxVarintBytes - 1 && b > 1)
            return {VarintStatus::Overflow, 0, 0};
        v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
        if (b < 0x80)
            return {VarintStatus::Ok, v, i + 1};
    }
    return {VarintStatus::NeedMore, 0, 0};
}

}  // namespace orvex::abci
