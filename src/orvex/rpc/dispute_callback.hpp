#pragma once

// /dispute/callback: dispute verdicts from an outside verifier, authorised by the shared token
// (in the body or as "Authorization: Bearer …") or by a secp256k1 signature of the configured
// signer, made single-use by a nonce, and applied to the application.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "orvex/common/bytes.hpp"
#include "orvex/rpc/dispute_nonces.hpp"
#include "orvex/rpc/http_server.hpp"

namespace orvex::app {
class OrvexApp;
}

namespace orvex::rpc {

/// The largest callback body read.
inline constexpr std::uint64_t kDisputeCallbackMaxBody = 64 * 1024;

/// The text a verifier signs: "%d|%t|%s" with the height, the verdict and the challenger in
/// EIP-55 form with "0x".
std::string disputeSignedMessage(std::uint64_t height, bool valid, const Address& challenger);

/// True when `signature` (hex, "0x" optional, 65 bytes r‖s‖v with v 0 or 1) over the
/// Keccak-256 of disputeSignedMessage recovers to `signer` (40 hex digits, "0x" optional).
bool verifyDisputeSig(std::string_view signer,
                      std::string_view signature,
                      std::uint64_t height,
                      bool valid,
                      const Address& challenger);

struct DisputeAuth {
    std::string token;   // empty: no token accepted
    std::string signer;  // empty: no signature accepted
};

/// True when `given` equals the configured token, compared in constant time; never for an
/// empty configured token.
bool tokenMatches(std::string_view configured, std::string_view given);
/// True when the request carries "Authorization: Bearer <token>" with the configured token.
bool bearerMatches(std::string_view configured, const HttpRequest& req);

/// The handler and its route options (POST only; bodies up to kDisputeCallbackMaxBody).
HttpHandler makeDisputeCallbackHandler(app::OrvexApp& app,
                                       DisputeAuth auth,
                                       std::shared_ptr<DisputeNonces> nonces);
RouteOptions disputeCallbackRouteOptions();

}  // namespace orvex::rpc
