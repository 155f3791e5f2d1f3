/*
 * Sends length-prefixed protobuf requests and reads back length-prefixed responses over one
 * socket, Unix or TCP depending on the parsed address. Responses land in an internal buffer that
 * can hold several frames at once, and read() hands them out one at a time in arrival order.
 * Callers can batch requests with frame() and sendRaw() and then read the answers one by one.
 * Check connected() before use.
 */
#pragma once

// Test and benchmark helper: a minimal ABCI socket client that frames requests and reads
// framed answers, over TCP or a Unix socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "orvex/abci/framing.hpp"
#include "orvex/abci/server.hpp"
#include "orvex/abci/wire.hpp"

namespace orvex::abci::testapp {

namespace pb = wire::pb;

/// A minimal ABCI socket client: frames requests, reads framed answers.
class Client {
  public:
    explicit Client(const std::string& address) {
        auto a = parseListenAddress(address);
        // An address that does not parse leaves fd_ at -1 and connected_ false.
        if (!a)
            return;
        if (a->isUnix) {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            std::memcpy(sa.sun_path, a->host.data(), a->host.size());
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        } else {
            fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(a->port);
            ::inet_pton(AF_INET, a->host.c_str(), &sa.sin_addr);
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
            // TCP_NODELAY sends each small request frame at once instead of holding it back to
            // coalesce.
            int one = 1;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }

    void sendRaw(std::string_view data) {
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
            // On any error the rest of the data is dropped silently.
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    static std::string frame(const pb::Request& req) {
        std::string out;
        const std::string body = req.SerializeAsString();
        // The body's uvarint length comes first, then the body. A 5-byte body gets the single
        // prefix byte 0x05.
        appendUvarint(out, body.size());
        return out + body;
    }
    void send(const pb::Request& req) { sendRaw(frame(req)); }
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

    /// Next answer; nullopt when the server closed the connection (or after 10 s).
    std::optional<pb::Response> read() {
        for (;;) {
            const std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
            const VarintRead len = readUvarint(avail);
            // A frame is returned only once its whole body is buffered. A partial length or body
            // falls through to fill().
            if (len.status == VarintStatus::Ok && avail.size() - len.length >= len.value) {
                pb::Response resp;
                const bool parsed =
                    resp.ParseFromArray(avail.data() + len.length, static_cast<int>(len.value));
                // The frame is consumed even when parsing fails, so the next read starts at the
                // following frame.
                pos_ += len.length + len.value;
                if (!parsed)
                    return std::nullopt;
                return resp;
            }
            if (!fill())
                return std::nullopt;
        }
    }

    /// True when the server closes the connection without answering anything more.
    bool closedByServer() { return !read().has_value() && pos_ == buf_.size(); }

    /// True when nothing arrives within `ms`.
    bool silentFor(int ms) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 0;
    }

  private:
    bool fill() {
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 10 s for data. A timeout is treated like a closed connection.
        if (::poll(&p, 1, 10000) <= 0)
            return false;
        char tmp[65536];
        const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0)
            return false;
        // Drops the bytes already returned before appending, so buf_ holds only unread data and
        // pos_ restarts at 0.
        buf_.erase(0, pos_);
        pos_ = 0;
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
    std::size_t pos_ = 0;  // buf_[pos_..] not yet returned
};

}  // namespace orvex::abci::testapp
