#pragma once

// API CONTRACT:
//   std::string toChecksumHex(const Address& a);   // "0x" + EIP-55 mixed-case digits

#include <string>
#include <string_view>

#include "orvex/common/bytes.hpp"

namespace orvex::crypto {

/// "0x" + the address in EIP-55 mixed case: a letter digit is upper case when the matching
/// nibble of the Keccak-256 of the lower-case hex text is 8 or more.
std::string toChecksumHex(const Address& a);

/// True when `text` is "0x" + 40 hex digits whose case matches the EIP-55 checksum exactly.
bool isChecksumValid(std::string_view text);

}  // namespace orvex::crypto
