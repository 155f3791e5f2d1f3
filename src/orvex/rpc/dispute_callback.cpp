/*
 * Receives a dispute verdict (height, valid flag, challenger) as a JSON POST body and applies it
 * to the app. A request is authorised by the shared token, given in the body or as a Bearer
 * header, or failing that by a secp256k1 signature over the verdict from the configured signer.
 * Only then is its nonce checked against DisputeNonces and the verdict applied. Other methods get
 * 405 and no body allowance.
 */
#include "orvex/rpc/dispute_callback.hpp"

#include <boost/json.hpp>

#include "orvex/app/app.hpp"
#include "orvex/app/settings.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"
#include "orvex/crypto/constant_time.hpp"
#include "orvex/crypto/eip55.hpp"
#include "orvex/crypto/keccak.hpp"
#include "orvex/crypto/secp256k1.hpp"
#include "orvex/rpc/eth_json.hpp"

namespace orvex::rpc {

namespace {

// Fields stay as the strings sent; callbackHeight and hexToAddress convert height and challenger
// after decoding.
struct CallbackRequest {
    std::string height;
    bool valid = false;
    std::string challenger;
    std::string token;
    std::string signature;
    std::string nonce;
};

/// A member that is absent or null keeps its default; one of another type refuses the body.
bool readString(const boost::json::object& o, std::string_view key, std::string& out) {
    const auto* v = o.if_contains(key);
    if (v == nullptr || v->is_null())
        return true;
    if (!v->is_string())
        return false;
    out.assign(v->get_string().data(), v->get_string().size());
    return true;
}

// A parse error, a non-object body, or a present non-null member of the wrong type gives nullopt.
// Absent members stay empty and valid stays false.
std::optional<CallbackRequest> decodeCallback(std::string_view body) {
    boost::system::error_code ec;
    const boost::json::value doc = boost::json::parse(body, ec);
    if (ec || !doc.is_object())
        return std::nullopt;
    const auto& o = doc.get_object();
    CallbackRequest r;
    if (!readString(o, "height", r.height) || !readString(o, "challenger", r.challenger) ||
        !readString(o, "token", r.token) || !readString(o, "signature", r.signature) ||
        !readString(o, "nonce", r.nonce))
        return std::nullopt;
    if (const auto* v = o.if_contains("valid"); v != nullptr && !v->is_null()) {
        if (!v->is_bool())
            return std::nullopt;
        r.valid = v->get_bool();
    }
    return r;
}

/// "0x" + hex digits read up to the first non-digit; anything else, or a height beyond the
/// signed 64-bit range, is 0.
std::uint64_t callbackHeight(std::string_view text) {
    // Example: "0x1a" and "0x1azz" both give 26, and "1a" gives 0. Mapping out-of-range heights to
    // 0 keeps the handler's int64 cast non-negative.
    if (text.size() < 2 || !text.starts_with("0x"))
        return 0;
    const std::uint64_t h = leadingHexDigits(text.substr(2)).value_or(0);
    return h > static_cast<std::uint64_t>(INT64_MAX) ? 0 : h;
}

}  // namespace

// Signer and verifier must build this same text: the height, the valid flag and the checksum-case
// challenger, separated by '|'.
std::string disputeSignedMessage(std::uint64_t height, bool valid, const Address& challenger) {
    return formatf("%d|%t|%s", height, valid, crypto::toChecksumHex(challenger));
}

// The signature is 65 bytes r, s, v in hex, with an optional 0x or 0X prefix; an odd digit count
// gets a leading 0. Only v of 0 or 1 passes. The digest is keccak256 of the plain message bytes,
// and the signature counts only if the recovered address equals the strictly parsed signer.
bool verifyDisputeSig(std::string_view signer,
                      std::string_view signature,
                      std::uint64_t height,
                      bool valid,
                      const Address& challenger) {
    const auto signerAddr = app::parseHexAddressStrict(signer);
    if (!signerAddr)
        return false;
    std::string digits(signature);
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits.erase(0, 2);
    if (digits.size() % 2 == 1)
        digits.insert(digits.begin(), '0');
    const auto sig = fromHex(digits);
    if (!sig || sig->size() != 65)
        return false;
    const std::uint8_t v = (*sig)[64];
    if (v > 1)
        return false;
    const std::string msg = disputeSignedMessage(height, valid, challenger);
    const Hash digest = crypto::keccak256(
        BytesView(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
    const uint256 r = uint256::fromBigEndian(sig->data(), 32);
    const uint256 s = uint256::fromBigEndian(sig->data() + 32, 32);
    const auto recovered = crypto::recoverAddress(digest, r, s, v);
    return recovered && *recovered == *signerAddr;
}

bool tokenMatches(std::string_view configured, std::string_view given) {
    // An empty configured token matches nothing, so token authorisation stays off until one is
    // set.
    return !configured.empty() && crypto::constantTimeEqual(configured, given);
}

bool bearerMatches(std::string_view configured, const HttpRequest& req) {
    constexpr std::string_view kBearer = "Bearer ";
    const std::string_view h = req.header("Authorization");
    return !configured.empty() && h.starts_with(kBearer) &&
           tokenMatches(configured, h.substr(kBearer.size()));
}

RouteOptions disputeCallbackRouteOptions() {
    RouteOptions o;
    o.bodyLimit = [](const HttpRequest& head) -> std::uint64_t {
        return head.method == "POST" ? kDisputeCallbackMaxBody : 0;
    };
    return o;
}

HttpHandler makeDisputeCallbackHandler(app::OrvexApp& app,
                                       DisputeAuth auth,
                                       std::shared_ptr<DisputeNonces> nonces) {
    // The auth settings become one shared const object read by every handler copy and offloaded
    // task. app is captured by reference, so it must outlive the handler.
    auto shared = std::make_shared<const DisputeAuth>(std::move(auth));
    return [&app, shared, nonces](HttpContext& ctx) {
        if (ctx.request().method != "POST") {
            ctx.response().setHeader("Allow", "POST");
            writePlainError(ctx.response(), 405, "method_not_allowed");
            return;
        }
        // Applying a verdict and recording its nonce write files: off the I/O threads.
        ctx.offload([&app, shared, nonces](HttpContext& c) {
            HttpResponse& resp = c.response();
            const auto req = c.bodyStatus() == BodyStatus::Ok
                                 ? decodeCallback(c.request().body)
                                 : std::nullopt;
            // A body that was not fully received, fails to decode, or carries a nonce longer than
            // kMaxNonceBytes gets 400 before any authorisation.
            if (!req || req->nonce.size() > DisputeNonces::kMaxNonceBytes) {
                writePlainError(resp, 400, "bad_request");
                return;
            }
            const DisputeAuth& a = *shared;
            bool authorised =
                tokenMatches(a.token, req->token) || bearerMatches(a.token, c.request());
            const std::uint64_t height = callbackHeight(req->height);
            const Address challenger =
                req->challenger.empty() ? Address{} : hexToAddress(req->challenger);
            // The signature is tried only when no token matched, a signer is set and a signature
            // was sent. It is checked against the converted values, so an unreadable height signs
            // as 0 and an empty challenger as the zero address.
            if (!authorised && !a.signer.empty() && !req->signature.empty())
                authorised = verifyDisputeSig(a.signer, req->signature, height, req->valid,
                                              challenger);
            if (!authorised) {
                writePlainError(resp, 401, "unauthorized");
                return;
            }
            // Only authorised requests reach the nonce check; a nonce already seen is answered 400
            // "replay".
            if (!nonces->check(req->nonce)) {
                writePlainError(resp, 400, "replay");
                return;
            }
            if (auto st = app.ApplyDisputeResult(static_cast<std::int64_t>(height), req->valid,
                                                 challenger);
                !st) {
                writePlainError(resp, 400, "apply_failed: " + st.error().message);
                return;
            }
            logf("[dispute] callback verdict height=%d valid=%t challenger=%s", height,
                 req->valid, crypto::toChecksumHex(challenger));
            resp.status = 200;
            resp.setHeader("Content-Type", "text/plain; charset=utf-8");
            resp.body = "ok";
        });
    };
}

}  // namespace orvex::rpc
