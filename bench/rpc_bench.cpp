// Load test of the JSON-RPC transport on loopback: 64 keep-alive connections, each sending its
// next request as soon as the previous answer is in (closed loop), against a method that
// returns a constant. Reports requests per second and latency percentiles as counters.
//
// ORVEX_RPC_BENCH_SECONDS sets the length of each run (default 3).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "orvex/rpc/http_server.hpp"
#include "orvex/rpc/jsonrpc.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace orvex::rpc;

// Totals for one load run. latencyNs keeps one sample per answer in 32-bit nanoseconds, which
// holds values up to about 4.29 s.
struct LoadResult {
    std::uint64_t requests = 0;
    std::uint64_t errors = 0;
    double seconds = 0;
    std::vector<std::uint32_t> latencyNs;
};

// `in` collects received bytes across recv calls until whole answers can be taken off its front.
// `sentAt` is the time of the connection's last send.
struct ClientConn {
    int fd = -1;
    std::string in;
    Clock::time_point sentAt;
};

/// Bytes of one complete answer at the front of `buf`, or 0 when it is not all there yet.
std::size_t completeAnswer(const std::string& buf) {
    const auto headEnd = buf.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return 0;
    const auto cl = buf.find("Content-Length: ");
    if (cl == std::string::npos || cl > headEnd)
        return 0;
    const std::size_t len = std::strtoull(buf.c_str() + cl + 16, nullptr, 10);
    const std::size_t total = headEnd + 4 + len;
    return buf.size() >= total ? total : 0;
}

/// Drives `conns` connections from one thread with epoll for `duration`.
LoadResult runLoad(std::uint16_t port, int conns, const std::string& request,
                   std::chrono::milliseconds duration) {
    LoadResult res;
    // Room for 4 194 304 samples is reserved before timing, so pushes do not reallocate until that
    // count.
    res.latencyNs.reserve(1 << 22);
    const int ep = ::epoll_create1(0);
    std::vector<ClientConn> cs(static_cast<std::size_t>(conns));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::size_t i = 0; i < cs.size(); ++i) {
        auto& c = cs[i];
        c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // connect runs in blocking mode. The socket becomes non-blocking only afterwards, for the
        // recv drain loop.
        if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ++res.errors;
            continue;
        }
        ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The event carries the connection's index into `cs`.
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    }
    // The timestamp is taken before the send, so latency includes the send itself. A short or
    // failed send counts as an error.
    const auto send = [&](ClientConn& c) {
        c.sentAt = Clock::now();
        const auto n = ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (n != static_cast<ssize_t>(request.size()))
            ++res.errors;
    };
    const auto start = Clock::now();
    const auto end = start + duration;
    // One request per connection starts the closed loop. After this, a connection sends only when
    // an answer arrives.
    for (auto& c : cs)
        if (c.fd >= 0)
            send(c);
    std::vector<epoll_event> events(cs.size());
    char buf[65536];
    bool stopping = false;
    // Counts connections still owed a final answer. Once stopping, each answer decrements it
    // instead of triggering a resend, so the loop ends when all drain. It also ends when
    // epoll_wait reports no event within 1000 ms, or fails.
    int outstanding = static_cast<int>(cs.size());
    while (outstanding > 0) {
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
        if (n <= 0)
            break;
        const auto now = Clock::now();
        // The flag latches, so a late wake cannot restart sending.
        stopping = stopping || now >= end;
        for (int k = 0; k < n; ++k) {
            auto& c = cs[events[static_cast<std::size_t>(k)].data.u64];
            // Reads until recv returns 0 or -1; on a non-blocking socket the latter includes
            // having no more data.
            for (;;) {
                const auto r = ::recv(c.fd, buf, sizeof buf, 0);
                if (r <= 0)
                    break;
                c.in.append(buf, static_cast<std::size_t>(r));
            }
            // A buffer may hold several answers, and each pass removes one. Offset 9 is where the
            // status code sits after "HTTP/1.1 ".
            while (const std::size_t done = completeAnswer(c.in)) {
                if (c.in.compare(9, 3, "200") != 0)
                    ++res.errors;
                c.in.erase(0, done);
                ++res.requests;
                // `now` is taken once per wake, so all answers handled in one wake share it.
                res.latencyNs.push_back(static_cast<std::uint32_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(now - c.sentAt).count()));
                if (stopping)
                    --outstanding;
                else
                    send(c);
            }
        }
    }
    // Elapsed time includes the drain after `duration`, so requests per second divide by the real
    // run length.
    res.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& c : cs)
        if (c.fd >= 0)
            ::close(c.fd);
    ::close(ep);
    return res;
}

