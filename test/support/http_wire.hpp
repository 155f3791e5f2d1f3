#pragma once

// For tests: the HTTP/1.1 text a test server reads and a test client parses — header lines into
// a map, and one request read whole from a socket.

#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace orvex::testing {

/// The "Name: value" lines of `head` after its first line (request or status line), names
/// lower-cased and the value's leading spaces dropped.
inline std::map<std::string, std::string> parseHeaderLines(std::string_view head) {
    std::map<std::string, std::string> out;
    std::size_t lineEnd = head.find("\r\n");
    while (lineEnd != std::string_view::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string_view line =
            head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                 : lineEnd - start);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string name(line.substr(0, colon));
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        out[name] = std::string(value);
    }
    return out;
}

struct ReadRequest {
    std::string text;       // what arrived, the head and as much of the body as came
    std::size_t headEnd = std::string::npos;  // where "\r\n\r\n" starts
    bool complete = false;  // the head and all the bytes Content-Length announced
};

/// Reads one request from `fd`: its head, then as many body bytes as Content-Length says. Gives
/// up when the peer closes or stays silent for 3 s.
inline ReadRequest readHttpRequest(int fd) {
    ReadRequest r;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (r.text.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0)
            return r;
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return r;
        r.text.append(buf, static_cast<std::size_t>(n));
        if (r.headEnd == std::string::npos &&
            (r.headEnd = r.text.find("\r\n\r\n")) != std::string::npos) {
            const auto headers = parseHeaderLines(std::string_view(r.text).substr(0, r.headEnd));
            const auto cl = headers.find("content-length");
            want = r.headEnd + 4 + (cl == headers.end() ? 0 : std::stoul(cl->second));
        }
    }
    r.complete = true;
    return r;
}

}  // namespace orvex::testing
