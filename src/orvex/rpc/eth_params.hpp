#pragma once

// Strict readers of the Ethereum JSON-RPC parameter kinds: quantities, block selectors,
// addresses, hashes, storage keys and data. Every method reads its parameters through them, so
// that malformed input is refused alike everywhere (-32602 "invalid argument N: reason") and is
// never read as a default (the head, block 0, the zero address).
//
// The text readers take the decoded JSON string; the parameter readers take a position in the
// request's parameter list and also refuse values of the wrong JSON type. Reasons are worded as
// other Ethereum nodes word them, which clients and users recognise.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "orvex/app/state_queries.hpp"
#include "orvex/common/bigint.hpp"
#include "orvex/common/bytes.hpp"
#include "orvex/rpc/jsonrpc.hpp"

namespace orvex::rpc {

template <class T>
using Decoded = std::expected<T, std::string>;

// ---- text readers: the reason on failure ----

/// A quantity: "0x" (lower-case x) and 1 to 16 hex digits without leading zeros ("0x0" for
/// zero). Byte strings (addresses, hashes, data) also take "0X".
Decoded<std::uint64_t> decodeQuantity(std::string_view text);
/// A quantity of up to 256 bits (values, fees).
Decoded<BigInt> decodeBigQuantity(std::string_view text);
/// An address: "0x" and exactly 40 hex digits, any letter case (the checksum is not required).
Decoded<Address> decodeAddress(std::string_view text);
/// A hash: "0x" and exactly 64 hex digits.
Decoded<Hash> decodeHash(std::string_view text);
/// Data: "0x" and an even number of hex digits ("0x" for none).
Decoded<Bytes> decodeData(std::string_view text);
/// A storage slot: "0x" and 1 to 64 hex digits, left-padded to 32 bytes (clients send slot
/// numbers as quantities, "0x0", as well as full words).
Decoded<Hash> decodeStorageKey(std::string_view text);
/// A block number or tag: a quantity, or "latest", "pending", "earliest", "safe", "finalized"
/// in any letter case ("pending" reads as "latest": the node has no pending block).
Decoded<app::BlockRef> decodeBlockNumberOrTag(std::string_view text);

/// A block number, tag or EIP-1898 object given as raw JSON; empty or null is "latest".
Decoded<app::BlockRef> decodeBlockSelectorJson(std::string_view raw);

/// The JSON type of a raw JSON value, as error texts name it ("number", "object", ...).
std::string_view jsonTypeName(std::string_view raw);

// ---- parameter readers: the -32602 answer on failure ----

template <class T>
using ParamResult = std::expected<T, RpcOutcome>;

/// The reason given for a parameter whose text is not valid JSON (malformed UTF-8 in a string,
/// which the transport lets through).
inline constexpr std::string_view kMalformedText = "malformed JSON text (invalid UTF-8)";

/// -32602 "invalid argument <i>: <reason>".
RpcOutcome invalidArgument(std::size_t i, std::string_view reason);

/// The decoded string of parameter i; a parameter that is absent or of another JSON type is
/// refused, naming `kind` ("address", "hash", ...).
ParamResult<std::string> stringParam(const RpcParams& p, std::size_t i, std::string_view kind);

ParamResult<std::uint64_t> quantityParam(const RpcParams& p, std::size_t i);
ParamResult<Address> addressParam(const RpcParams& p, std::size_t i);
ParamResult<Hash> hashParam(const RpcParams& p, std::size_t i);
ParamResult<Bytes> dataParam(const RpcParams& p, std::size_t i);
ParamResult<Hash> storageKeyParam(const RpcParams& p, std::size_t i);
/// An optional flag: absent or null is false; otherwise a JSON boolean.
ParamResult<bool> boolParam(const RpcParams& p, std::size_t i);
/// A block number or tag; absent or null is "latest". EIP-1898 objects are refused.
ParamResult<app::BlockRef> blockNumberParam(const RpcParams& p, std::size_t i);
/// A block number, tag or EIP-1898 object ({"blockNumber"} or {"blockHash"[,
/// "requireCanonical"]}); absent or null is "latest".
ParamResult<app::BlockRef> blockParam(const RpcParams& p, std::size_t i);

}  // namespace orvex::rpc
