/*
 * Table test of parseHttpUrl: each case holds a URL and either the expected hostPort and path, or,
 * when path is null, the exact error text stored in the hostPort column. The expected TLS flag is
 * not stored but derived from the URL's first five characters.
 */
#include "orvex/common/http_url.hpp"

#include <gtest/gtest.h>

namespace orvex {
namespace {

TEST(HttpUrl, Splits) {
    struct Case {
        const char* url;
        const char* hostPort;  // or the error text
        const char* path;
    };
    const Case cases[] = {
        {"http://127.0.0.1:26657", "127.0.0.1:26657", "/"},
        {"HTTP://user:pw@node:80/rpc?x=1#frag", "node:80", "/rpc?x=1"},
        {"http://node?q", "node:80", "/?q"},
        {"http://[::1]:8545/da", "[::1]:8545", "/da"},
        {"https://node", "node:443", "/"},
        {"HTTPS://[::1]/x", "[::1]:443", "/x"},
        {"ftp://node", "unsupported protocol scheme \"ftp\"", nullptr},
        {"node:26657", "unsupported protocol scheme \"\"", nullptr},
        {"http://", "http: no Host in request URL", nullptr},
        {"http://:80", "http: no Host in request URL", nullptr},
        {"http://[::1", "parse \"http://[::1\": missing ']' in host", nullptr},
        {"http://[::1]x", "parse \"http://[::1]x\": invalid port after host", nullptr},
        {"http://h:x", "parse \"http://h:x\": invalid port \":x\" after host", nullptr},
        {"http://h:123456", "parse \"http://h:123456\": invalid port \":123456\" after host",
         nullptr},
    };
    for (const auto& c : cases) {
        auto u = parseHttpUrl(c.url);
        // A null path marks an error case, whose message must match the text in the hostPort
        // column.
        if (c.path == nullptr) {
            ASSERT_FALSE(u.has_value()) << c.url;
            EXPECT_EQ(u.error().message, c.hostPort) << c.url;
            continue;
        }
        // The streamed message is only built when the assertion fails, so u.error() is read only
        // when there is an error to read.
        ASSERT_TRUE(u.has_value()) << c.url << ": " << u.error().message;
        EXPECT_EQ(u->hostPort, c.hostPort) << c.url;
        EXPECT_EQ(u->path, c.path) << c.url;
        // Only the spellings "http:" and "HTTP:" count as plain; "HTTPS" is five characters that
        // differ from both, so it expects TLS.
        EXPECT_EQ(u->tls, std::string_view(c.url).substr(0, 5) != "http:" &&
                              std::string_view(c.url).substr(0, 5) != "HTTP:")
            << c.url;
    }
}

}  // namespace
}  // namespace orvex
