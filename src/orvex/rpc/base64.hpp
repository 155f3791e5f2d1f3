#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvex/common/bytes.hpp"

namespace orvex::rpc {

/// Standard base64 (RFC 4648 section 4) with "=" padding.
std::string base64Encode(BytesView data);

/// Standard base64 with required padding (unused bits after the last byte are ignored); carriage returns and line feeds are skipped. nullopt on
/// any other invalid input.
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace orvex::rpc
