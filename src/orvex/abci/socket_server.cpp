// CometBFT's socket transport: length-prefixed Request messages in, Response messages out in
// the same order. Answers are buffered and written when a Flush request arrives (CometBFT sends
// one after every request it waits for), when the buffer grows large, or with an exception.
// One thread per connection; calls on different connections run concurrently.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "orvex/abci/framing.hpp"
#include "orvex/abci/transport.hpp"
#include "orvex/abci/wire.hpp"
#include "orvex/common/log.hpp"

namespace orvex::abci {

namespace {

// Answers waiting for a Flush are written out once they reach this size, so a client that
// pipelines many requests does not make the buffer grow without bound.
constexpr std::size_t kWriteThreshold = 1u << 20;
// Each recv asks for up to this much, appended to the input buffer; a larger frame simply takes
// several reads.
constexpr std::size_t kReadChunk = 64u << 10;
// Keeps the protobuf parser's int sizes valid whatever the options say.
constexpr std::size_t kHardMaxMessage = INT_MAX - 16;

std::string errnoText(int err) {
    return std::strerror(err);
}

/// Writes all of `data`; false when the peer is gone.
bool writeAll(int fd, std::string_view data) {
    // send may write only part of the buffer, so the sent prefix is dropped and the loop goes on
    // until nothing is left. MSG_NOSIGNAL makes a closed peer show up as an error instead of a
    // SIGPIPE. An EINTR is retried, and any other error returns false.
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Result<int> listenTcp(const ListenAddress& addr, ListenAddress& bound) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is always a decimal string, so AI_NUMERICSERV skips any service-name lookup.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(addr.port);
    // An empty host becomes nullptr, which with AI_PASSIVE asks for the wildcard address.
    const int rc =
        ::getaddrinfo(addr.host.empty() ? nullptr : addr.host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0)
        return fail("resolve " + addr.host + ": " + ::gai_strerror(rc));
    std::string lastError = "no usable address";
    int fd = -1;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastError = "socket: " + errnoText(errno);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Either step failing closes this socket and moves on to the next resolved address.
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 64) == 0)
            break;
        lastError = "bind " + formatAddress(addr) + ": " + errnoText(errno);
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(list);
    if (fd < 0)
        return fail(lastError);

    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    // Starts from addr so that isUnix and any other field carry over; host and port are then
    // overwritten.
    bound = addr;
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
        bound.port = ntohs(a6->sin6_port);
    } else {
        const auto* a4 = reinterpret_cast<const sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &a4->sin_addr, text, sizeof text);
        bound.port = ntohs(a4->sin_port);
    }
    bound.host = text;
    return fd;
}

// The path must fit sun_path with room left for a terminating NUL, which the zero-initialised
// sockaddr_un supplies after the memcpy.
Result<int> listenUnix(const ListenAddress& addr) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (addr.host.size() >= sizeof sa.sun_path)
        return fail("unix socket path too long: " + addr.host);
    std::memcpy(sa.sun_path, addr.host.data(), addr.host.size());
    // A socket file left by an earlier run would make bind fail; anything else is not ours.
    struct stat st{};
    // lstat does not follow symlinks, so only an actual socket file at the path is removed; any
    // other file stays and bind then fails.
    if (::lstat(addr.host.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(addr.host.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("socket: " + errnoText(errno));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd, 64) != 0) {
        // errno is saved before close, so the message reports the bind or listen failure.
        const int err = errno;
        ::close(fd);
        return fail("bind " + formatAddress(addr) + ": " + errnoText(err));
    }
    return fd;
}

// Owns the listening socket, a wake pipe, the accept thread and one thread per connection. It is
// built around an already listening socket, run starts accepting, and stop tears everything down
// in an order that avoids races with those threads.
class SocketServer final : public Server::Impl {
  public:
    SocketServer(int listenFd, ListenAddress bound, Application& app, const ServerOptions& opts)
        : listenFd_(listenFd),
          bound_(std::move(bound)),
          app_(app),
          maxMessage_(std::min(opts.maxMessageBytes, kHardMaxMessage)),
          maxConnections_(opts.maxConnections) {}

    ~SocketServer() override { stop(); }

    // The pipe must exist before the accept thread polls it. If pipe2 fails, the destructor's stop
    // still closes the listening socket, because acceptThread_ is not joinable and wake_ holds -1.
    Status run() {
        if (::pipe2(wake_, O_CLOEXEC) != 0)
            return fail("pipe: " + errnoText(errno));
        acceptThread_ = std::thread([this] { acceptLoop(); });
        return ok();
    }

