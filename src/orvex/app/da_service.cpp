// The client of the outside data-availability service: one JSON POST per block with an overall
// deadline. Every failure comes back as a value; finalization then keeps the local commitment.

#include <chrono>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "orvex/app/da.hpp"
#include "orvex/common/http_url.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/json_writer.hpp"
#include "orvex/common/log.hpp"

namespace orvex::app {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
/// An answer is a small JSON object; anything far larger is refused unread.
constexpr std::uint64_t kMaxAnswerBytes = 1u << 20;

using Target = HttpUrl;

struct Answer {
    unsigned status = 0;
    std::string body;
};

/// One POST with a deadline covering name resolution, connecting, sending and reading.
Result<Answer> post(const Target& t, std::string body, std::chrono::milliseconds timeout) {
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    beast::tcp_stream stream(ioc);
    const auto deadline = Clock::now() + timeout;
    Result<Answer> out = fail("deadline exceeded");
    bool done = false;

    net::co_spawn(
        ioc,
        [&]() -> net::awaitable<void> {
            const auto finish = [&](Result<Answer> r) {
                out = std::move(r);
                done = true;
            };
            auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, kTuple);
            if (rec) {
                finish(fail("resolve " + t.host + ": " + rec.message()));
                co_return;
            }
            stream.expires_at(deadline);
            auto [cec, ep] = co_await stream.async_connect(endpoints, kTuple);
            if (cec) {
                finish(fail("dial " + t.hostPort + ": " + cec.message()));
                co_return;
            }
            http::request<http::string_body> req{http::verb::post, t.path, 11};
            req.set(http::field::host, t.hostPort);
            req.set(http::field::content_type, "application/json");
            req.set(http::field::connection, "close");
            req.body() = std::move(body);
            req.prepare_payload();
            auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
            if (wec) {
                finish(fail("send: " + wec.message()));
                co_return;
            }
            beast::flat_buffer buf;
            http::response_parser<http::string_body> parser;
            parser.header_limit(16 * 1024);
            parser.body_limit(kMaxAnswerBytes);
            auto [rdec, rn] = co_await http::async_read(stream, buf, parser, kTuple);
            if (rdec) {
                finish(fail("read answer: " + rdec.message()));
                co_return;
            }
            finish(Answer{parser.get().result_int(), std::move(parser.get().body())});
        },
        net::detached);

    ioc.run_until(deadline);
    if (!done) {
        // The stream's own expiry covers connecting and the exchange; this stops a resolution
        // that outlives the deadline.
        resolver.cancel();
        beast::error_code ignored;
        stream.socket().close(ignored);
        ioc.restart();
        ioc.run();
        if (!out || !done)
            out = fail("deadline exceeded");
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
    return out;
}

std::string requestBody(const std::vector<Bytes>& txs,
                        std::int64_t chunkSize,
                        std::int64_t parityChunks) {
    JsonWriter w;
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

Status readString(const json::object& o, std::string_view key, std::string& out) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null())
        return ok();
    if (!v->is_string())
        return fail(formatf("decode answer: %s is not a string", key));
    out = std::string(v->get_string());
    return ok();
}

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
    if (commitment.empty())
        return fail("empty commitment");
    if (p.Scheme.empty())
        p.Scheme = "xor-erasure-v1";
    out.commitment = hexToHash(commitment);
    return out;
}

}  // namespace

Result<DACommitment> fetchDACommitmentFromService(const std::string& url,
                                                  const std::vector<Bytes>& txs,
                                                  std::chrono::milliseconds timeout) {
    if (url.empty())
        return fail("no service url");
    const DAConfig c = daConfigFromEnv();
    auto target = parseHttpUrl(url);
    if (!target)
        return fail(target.error().wrap("parse \"" + url + "\""));
    Result<Answer> answer = fail("no answer");
    try {
        answer = post(*target, requestBody(txs, c.chunkSize, c.parityChunks), timeout);
    } catch (const std::exception& e) {
        answer = fail(e.what());
    }
    if (!answer)
        return fail(answer.error().wrap("Post \"" + url + "\""));
    if (answer->status > 299)
        return fail(formatf("da service status %d", answer->status));
    return readAnswer(answer->body);
}

}  // namespace orvex::app
