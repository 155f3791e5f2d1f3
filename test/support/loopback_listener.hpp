#pragma once

// For tests: a listening TCP socket on 127.0.0.1 at a port the kernel picks, and the accepting
// thread of a test server on it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

namespace orvex::testing {

/// The listening descriptor; `port` receives the port it was given.
inline int listenOnLoopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

/// A test server's accepting side: one thread takes the connections one at a time, hands each
/// to `serve` and closes it afterwards. Destruction waits for the connection being served, so a
/// `serve` that may wait long should give up once `stopping()`; and the owner declares this
/// member after everything `serve` uses, so that the thread ends before those go.
class LoopbackAcceptor {
  public:
    explicit LoopbackAcceptor(std::function<void(int fd)> serve)
        : serve_(std::move(serve)), fd_(listenOnLoopback(port_)), thread_([this] { run(); }) {}
    ~LoopbackAcceptor() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    LoopbackAcceptor(const LoopbackAcceptor&) = delete;
    LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

    std::uint16_t port() const { return port_; }
    bool stopping() const { return stop_; }

  private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            serve_(c);
            ::close(c);
        }
    }

    std::function<void(int fd)> serve_;
    std::uint16_t port_ = 0;  // before fd_, which sets it
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace orvex::testing
