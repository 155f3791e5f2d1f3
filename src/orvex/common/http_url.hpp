#pragma once

// URLs of the services the node calls (CometBFT's RPC, a data-availability service, relays, a
// webhook): where to connect, whether over TLS, and what to ask for. Error texts are those Go
// clients give for the same URL, which operators see in our logs next to CometBFT's.

#include <string>
#include <string_view>

#include "orvex/common/ascii.hpp"
#include "orvex/common/result.hpp"

namespace orvex {

struct HttpUrl {
    std::string host;      // without brackets for IPv6
    std::string port;      // "80" ("443" for https) when none is given
    std::string hostPort;  // host:port, IPv6 in brackets: the Host header and a pool key
    std::string path;      // origin-form request target: path and query, "/" when empty
    bool tls = false;      // "https://": TLS with the server's certificate checked
};

/// Splits an "http://" or "https://" URL (user info and fragment dropped). Errors: "unsupported
/// protocol scheme \"x\"", "http: no Host in request URL", and "parse \"URL\": missing ']' in
/// host" / "invalid port after host" / "invalid port \":p\" after host".
Result<HttpUrl> parseHttpUrl(std::string_view url);

}  // namespace orvex
