#pragma once

// For tests: a blocking HTTP/1.1 client over a plain loopback socket that sends exactly the
// bytes it is given, so that tests can shape requests the way a misbehaving client would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_wire.hpp"

namespace orvex::rpc::testing {

struct ClientResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string header(const std::string& lowerName) const {
        const auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

class TestConnection {
  public:
    explicit TestConnection(std::uint16_t port, int timeoutMs = 5000) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~TestConnection() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    TestConnection(const TestConnection&) = delete;
    TestConnection& operator=(const TestConnection&) = delete;

    bool connected() const { return connected_; }

    bool sendRaw(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    /// Reads one response (Content-Length framing, or up to end of stream without it).
    std::optional<ClientResponse> read() {
        std::size_t headEnd;
        while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill())
                return std::nullopt;
        ClientResponse r;
        const std::string head = buf_.substr(0, headEnd);
        buf_.erase(0, headEnd + 4);
        std::size_t lineEnd = head.find("\r\n");
        const std::string statusLine = head.substr(0, lineEnd);
        if (statusLine.size() < 12)
            return std::nullopt;
        r.status = std::stoi(statusLine.substr(9, 3));
        r.headers = orvex::testing::parseHeaderLines(head);
        const auto cl = r.headers.find("content-length");
        if (r.status < 200 || r.status == 204 || r.status == 304) {
            // No body by definition.
        } else if (cl != r.headers.end()) {
            const auto n = static_cast<std::size_t>(std::stoull(cl->second));
            while (buf_.size() < n)
                if (!fill())
                    return std::nullopt;
            r.body = buf_.substr(0, n);
            buf_.erase(0, n);
        } else {
            while (fill()) {
            }
            r.body = std::move(buf_);
            buf_.clear();
        }
        return r;
    }

    std::optional<ClientResponse> request(std::string_view method, std::string_view path,
                                          std::string_view body = {},
                                          std::string_view extraHeaders = {}) {
        std::string req;
        req.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: t\r\n");
        req.append(extraHeaders);
        if (!body.empty() || method == "POST")
            req.append("Content-Type: application/json\r\nContent-Length: ")
                .append(std::to_string(body.size()))
                .append("\r\n");
        req.append("\r\n").append(body);
        if (!sendRaw(req))
            return std::nullopt;
        return read();
    }

    /// The raw bytes received so far, read until they hold `needle` (for streamed answers);
    /// what was read stays for read(). Nullopt when the stream ends or times out first.
    std::optional<std::string> readUntil(std::string_view needle) {
        while (buf_.find(needle) == std::string::npos)
            if (!fill())
                return std::nullopt;
        return buf_;
    }

    /// Whether the server has closed its side (end of stream with nothing pending).
    bool closedByPeer() {
        char c;
        return buf_.empty() && ::recv(fd_, &c, 1, 0) == 0;
    }

  private:
    bool fill() {
        char tmp[16384];
        const auto n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0)
            return false;
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
};

/// One request on a fresh connection.
inline std::optional<ClientResponse> httpRequest(std::uint16_t port, std::string_view method,
                                                 std::string_view path,
                                                 std::string_view body = {}) {
    TestConnection c(port);
    if (!c.connected())
        return std::nullopt;
    return c.request(method, path, body);
}

}  // namespace orvex::rpc::testing
