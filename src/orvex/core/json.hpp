#pragma once

// Field readers for the Ethereum JSON formats the engine reads: the genesis, the chain
// configuration and the state tests. Numbers follow the common Ethereum conventions: JSON numbers,
// decimal strings, or "0x" hex strings. Every error names the field it was read for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"
#include "orvex/common/uint256.hpp"

namespace orvex::core::json {

/// Parses a JSON text into an object. Integer literals too large for 64 bits are read as
/// decimal strings first, so they keep every digit (the JSON library would round them).
Result<boost::json::object> parseObject(std::string_view text);

/// The value at `key`, or null when absent or JSON null.
const boost::json::value* find(const boost::json::object& o, std::string_view key);

/// A non-negative integer of at most 256 bits.
Result<uint256> toUint256(const boost::json::value& v, std::string_view name);
/// A non-negative integer of at most 64 bits.
Result<std::uint64_t> toUint64(const boost::json::value& v, std::string_view name);
Result<bool> toBool(const boost::json::value& v, std::string_view name);
/// "0x"-prefixed hex bytes.
Result<Bytes> toBytes(const boost::json::value& v, std::string_view name);
/// Hex of exactly 20 / 32 bytes ("0x" optional).
Result<Address> toAddress(const boost::json::value& v, std::string_view name);
Result<Hash> toHash(const boost::json::value& v, std::string_view name);

Result<std::optional<uint256>> optUint256(const boost::json::object& o, std::string_view key);
Result<std::optional<std::uint64_t>> optUint64(const boost::json::object& o, std::string_view key);

}  // namespace orvex::core::json
