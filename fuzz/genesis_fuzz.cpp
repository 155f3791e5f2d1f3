// Genesis JSON parsing of arbitrary text: an error or a genesis, never a crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvex/core/genesis.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)orvex::core::Genesis::parse(text);
    return 0;
}
