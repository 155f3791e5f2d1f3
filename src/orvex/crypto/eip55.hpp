#pragma once

// API CONTRACT:
//   std::string toChecksumHex(const Address& a);   // "0x" + EIP-55 mixed-case digits

#include <string>

#include "orvex/common/bytes.hpp"

namespace orvex::crypto {
}  // namespace orvex::crypto
