/*
 * Tests the /rpc JSON-RPC transport end to end over a real loopback HTTP server, and checks answer
 * building, parameter reads and the JSON scanner directly. RpcFixture registers one method per
 * kind of outcome and serves them at /rpc on a port the system picks. Tests post bodies through
 * TestConnection and compare the whole answer body byte for byte. Some tests start their own
 * HttpServer with other body limits or handler options, reuse the fixture's dispatcher, and shut
 * that server down themselves. The atomic bumps_ counter is shared between the "bump" method,
 * which runs on server threads, and the test thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "orvex/rpc/json_scan.hpp"
#include "orvex/rpc/jsonrpc.hpp"
#include "support/test_http_client.hpp"

namespace orvex::rpc {
namespace {

using testing::TestConnection;

/// A server with /rpc and a handful of methods covering each kind of outcome.
class RpcFixture : public ::testing::Test {
  protected:
    // dispatcher_ and d point to the same table. Every add happens before server_.start, as
    // RpcDispatcher requires, because the table is read without locks once serving begins.
    void SetUp() override {
        auto d = std::make_shared<RpcDispatcher>();
        dispatcher_ = d;
        d->add("eth_chainId", [](const RpcParams&, RpcCallContext&) {
            // The text is already JSON, quotes included, so the answer's result is the JSON string
            // "0x1".
            return RpcOutcome::json("\"0x1\"");
        });
        d->add("eth_getBlockByNumber",
               [](const RpcParams&, RpcCallContext&) { return RpcOutcome::null(); });
        d->add("fails", [](const RpcParams& p, RpcCallContext&) {
            return RpcOutcome::error("boom <" + p.text(0) + ">");
        });
        d->add("eth_call", [](const RpcParams&, RpcCallContext&) {
            // An answer keeps its own code 3 and its data member, instead of the -32000 that
            // RpcOutcome::error would give.
            return RpcOutcome::answer({3, "execution reverted", "0x08c379a0"});
        });
        // The method rebuilds a list from the raw parameter texts. Its answer shows which
        // parameters reached the method and in what order; with no parameters it answers [].
        d->add("echo", [](const RpcParams& p, RpcCallContext&) {
            std::string out = "[";
            for (std::size_t i = 0; i < p.size(); ++i) {
                // Puts a comma before every element except the first.
                if (i)
                    out += ',';
                out += p.raw(i);
            }
            return RpcOutcome::json(out + "]");
        });
        // The explicit return type is needed because the body only throws. The escaped exception
        // becomes the answer -32000 "internal error: x".
        d->add("throws",
               [](const RpcParams&, RpcCallContext&) -> RpcOutcome { throw std::runtime_error("x"); });
        d->add(
            "slow",
            [](const RpcParams&, RpcCallContext& c) {
                // The method is registered blocking, so the 30 ms wait happens on the blocking
                // pool. A "done" result shows that the request's cancel token was not set while it
                // waited.
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                return RpcOutcome::json(c.cancel.cancelled() ? "\"cancelled\"" : "\"done\"");
            },
            {.blocking = true});
        // Notifications get no answer, so this counter is the only evidence that one ran.
        d->add("bump", [this](const RpcParams&, RpcCallContext&) {
            ++bumps_;
            return RpcOutcome::null();
        });
        // The default route options allow bodies up to kRpcDefaultMaxBody, 10,000,000 bytes.
        server_.handle("/rpc", makeRpcHandler(d), rpcRouteOptions());
        // Port 0 makes the system choose a free port; port() reads the chosen one back.
        ASSERT_TRUE(server_.start("127.0.0.1:0"));
    }
    void TearDown() override { server_.shutdown(std::chrono::seconds(1)); }
    std::uint16_t port() const { return server_.port(); }

    HttpServer server_;
    std::shared_ptr<const RpcDispatcher> dispatcher_;
    std::atomic<int> bumps_{0};
};

// Both answers carry id null because no id could be read from the body.
const std::string kParse =
    R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"},"id":null})";
const std::string kInvalid =
    R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"invalid request"},"id":null})";

// Every case goes over one kept-alive connection, in order. Errors are still HTTP 200, with the
// error inside the JSON answer.
TEST_F(RpcFixture, AnswersPerBody) {
    struct Case {
        std::string body;
        std::string want;
    };
    const std::string invalidWithId =
        R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"invalid request"},"id":1})";
    // Each case pairs a request body with the exact answer text, so member order, escaping and id
    // echoing are all checked.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","method":"eth_chainId","id":1})",
         R"({"jsonrpc":"2.0","result":"0x1","id":1})"},
        // An empty batch is one object, not a list.
        {"  [] ", R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"invalid request"},"id":null})"},
        // Valid JSON that is not a request: each gets "invalid request", in a batch too.
        {"null", kInvalid},
        {"[null]", "[" + kInvalid + "]"},
        {"[1]", "[" + kInvalid + "]"},
        {R"([{"method":"eth_chainId","id":1},{"method":"nope_nope","id":2}])",
         R"([{"jsonrpc":"2.0","result":"0x1","id":1},)"
         R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found"},"id":2}])"},
        {R"({"method":"eth_chainId","id":null})", R"({"jsonrpc":"2.0","result":"0x1","id":null})"},
        {R"({"method":"eth_getBlockByNumber","params":["0x99",false],"id":1})",
         R"({"jsonrpc":"2.0","result":null,"id":1})"},
        {R"({"method":"fails","params":["a&b"],"id":7})",
         R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"boom \u003ca\u0026b\u003e"},"id":7})"},
        {R"({"method":"eth_call","id":"x"})",
         R"({"jsonrpc":"2.0","error":{"code":3,"message":"execution reverted","data":"0x08c379a0"},"id":"x"})"},
        {R"({"method":"throws","id":1})",
         R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"internal error: x"},"id":1})"},
        // Only text that is not JSON is a parse error.
        {"{bad", kParse},
        {"", kParse},
        {"{} {}", kParse},
        // Not a request: not an object, no method, members of the wrong type, another
        // protocol version. The id is echoed when it is one.
        {R"("eth_chainId")", kInvalid},
        {R"({})", kInvalid},
        {R"({"jsonrpc":"2.0","id":1})", invalidWithId},
        {R"({"method":5,"id":1})", invalidWithId},
        {R"({"method":null,"id":1})", invalidWithId},
        {R"({"jsonrpc":2,"method":"eth_chainId","id":1})", invalidWithId},
        {R"({"jsonrpc":"1.0","method":"eth_chainId","id":1})", invalidWithId},
        {R"({"jsonrpc":null,"method":"eth_chainId","id":1})", invalidWithId},
        {R"({"method":"echo","params":"0x1","id":1})", invalidWithId},
        {R"({"method":"echo","params":7,"id":1})", invalidWithId},
        {R"({"method":"eth_chainId","id":[1]})", kInvalid},
        {R"({"method":"eth_chainId","id":{"a":1}})", kInvalid},
        {R"({"method":"eth_chainId","id":true})", kInvalid},
        {R"([{"method":"eth_chainId","id":1},"x"])",
         R"([{"jsonrpc":"2.0","result":"0x1","id":1},)" + kInvalid + "]"},
        // Named parameters: the request is valid, its parameters are not (the methods take a
        // list); an unknown method is still "method not found".
        {R"({"method":"echo","params":{"a":1},"id":1})",
         R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid params: parameters must be a list"},"id":1})"},
        {R"({"method":"nope_nope","params":{},"id":1})",
         R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found"},"id":1})"},
        // Ids are echoed as sent, HTML-safe.
        {R"({"method":"eth_chainId","id":1.50})", R"({"jsonrpc":"2.0","result":"0x1","id":1.50})"},
        {R"({"method":"eth_chainId","id":"<b>"})",
         R"({"jsonrpc":"2.0","result":"0x1","id":"\u003cb\u003e"})"},
        {R"({"method":"eth_chainId","id":123456789012345678901234567890})",
         R"({"jsonrpc":"2.0","result":"0x1","id":123456789012345678901234567890})"},
        // Params stay raw; null params are none; unknown members are ignored; the last of
        // repeated members wins; member names ignore case; escaped method names decode.
        {R"({"method":"echo","params":[ "0x1" , {"a":[1,2]}, null ],"id":1,"extra":{}})",
         R"({"jsonrpc":"2.0","result":["0x1",{"a":[1,2]},null],"id":1})"},
        {R"({"method":"echo","params":null,"id":1})", R"({"jsonrpc":"2.0","result":[],"id":1})"},
        {R"({"jsonrpc":"2.0","method":"echo","id":1})", R"({"jsonrpc":"2.0","result":[],"id":1})"},
        {R"({"method":"echo","params":[1],"params":[2,3],"id":1})",
         R"({"jsonrpc":"2.0","result":[2,3],"id":1})"},
        {R"({"METHOD":"eth_chainId","Id":4})", R"({"jsonrpc":"2.0","result":"0x1","id":4})"},
        {R"({"method":"eth_\u0063hainId","id":1})", R"({"jsonrpc":"2.0","result":"0x1","id":1})"},
        // An escaped name stays readable once later elements of its batch are decoded.
        {R"([{"method":"eth_\u0063hainId","id":1},{"method":"eth_chainId","id":2},)"
         R"({"method":"eth_\u0063hainId","id":3}])",
         R"([{"jsonrpc":"2.0","result":"0x1","id":1},{"jsonrpc":"2.0","result":"0x1","id":2},)"
         R"({"jsonrpc":"2.0","result":"0x1","id":3}])"},
        {R"({"method":"ETH_CHAINID","id":1})",
         R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found"},"id":1})"},
        // A method that may wait runs on the blocking pool, inside a batch too.
        {R"([{"method":"slow","id":1},{"method":"eth_chainId","id":2}])",
         R"([{"jsonrpc":"2.0","result":"done","id":1},{"jsonrpc":"2.0","result":"0x1","id":2}])"},
    };
    // Reusing a single connection also shows that error answers leave the connection open for the
    // next request.
    TestConnection conn(port());
    ASSERT_TRUE(conn.connected());
    for (const auto& c : cases) {
        const auto r = conn.request("POST", "/rpc", c.body);
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->status, 200) << c.body;
        EXPECT_EQ(r->header("content-type"), "application/json") << c.body;
        EXPECT_EQ(r->body, c.want) << c.body;
    }
}

// A request without an id is a notification: it runs, and gets no answer; a body of nothing but
// notifications gets an empty 200 answer. Invalid requests are answered all the same.
TEST_F(RpcFixture, Notifications) {
    struct Case {
        std::string body;
        std::string want;
        // Lets a case expect both an empty body and a given number of runs.
        int runs;  // how many times "bump" ran
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","method":"bump"})", "", 1},
        {R"({"jsonrpc":"2.0","method":"bump","params":[1]})", "", 1},
        {R"({"jsonrpc":"2.0","method":"nope_nope"})", "", 0},
        {R"({"jsonrpc":"2.0","method":"bump","params":{"a":1}})", "", 0},
        {R"([{"method":"bump"},{"method":"bump"}])", "", 2},
        {R"([{"method":"bump"},{"method":"eth_chainId","id":7},{"method":"bump"}])",
         R"([{"jsonrpc":"2.0","result":"0x1","id":7}])", 2},
        {R"([{"method":"bump"},{"method":5}])", "[" + kInvalid + "]", 1},
        {R"({"method":7})", kInvalid, 0},
    };
    TestConnection conn(port());
    for (const auto& c : cases) {
        // bumps_ builds up across cases, so each case checks only the difference from its starting
        // value. Reading it after the answer means the notification had already run by the time
        // the answer came back.
        const int before = bumps_.load();
        const auto r = conn.request("POST", "/rpc", c.body);
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->status, 200) << c.body;
        EXPECT_EQ(r->body, c.want) << c.body;
        EXPECT_EQ(bumps_.load() - before, c.runs) << c.body;
    }
}

// Requests the handler refuses before any JSON is parsed get plain-text answers, not JSON-RPC
// errors.
TEST_F(RpcFixture, RefusalsBeforeDispatch) {
    const auto get = testing::httpRequest(port(), "GET", "/rpc");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
    // The 405 answer names POST as the only method the route accepts.
    EXPECT_EQ(get->header("allow"), "POST");
    EXPECT_EQ(get->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(get->body, "method_not_allowed\n");

    // A GET that carries a body is refused without reading it.
    TestConnection conn(port());
    // The 100-byte body is left unread, so the answer closes the connection instead of reading
    // those bytes as a next request.
    const auto put = conn.request("PUT", "/rpc", std::string(100, 'x'));
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 405);
    EXPECT_EQ(put->header("connection"), "close");
}

TEST_F(RpcFixture, BodyLimit) {
    const std::string call = R"({"method":"eth_chainId","id":1})";
    // Pads the call with spaces to exactly n bytes. n must be at least the call's 31 bytes, so
    // padded(64) appends 33 spaces.
    auto padded = [&](std::size_t n) { return call + std::string(n - call.size(), ' '); };
    // Serves the fixture's dispatcher on a fresh server with the given body limit, and returns the
    // port the system picked.
    const auto serve = [&](HttpServer& s, std::uint64_t limit) {
        s.handle("/rpc", makeRpcHandler(dispatcher_), rpcRouteOptions(limit));
        EXPECT_TRUE(s.start("127.0.0.1:0"));
        return s.port();
    };
    HttpServer limited;
    const std::uint16_t port = serve(limited, 64);
    {
        TestConnection conn(port);
        // A body of exactly the limit, 64 bytes, is accepted, so the limit is inclusive.
        const auto exact = conn.request("POST", "/rpc", padded(64));
        ASSERT_TRUE(exact);
        EXPECT_EQ(exact->status, 200);
        EXPECT_EQ(exact->body, R"({"jsonrpc":"2.0","result":"0x1","id":1})");
        // Same connection, one byte more.
        const auto over = conn.request("POST", "/rpc", padded(65));
        ASSERT_TRUE(over);
        EXPECT_EQ(over->status, 413);
        EXPECT_EQ(over->body, "request_too_large\n");
        EXPECT_EQ(over->header("connection"), "close");
    }
    {
        // A chunked body is cut off once it passes the limit.
        TestConnection conn(port);
        // Each chunk declares 0x28, or 40, bytes. The running total reaches 80 on the second
        // chunk, passing the 64-byte limit before the final zero chunk.
        std::string req =
            "POST /rpc HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
            "28\r\n" + std::string(40, ' ') + "\r\n28\r\n" + std::string(40, ' ') + "\r\n0\r\n\r\n";
        ASSERT_TRUE(conn.sendRaw(req));
        const auto r = conn.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413);
    }
    {
        // A large declared body is refused unread, and the answer survives the close.
        TestConnection conn(port);
        // The request is sent from another thread while this thread reads. The 413 can arrive, and
        // the server can close, before the 200,000 bytes are all sent.
        const std::string big(200'000, ' ');
        std::thread sender([&] {
            conn.sendRaw("POST /rpc HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                         std::to_string(big.size()) + "\r\n\r\n");
            conn.sendRaw(big);
        });
        const auto r = conn.read();
        sender.join();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413);
        EXPECT_EQ(r->body, "request_too_large\n");
    }
    limited.shutdown(std::chrono::seconds(1));
    // The default route takes large bodies; a small limit refuses them.
    auto r = testing::httpRequest(this->port(), "POST", "/rpc", padded(5000));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Bodies of more than a quarter MiB are checked off the I/O threads, and still run where
    // their methods belong.
    for (const auto& [method, want] : {std::pair{"eth_chainId", "\"0x1\""},
                                       std::pair{"slow", "\"done\""}}) {
        // One request followed by 300,000 spaces. Checking the non-blocking eth_chainId and the
        // blocking "slow" shows both answer as they would with a small body.
        const std::string one = std::string(R"({"method":")") + method + R"(","id":1})";
        const auto big = testing::httpRequest(this->port(), "POST", "/rpc",
                                              one + std::string(300'000, ' '));
        ASSERT_TRUE(big);
        EXPECT_EQ(big->body, std::string(R"({"jsonrpc":"2.0","result":)") + want + R"(,"id":1})");
    }
    // An unclosed object inside a large body still gets the JSON parse error, not an HTTP refusal.
    const auto broken =
        testing::httpRequest(this->port(), "POST", "/rpc", "{" + std::string(300'000, ' '));
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->body,
              R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"},"id":null})");
    HttpServer tiny;
    // With a 10-byte limit, a 65-byte body is refused on a one-off connection too.
    r = testing::httpRequest(serve(tiny, 10), "POST", "/rpc", padded(65));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    tiny.shutdown(std::chrono::seconds(1));
}

TEST_F(RpcFixture, BatchLengthAndAnswerSizeCaps) {
    // This handler's options hold its own limits, so the fixture's server keeps the default caps.
    RpcHandlerOptions o;
    o.limits.batchMax = 3;
    // 100 bytes is below the size of a single big echo answer, so one element is enough to cross
    // it.
    o.limits.maxAnswerBytes = 100;
    HttpServer s;
    s.handle("/rpc", makeRpcHandler(dispatcher_, o), rpcRouteOptions());
    ASSERT_TRUE(s.start("127.0.0.1:0"));
    // An echo of one 120-character string, left open so each case adds its own id and closing
    // brace.
    const std::string big =
        R"({"method":"echo","params":[")" + std::string(120, 'a') + R"("],"id":)";
    // The start of a -32003 answer, left open for the id.
    const std::string tooLarge =
        R"({"jsonrpc":"2.0","error":{"code":-32003,"message":"response too large"},"id":)";
    struct Case {
        std::string body;
        std::string want;
    };
    const Case cases[] = {
        {R"([{"method":"eth_chainId","id":1},{"method":"eth_chainId","id":2},)"
         R"({"method":"eth_chainId","id":3}])",
         R"([{"jsonrpc":"2.0","result":"0x1","id":1},{"jsonrpc":"2.0","result":"0x1","id":2},)"
         R"({"jsonrpc":"2.0","result":"0x1","id":3}])"},
        // One element more than the cap: refused whole, nothing runs.
        {R"([{"method":"slow","id":1},{"method":"eth_chainId","id":2},)"
         R"({"method":"eth_chainId","id":3},{"method":"eth_chainId","id":4}])",
         R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"batch too large"},"id":null})"},
        // The element that crosses the byte cap stays; the rest are answered without running.
        {"[" + big + "1}," + big + R"(2},{"method":"eth_chainId","id":3}])",
         R"([{"jsonrpc":"2.0","result":[")" + std::string(120, 'a') + R"("],"id":1},)" +
             tooLarge + "2}," + tooLarge + "3}]"},
        // A single request past the cap gets the error in place of its result.
        {big + "9}", tooLarge + "9}"},
    };
    // Runs the cases in order over one connection to the capped server.
    TestConnection conn(s.port());
    for (const auto& c : cases) {
        const auto r = conn.request("POST", "/rpc", c.body);
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, c.want) << c.body;
    }
    s.shutdown(std::chrono::seconds(1));
}

// The chunk size "zz" is not hexadecimal, so the body cannot be framed and the answer is 400
// before any JSON-RPC handling.
TEST_F(RpcFixture, BrokenBodyIsBadRequest) {
    TestConnection conn(port());
    ASSERT_TRUE(conn.sendRaw(
        "POST /rpc HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"));
    const auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "bad_request\n");
}

// A null outcome stores the text "null" as its result. An error outcome leaves the result empty,
// so "result" is left out, and gets code -32000.
TEST(RpcAnswers, BuildAndWrite) {
    EXPECT_EQ(buildResponse("1", RpcOutcome::null()).result, "null");
    const auto err = buildResponse("2", RpcOutcome::error(Error("no")));
    EXPECT_TRUE(err.result.empty());
    ASSERT_TRUE(err.error);
    EXPECT_EQ(err.error->code, -32000);

    HttpResponse resp;
    const RpcResponse list[] = {buildResponse("1", RpcOutcome::string("a<b")), err};
    writeRPC(resp, list);
    EXPECT_EQ(resp.body, R"([{"jsonrpc":"2.0","result":"a\u003cb","id":1},)"
                         R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"no"},"id":2}])");
    EXPECT_EQ(resp.header("Content-Type"), "application/json");
}

TEST(RpcParamsTest, TypedReads) {
    // 9223372036854775808 is one above the int64 maximum, so int64(5) is nullopt. "1.5" has a
    // fraction, so int64(3) is nullopt too.
    const std::string_view raw[] = {R"("0x\u0041b")", "true", "-42", "1.5", "{\"a\":1}",
                                    "9223372036854775808"};
    const RpcParams p(raw);
    EXPECT_EQ(p.text(0), "0xAb");
    // text(1) is empty because true is not a JSON string, and a value of the wrong type reads as
    // absent.
    EXPECT_EQ(p.text(1), "");  // not a string: absent
    EXPECT_TRUE(p.boolean(1));
    EXPECT_FALSE(p.boolean(0));
    EXPECT_EQ(p.int64(2), -42);
    EXPECT_EQ(p.int64(3), std::nullopt);
    EXPECT_EQ(p.int64(5), std::nullopt);
    EXPECT_TRUE(p.isObject(4));
    // An index past the end, 9 with 6 parameters, gives empty text and no error.
    EXPECT_EQ(p.raw(9), "");
}

// A raw 0xff byte inside a string counts as valid. Nesting is accepted up to 10,000 levels and
// refused at 10,001.
TEST(JsonScan, Validity) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {" {} ", true},          {"[1,2,[3,{\"a\":[]}]]", true},
        {"-0.5e+10", true},      {"\"\\u00e9\\n\"", true},
        {"\"\xff\"", true},      {"{\"a\":1,}", false},
        {"[1,]", false},         {"01", false},
        {"1.", false},           {"\"\t\"", false},
        {"\"\\x\"", false},      {"{\"a\" 1}", false},
        {"[", false},            {"tru", false},
        {"nulll", false},        {"[1] [2]", false},
        {"{\"a\":{\"b\":[}]}", false},
        {std::string(10000, '[') + std::string(10000, ']'), true},
        {std::string(10001, '[') + std::string(10001, ']'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isValidJson(c.text), c.valid) << c.text.substr(0, 40);
}

TEST(JsonScan, StringsAndCompaction) {
    // A surrogate pair becomes one four-byte UTF-8 character. A lone high surrogate becomes
    // U+FFFD, and the x after it is kept.
    EXPECT_EQ(decodeJsonString(R"("a\"b\\\/\ud83d\ude00\ud800x")"),
              "a\"b\\/\xF0\x9F\x98\x80\xEF\xBF\xBDx");
    // An invalid UTF-8 byte inside a string also decodes to U+FFFD.
    EXPECT_EQ(decodeJsonString("\"\xff\""), "\xEF\xBF\xBD");
    std::string out;
    // Compaction drops whitespace outside strings and keeps the space inside the name "a b". It
    // escapes < and > and the U+2028 line separator.
    appendCompactJson(out, "{ \"a b\" : [ 1 , \"<\xE2\x80\xA8>\" ] }");
    EXPECT_EQ(out, R"({"a b":[1,"\u003c\u2028\u003e"]})");
}

}  // namespace
}  // namespace orvex::rpc
