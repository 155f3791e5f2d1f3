// The client of the outside data-availability service: one JSON POST per block with an overall
// deadline. Every failure comes back as a value; finalization then keeps the local commitment.

#include <chrono>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "orvex/app/da.hpp"
#include "orvex/common/http_url.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/json_writer.hpp"
#include "orvex/common/log.hpp"
#include "orvex/net/http_client.hpp"

namespace orvex::app {

namespace {

namespace json = boost::json;

/// An answer is a small JSON object; anything far larger is refused unread.
constexpr std::uint64_t kMaxAnswerBytes = 1u << 20;

/// One POST with a deadline covering name resolution, connecting, sending and reading.
Result<net::HttpAnswer> post(net::HttpClient& http,
                             const HttpUrl& t,
                             std::string body,
                             std::chrono::milliseconds timeout) {
    // Asks the server to close the connection after answering. The deadline is an absolute time
    // computed once, so it bounds all steps together rather than each step separately. Answer
    // headers are capped at 16 KiB.
    net::HttpRequest req;
    req.method = "POST";
    req.target = t;
    req.headers = {{"Content-Type", "application/json"}, {"Connection", "close"}};
    req.body = std::move(body);
    req.deadline = net::Clock::now() + timeout;
    req.maxAnswerBytes = kMaxAnswerBytes;
    req.maxHeaderBytes = 16 * 1024;
    auto answer = http.send(std::move(req));
    if (answer)
        return std::move(*answer);
    const net::HttpError& e = answer.error();
    // A timeout is reported the same way no matter which step it hit. Other failures are labelled
    // by step, and a read failure reaches the final return.
    if (e.kind == net::HttpFailure::Timeout)
        return fail("deadline exceeded");
    switch (e.step) {
        case net::HttpStep::Resolve:
            return fail("resolve " + t.host + ": " + e.message);
        case net::HttpStep::Connect:
            return fail("dial " + t.hostPort + ": " + e.message);
        case net::HttpStep::Write:
            return fail("send: " + e.message);
        case net::HttpStep::Read:
            break;
    }
    return fail("read answer: " + e.message);
}

// Builds the request JSON with members in the order txs, chunkSize, parityChunks, scheme. A zero
// chunk size or parity count is left out, and an empty block sends "txs": null. The provider list
// is never sent.
std::string requestBody(const std::vector<Bytes>& txs,
                        std::int64_t chunkSize,
                        std::int64_t parityChunks) {
    JsonWriter w;
    // Size estimate: 64 bytes for the fixed members, plus per transaction two hex digits per byte
    // and 5 more for the "0x" prefix, the quotes and the comma.
    std::size_t size = 64;
    for (const auto& tx : txs)
        size += 2 * tx.size() + 5;
    w.reserve(size);
    w.beginObject();
    w.key("txs");
    if (txs.empty()) {
        w.null();
    } else {
        w.beginArray();
        for (const auto& tx : txs)
            w.hexBytes(tx);
        w.endArray();
    }
    if (chunkSize != 0)
        w.int64("chunkSize", chunkSize);
    if (parityChunks != 0)
        w.int64("parityChunks", parityChunks);
    w.string("scheme", "xor-erasure-v1");
    w.endObject();
    return w.take();
}

// An absent or null member leaves `out` untouched and succeeds. Any other non-string value is an
// error naming the key.
Status readString(const json::object& o, std::string_view key, std::string& out) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null())
        return ok();
    if (!v->is_string())
        return fail(formatf("decode answer: %s is not a string", key));
    out = std::string(v->get_string());
    return ok();
}

// Accepts a signed integer, or an unsigned one up to the int64 maximum. Strings such as "3" and
// fractions such as 2.5 are refused.
Status readInt(const json::object& o, std::string_view key, std::int64_t& out) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null())
        return ok();
    if (v->is_int64()) {
        out = v->get_int64();
        return ok();
    }
    if (v->is_uint64() && v->get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(v->get_uint64());
        return ok();
    }
    return fail(formatf("decode answer: %s is not an integer", key));
}

// Decodes the service's answer. Unknown members are ignored, and absent members keep the defaults
// of a fresh `DACommitment`.
Result<DACommitment> readAnswer(std::string_view body) {
    json::error_code ec;
    const json::value v = json::parse(body, ec);
    if (ec)
        return fail("decode answer: " + ec.message());
    if (!v.is_object())
        return fail("decode answer: not an object");
    const json::object& o = v.get_object();
    std::string commitment;
    DACommitment out;
    DAParams& p = out.params;
    if (auto st = readString(o, "commitment", commitment); !st)
        return fail(st.error());
    for (auto [key, field] : {std::pair{"scheme", &p.Scheme}, std::pair{"blobId", &p.BlobID}})
        if (auto st = readString(o, key, *field); !st)
            return fail(st.error());
    for (auto [key, field] : {std::pair{"k", &p.K}, std::pair{"n", &p.N},
                              std::pair{"chunkSize", &p.ChunkSize},
                              std::pair{"chunkCount", &p.ChunkCount}})
        if (auto st = readInt(o, key, *field); !st)
            return fail(st.error());
    if (const json::value* prov = o.if_contains("providers"); prov && !prov->is_null()) {
        if (!prov->is_array())
            return fail("decode answer: providers is not an array");
        for (const auto& e : prov->get_array()) {
            if (!e.is_string())
                return fail("decode answer: providers holds a non-string");
            p.Providers.emplace_back(e.get_string());
        }
    }
    // This check comes after every member is decoded, so a wrongly typed member is reported before
    // a missing commitment.
    if (commitment.empty())
        return fail("empty commitment");
    // An answer without a scheme, or with an empty one, is labelled with the local scheme name.
    if (p.Scheme.empty())
        p.Scheme = "xor-erasure-v1";
    // A short hex text is accepted: the tests show "ab" decoding to the hash whose last byte is
    // 0xab and whose other bytes are zero.
    out.commitment = hexToHash(commitment);
    return out;
}

}  // namespace

// Steps run in this order: refuse an empty URL, parse the URL, POST the request, check the status,
// then decode the body. Each failure returns at once, so later steps never run.
Result<DACommitment> fetchDACommitmentFromService(net::HttpClient& http,
                                                  const std::string& url,
                                                  const DAConfig& c,
                                                  const std::vector<Bytes>& txs,
                                                  std::chrono::milliseconds timeout) {
    if (url.empty())
        return fail("no service url");
    auto target = parseHttpUrl(url);
    if (!target)
        return fail(target.error().wrap("parse \"" + url + "\""));
    Result<net::HttpAnswer> answer = fail("no answer");
    try {
        // Any exception thrown while building or sending the request is turned into an error
        // value, which lets this function keep its promise never to throw.
        answer = post(http, *target, requestBody(txs, c.chunkSize, c.parityChunks), timeout);
    } catch (const std::exception& e) {
        answer = fail(e.what());
    }
    if (!answer)
        return fail(answer.error().wrap("Post \"" + url + "\""));
    // Status 300 and above, including redirects, fails without reading the body. Anything up to
    // 299 is decoded.
    if (answer->status > 299)
        return fail(formatf("da service status %d", answer->status));
    return readAnswer(answer->body);
}

}  // namespace orvex::app
