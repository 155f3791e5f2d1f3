#include "orvex/common/http_url.hpp"

#include "orvex/common/ascii.hpp"

namespace orvex {

Result<HttpUrl> parseHttpUrl(std::string_view url) {
    const auto bad = [&](std::string_view why) {
        return fail("parse \"" + std::string(url) + "\": " + std::string(why));
    };
    const auto sep = url.find("://");
    // "node:26657" has no "://", so it reports an empty scheme.
    if (sep == std::string_view::npos)
        return fail("unsupported protocol scheme \"\"");
    const auto scheme = asciiLower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https")
        return fail("unsupported protocol scheme \"" + scheme + "\"");
    std::string_view rest = url.substr(sep + 3);
    const auto slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
    if (const auto hash = path.find('#'); hash != std::string_view::npos)
        path = path.substr(0, hash);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    if (authority.empty())
        return fail("http: no Host in request URL");
    HttpUrl u;
    u.tls = scheme == "https";
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return bad("missing ']' in host");
        // "[::1]:8545" gives host "::1" and leaves ":8545" for the port.
        u.host = std::string(authority.substr(1, close - 1));
        const auto after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':')
            return bad("invalid port after host");
        u.port = after.empty() ? "" : std::string(after.substr(1));
    } else {
        // "h:80" gives host "h" and port "80"; without a colon, substr with npos keeps the whole
        // authority as host and the port stays empty.
        const auto colon = authority.rfind(':');
        u.host = std::string(authority.substr(0, colon));
        u.port = colon == std::string_view::npos ? "" : std::string(authority.substr(colon + 1));
    }
    if (u.port.empty())
        u.port = u.tls ? "443" : "80";
    // Only digits and length are checked, so "123456" fails while "99999" is accepted.
    if (u.port.find_first_not_of("0123456789") != std::string::npos || u.port.size() > 5)
        return bad("invalid port \":" + u.port + "\" after host");
    if (u.host.empty())
        return fail("http: no Host in request URL");
    // A colon in the host can only come from a bracketed IPv6 address, so the brackets are put
    // back around it.
    u.hostPort = u.host.find(':') != std::string::npos ? "[" + u.host + "]:" + u.port
                                                       : u.host + ":" + u.port;
    u.path = path.empty() ? "/" : (path.front() == '?' ? "/" + std::string(path)
                                                       : std::string(path));
    return u;
}

}  // namespace orvex
