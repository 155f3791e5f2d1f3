#pragma once

// Comparison of secrets (shared tokens) whose running time does not depend on where the texts
// first differ.

#include <string_view>

namespace orvex::crypto {

/// True when `a` and `b` are equal. Only the lengths may show in the time taken.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace orvex::crypto
