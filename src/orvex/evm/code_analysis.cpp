#include "orvex/evm/code_analysis.hpp"

#include <algorithm>
#include <cstring>

#include "orvex/evm/opcodes.hpp"

namespace orvex::evm {

void analyzeCode(BytesView code, CodeAnalysis& out) {
    const std::size_t n = code.size();
    out.codeSize = n;
    out.padded.resize(n + CodeAnalysis::kPadding);
    if (n != 0)
        std::memcpy(out.padded.data(), code.data(), n);
    std::fill(out.padded.begin() + static_cast<std::ptrdiff_t>(n), out.padded.end(), 0);

    out.jumpdests.assign((n + 63) / 64, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t op = code[i];
        if (op == OP_JUMPDEST)
            out.jumpdests[i >> 6] |= std::uint64_t{1} << (i & 63);
        else if (op >= OP_PUSH1 && op <= OP_PUSH32)
            i += static_cast<std::size_t>(op - OP_PUSH1 + 1);
    }
}

}  // namespace orvex::evm