// Whole seconds from the environment. A missing, zero, negative or non-numeric value (strtol gives
// 0) falls back to 3 s.
std::chrono::milliseconds benchDuration() {
    const char* s = std::getenv("ORVEX_RPC_BENCH_SECONDS");
    const long v = s != nullptr ? std::strtol(s, nullptr, 10) : 0;
    return std::chrono::milliseconds(1000 * (v > 0 ? v : 3));
}

// range(0) sets the server's I/O threads and range(1) the client connections. Listening on port 0
// takes a free port, read back through port().
void runTransportLoad(benchmark::State& state, const std::string& body) {
    HttpServerOptions opts;
    opts.ioThreads = static_cast<unsigned>(state.range(0));
    HttpServer server(opts);
    auto d = std::make_shared<RpcDispatcher>();
    d->add("eth_blockNumber",
           [](const RpcParams&, RpcCallContext&) { return RpcOutcome::json("\"0x1b4\""); });
    server.handle("/rpc", makeRpcHandler(d), rpcRouteOptions());
    if (!server.start("127.0.0.1:0")) {
        state.SkipWithError("cannot listen");
        return;
    }
    // Built once with a Content-Length matching the body, and sent verbatim on each keep-alive
    // connection.
    const std::string request = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                "application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    const int conns = static_cast<int>(state.range(1));
    LoadResult total;
    // User plus system CPU time of the whole process in microseconds, covering both the server and
    // this client.
    const auto cpuNow = [] {
        rusage ru{};
        ::getrusage(RUSAGE_SELF, &ru);
        return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    };
    const double cpuStart = cpuNow();
    for (auto _ : state) {
        auto r = runLoad(server.port(), conns, request, benchDuration());
        total.requests += r.requests;
        total.errors += r.errors;
        total.seconds += r.seconds;
        total.latencyNs.insert(total.latencyNs.end(), r.latencyNs.begin(), r.latencyNs.end());
    }
    const double cpuUs = cpuNow() - cpuStart;
    server.shutdown(std::chrono::seconds(1));
    auto& lat = total.latencyNs;
    // nth_element places the p-th sample at idx = p * (n - 1); for example, n = 1001 and p = 0.99
    // give idx 990. Reordering the samples between calls does not change the results.
    const auto pct = [&](double p) {
        if (lat.empty())
            return 0.0;
        const auto idx = static_cast<std::size_t>(p * static_cast<double>(lat.size() - 1));
        std::nth_element(lat.begin(), lat.begin() + static_cast<std::ptrdiff_t>(idx), lat.end());
        return static_cast<double>(lat[idx]) / 1000.0;
    };
    state.counters["req_per_s"] = static_cast<double>(total.requests) / total.seconds;
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    // Process CPU (server and load client together) per answered request: the figure that
    // stays meaningful on a busy machine; 2 cores / this = the closed-loop ceiling.
    state.counters["cpu_us_per_req"] = cpuUs / static_cast<double>(std::max<std::uint64_t>(1, total.requests));
    state.counters["errors"] = static_cast<double>(total.errors);
}

void BM_RpcBlockNumber(benchmark::State& state) {
    runTransportLoad(state, R"({"jsonrpc":"2.0","method":"eth_blockNumber","params":[],"id":1})");
}

void BM_RpcBatchOf10(benchmark::State& state) {
    // One body carries ten calls with ids 0 through 9. req_per_s still counts each HTTP answer
    // once.
    std::string body = "[";
    for (int i = 0; i < 10; ++i) {
        if (i)
            body += ',';
        body += R"({"jsonrpc":"2.0","method":"eth_blockNumber","params":[],"id":)" +
                std::to_string(i) + "}";
    }
    runTransportLoad(state, body + "]");
}

// Arguments: I/O threads, connections.
BENCHMARK(BM_RpcBlockNumber)
    ->Args({1, 64})
    ->Args({2, 64})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RpcBatchOf10)->Args({2, 64})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