    // exchange lets only the first call through. The accept thread is woken and joined first, so
    // no connection can be added while the others are shut down. Connection threads are joined
    // after the lock is released, because each serve takes mu_ to mark itself done and would
    // deadlock against a stop holding it.
    void stop() override {
        if (stopped_.exchange(true))
            return;
        if (acceptThread_.joinable()) {
            const char b = 1;
            // One byte makes the pipe readable, which ends the accept thread's poll; the write's
            // result is not needed.
            [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
            acceptThread_.join();
        }
        ::close(listenFd_);
        if (bound_.isUnix)
            ::unlink(bound_.host.c_str());
        // The pipe ends are closed only after the join, since the accept thread polls wake_[0]
        // until then.
        for (int fd : wake_)
            if (fd >= 0)
                ::close(fd);
        // Connections already marked done are skipped, because their fd is closed and its number
        // may now belong to another descriptor.
        std::list<Conn> conns;
        {
            std::lock_guard lock(mu_);
            // Wakes every connection thread blocked in recv; the thread closes its own socket.
            for (auto& c : conns_)
                if (!c.done)
                    ::shutdown(c.fd, SHUT_RDWR);
            // The list is moved out under the lock, so the joins below run without mu_.
            conns.swap(conns_);
        }
        for (auto& c : conns)
            c.thread.join();
    }

    std::string address() const override { return formatAddress(bound_); }

  private:
    // Kept in a std::list so each element's address stays fixed while others are added or erased;
    // the connection thread holds a pointer to its own Conn.
    struct Conn {
        int fd = -1;
        bool done = false;  // set under mu_ when the thread has closed fd
        std::thread thread;
    };

    // Blocks in poll on the listening socket and the wake pipe. For each accepted socket it sets
    // TCP_NODELAY on TCP, so small answers such as a flush's are not held back. Under mu_ it then
    // reaps finished connections and either refuses the newcomer at the limit or starts a thread
    // for it.
    void acceptLoop() {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        for (;;) {
            // A timeout of -1 waits with no limit; only a connection, the wake pipe or an error
            // returns.
            const int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                logf("[abci] poll failed: %s", errnoText(errno));
                return;
            }
            // Any event on the wake pipe, including an error or hangup, ends the loop. It is
            // checked before the listening socket, so stop wins over pending connections.
            if (fds[1].revents != 0)
                return;
            if ((fds[0].revents & POLLIN) == 0)
                continue;
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // EAGAIN and ECONNABORTED mean the client went away between poll and accept, so
                // they are not logged.
                if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
                    logf("[abci] accept failed: %s", errnoText(errno));
                continue;
            }
            if (!bound_.isUnix) {
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            }
            std::lock_guard lock(mu_);
            // Reaping first means finished connections do not count against the limit: with
            // maxConnections 2 and one connection done, a new one is accepted.
            reapLocked();
            if (conns_.size() >= maxConnections_) {
                logf("[abci] refusing connection: %d connections open", conns_.size());
                ::close(fd);
                continue;
            }
            auto& c = conns_.emplace_back();
            c.fd = fd;
            Conn* self = &c;
            // mu_ stays held until thread is assigned, and serve needs mu_ to set done, so
            // reapLocked never joins a Conn whose thread object is still empty.
            c.thread = std::thread([this, self] { serve(*self); });
        }
    }

    /// Joins the threads of connections that have ended.
    void reapLocked() {
        // Must be called with mu_ held. A done thread has only its lock release and return left,
        // so its join is brief.
        for (auto it = conns_.begin(); it != conns_.end();) {
            if (it->done) {
                it->thread.join();
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // The close and the done flag happen together under mu_, so stop never calls shutdown on a
    // descriptor number that has already been closed and reused.
    void serve(Conn& conn) {
        const std::string why = serveLoop(conn.fd);
        if (!why.empty())
            logf("[abci] closing connection: %s", why);
        std::lock_guard lock(mu_);
        ::close(conn.fd);
        conn.done = true;
    }

    /// Serves one connection until it ends; returns why, empty for an orderly close.
    std::string serveLoop(int fd) {
        wire::pb::Request req;
        wire::pb::Response resp;
        std::string in;   // received bytes; in[pos..] not yet consumed
        std::size_t pos = 0;
        std::string out;  // answers waiting for a flush
        for (;;) {
            // Handle every complete frame already received.
            for (;;) {
                const std::string_view avail(in.data() + pos, in.size() - pos);
                const VarintRead len = readUvarint(avail);
                if (len.status == VarintStatus::Overflow)
                    return "bad length prefix";
                if (len.status == VarintStatus::NeedMore)
                    break;
                // The size is checked before waiting for the body, so a prefix declaring 1<<40
                // bytes closes the connection without buffering or allocating for it.
                if (len.value > maxMessage_)
                    return "message of " + std::to_string(len.value) + " bytes exceeds the limit " +
                           std::to_string(maxMessage_);
                const auto body = static_cast<std::size_t>(len.value);
                if (avail.size() - len.length < body)
                    break;
                // req and resp are reused across frames, and ParseFromArray clears req before
                // parsing; pos advances only after a successful parse.
                if (!req.ParseFromArray(avail.data() + len.length, static_cast<int>(body)))
                    return "malformed request";
                pos += len.length + body;

                wire::handle(app_, req, resp);
                // ByteSizeLong caches the sizes that SerializeWithCachedSizesToArray relies on, so
                // resp must not change between the two calls. A 300-byte answer is written as the
                // prefix bytes 0xac 0x02 followed by its 300 bytes, straight into out's tail.
                const std::size_t size = resp.ByteSizeLong();
                appendUvarint(out, size);
                const std::size_t at = out.size();
                out.resize(at + size);
                resp.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(&out[at]));

                const bool exception = resp.has_exception();
                // The flush's own answer is appended before this write, so the client receives it
                // after every answer it flushes.
                if (exception || resp.has_flush() || out.size() >= kWriteThreshold) {
                    if (!writeAll(fd, out))
                        return "peer closed while writing";
                    out.clear();
                }
                // An exception is written out before the connection ends, so the client sees why.
                if (exception)
                    return "application error: " + resp.exception().error();
            }
            // Drop consumed bytes once they dominate the buffer.
            if (pos > 0 && pos * 2 >= in.size()) {
                in.erase(0, pos);
                pos = 0;
            }
            const std::size_t have = in.size();
            // Reads straight into the buffer's spare room, without zero-filling it first.
            ssize_t n = 0;
            int readErr = 0;
            // The lambda returns the new length, so on EOF or error the string keeps its old size.
            // errno is captured right after recv, before anything else can change it.
            in.resize_and_overwrite(have + kReadChunk, [&](char* p, std::size_t) noexcept {
                do {
                    n = ::recv(fd, p + have, kReadChunk, 0);
                } while (n < 0 && errno == EINTR);
                readErr = errno;
                return n > 0 ? have + static_cast<std::size_t>(n) : have;
            });
            // recv returning 0 means the peer closed, and a negative value means an error. During
            // stop the shutdown causes exactly this, so stopped_ turns it into a quiet, orderly
            // end. Unconsumed bytes at EOF mean a frame was cut short.
            if (n <= 0) {
                if (n < 0 && !stopped_.load())
                    return "read: " + errnoText(readErr);
                if (have > pos && !stopped_.load())
                    return "peer closed inside a message";
                return {};
            }
        }
    }

    int listenFd_;
    // -1 marks an unopened pipe end, which stop skips.
    int wake_[2] = {-1, -1};
    ListenAddress bound_;
    Application& app_;
    std::size_t maxMessage_;
    std::size_t maxConnections_;
    // Set once by stop and read by connection threads to tell a shutdown from a peer's close.
    std::atomic<bool> stopped_{false};
    std::thread acceptThread_;
    // Guards conns_ and each Conn's done flag, together with the close of that Conn's fd.
    std::mutex mu_;
    std::list<Conn> conns_;
};

}  // namespace

Result<std::unique_ptr<Server::Impl>> startSocketServer(const ListenAddress& addr,
                                                        Application& app,
                                                        const ServerOptions& options) {
    // For a Unix socket bound stays a copy of addr, since there is no port to discover; listenTcp
    // overwrites it with the real host and port.
    ListenAddress bound = addr;
    auto fd = addr.isUnix ? listenUnix(addr) : listenTcp(addr, bound);
    if (!fd)
        return fail(fd.error().wrap("abci socket server"));
    auto server = std::make_unique<SocketServer>(*fd, std::move(bound), app, options);
    // If run fails, server is destroyed here, and its stop closes the listening socket.
    if (auto st = server->run(); !st)
        return fail(st.error().wrap("abci socket server"));
    return std::unique_ptr<Server::Impl>(std::move(server));
}

}  // namespace orvex::abci
