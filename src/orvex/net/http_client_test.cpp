/*
 * Tests the client against servers on the loopback address and judges it by what those servers
 * observe. `Server` is a plain HTTP peer whose reply is chosen by a request counter shared by all
 * its connections. It counts the connections it accepts, which shows when the client reused a
 * connection and when it dialled a new one. Failure cases give the client a short deadline and
 * then check the step and kind that come back, along with how long the call took. `TlsServer`,
 * with a certificate made during the run, checks that https trusts only the system's store or the
 * configured CA file.
 */
#include "orvex/net/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "support/loopback_listener.hpp"

namespace orvex::net {
namespace {

using namespace std::chrono_literals;

/// A loopback server that reads one request at a time per connection and answers it with what
/// `reply` returns (an empty answer closes the connection unanswered; `closeAfter` closes it
/// after every answer). It counts connections.
class Server {
  public:
    // `reply` receives the index of the request among all requests this server has read, starting
    // at 0 and not restarting on a new connection.
    explicit Server(std::function<std::string(int request)> reply, bool closeAfter = false)
        : reply_(std::move(reply)), closeAfter_(closeAfter) {}
    HttpUrl target() const {
        const std::string port = std::to_string(acceptor_.port());
        return {"127.0.0.1", port, "127.0.0.1:" + port, "/"};
    }
    // Incremented once each time `serve` starts, that is, once per accepted connection.
    std::atomic<int> connections{0};

  private:
    // The loop ends when the acceptor is stopping, when no full request arrives, when `reply`
    // returns an empty answer, or after the first answer when `closeAfter_` is set.
    void serve(int c) {
        ++connections;
        while (!acceptor_.stopping() && readRequest(c)) {
            const std::string answer = reply_(requests_++);
            if (answer.empty())
                break;
            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (closeAfter_)
                break;
        }
    }
    /// Reads up to the end of the headers; the tests send no bodies.
    bool readRequest(int c) {
        std::string in;
        char buf[1024];
        // Bytes read past the blank line are dropped; this is harmless because the client sends
        // one request and then waits for its answer.
        while (in.find("\r\n\r\n") == std::string::npos) {
            pollfd p{c, POLLIN, 0};
            // The 2000 ms poll limit lets the thread give up on a connection that the client keeps
            // idle or never uses.
            if (::poll(&p, 1, 2000) <= 0 || acceptor_.stopping())
                return false;
            const auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            in.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    std::function<std::string(int)> reply_;
    bool closeAfter_ = false;
    int requests_ = 0;
    // Members are constructed in declaration order and destroyed in reverse, so the acceptor
    // starts after `reply_` and the counters exist and stops before they are destroyed.
    orvex::testing::LoopbackAcceptor acceptor_{[this](int c) { serve(c); }};  // last: see there
};

// `extra` must end in its own CRLF because it goes just before the blank line; ok("x") gives
// "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx".
std::string ok(std::string_view body, std::string_view extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(extra) + "\r\n" + std::string(body);
}

// A GET for "/" with a 2 s deadline; `reuse` keeps its default of true.
HttpRequest get(const Server& s) {
    HttpRequest r;
    r.target = s.target();
    r.deadline = Clock::now() + 2s;
    return r;
}

TEST(HttpClient, ReusesAKeptAliveConnectionAndReplacesADeadOne) {
    // The third answer closes the connection: the fourth request needs a fresh one.
    Server server([](int n) {
        // Trace: answers 0 and 1 use the first connection; answer 2 carries Connection: close, so
        // the client does not keep that connection; request 3 dials a second one.
        return ok("a" + std::to_string(n), n == 2 ? "Connection: close\r\n" : "");
    });
    {
        HttpClient client;
        for (int i = 0; i < 4; ++i) {
            auto a = client.send(get(server));
            ASSERT_TRUE(a) << a.error().message;
            EXPECT_EQ(a->status, 200);
            EXPECT_EQ(a->body, "a" + std::to_string(i));
        }
        // One connection for requests 0 to 2 and one for request 3.
        EXPECT_EQ(server.connections.load(), 2);
        // The second connection ended with a keep-alive answer, so the client keeps it.
        EXPECT_EQ(client.idleConnections(), 1u);
    }  // closes the kept connection, which the server serves alone

    // Without reuse every request dials and nothing is kept.
    HttpClient fresh;
    for (int i = 0; i < 2; ++i) {
        auto r = get(server);
        // The server's counter keeps running, so these get answers "a4" and "a5"; only success is
        // checked here.
        r.reuse = false;
        ASSERT_TRUE(fresh.send(std::move(r)));
    }
    // Two earlier connections plus one per request sent without reuse.
    EXPECT_EQ(server.connections.load(), 4);
    EXPECT_EQ(fresh.idleConnections(), 0u);
}

TEST(HttpClient, KeptConnectionClosedByThePeerIsRetriedOnce) {
    // The server answers the first request on a connection and closes it, unanswered, on the
    // second: the kept connection looks alive until the request goes out.
    Server server([](int n) { return n % 2 == 0 ? ok("x") : std::string(); });
    // Trace: request 0 is answered on connection 1, which is kept. Request 1 reuses it and the
    // server closes it unanswered, so the client retries once on connection 2. Request index 2 is
    // even, so it is answered "x".
    HttpClient client;
    ASSERT_TRUE(client.send(get(server)));
    auto again = client.send(get(server));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->body, "x");
    EXPECT_EQ(server.connections.load(), 2);
}

TEST(HttpClient, FailuresSayWhereAndWhy) {
    // Holds each connection for 1500 ms and then closes it without answering, so a 200 ms deadline
    // runs out while reading.
    Server silent([](int) {
        std::this_thread::sleep_for(1500ms);
        return std::string();
    });
    // A 5000-byte body, which is larger than the 4096-byte cap of its case.
    Server big([](int) { return ok(std::string(5000, 'b')); });
    // Promises 10 body bytes, sends 3 and then closes, so the peer closes in the middle of the
    // answer.
    Server cut([](int) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"); },
               true);
    HttpUrl closed;
    {
        // The server is destroyed once its port is known, so connecting to that port is refused.
        Server gone([](int) { return std::string(); });
        closed = gone.target();
    }
    struct Case {
        const char* name;
        HttpUrl target;
        std::uint64_t cap;
        HttpStep step;
        HttpFailure kind;
    };
    const Case cases[] = {
        {"deadline", silent.target(), 1u << 20, HttpStep::Read, HttpFailure::Timeout},
        {"size cap", big.target(), 4096, HttpStep::Read, HttpFailure::TooLarge},
        {"cut off", cut.target(), 1u << 20, HttpStep::Read, HttpFailure::Partial},
        {"refused", closed, 1u << 20, HttpStep::Connect, HttpFailure::Other},
    };
    HttpClient client;
    // All four cases share one client, so each failure must leave that client fit for the next
    // request.
    for (const Case& c : cases) {
        HttpRequest r;
        r.target = c.target;
        r.maxAnswerBytes = c.cap;
        r.deadline = Clock::now() + 200ms;
        const auto t0 = Clock::now();
        const auto a = client.send(std::move(r));
        ASSERT_FALSE(a) << c.name;
        EXPECT_EQ(a.error().step, c.step) << c.name;
        EXPECT_EQ(a.error().kind, c.kind) << c.name << ": " << a.error().message;
        // An upper bound on the time taken: each failure must come from the 200 ms deadline or the
        // peer's close, not from the silent server's 1500 ms delay.
        EXPECT_LT(Clock::now() - t0, 1s) << c.name;
    }

    // Cancelled while waiting: ends at once.
    HttpRequest r = get(silent);
    const auto t0 = Clock::now();
    // Becomes true 50 ms after the start, well before the 2 s deadline from `get` and the server's
    // 1500 ms delay, so only cancellation can explain an early end.
    r.cancelled = [t0] { return Clock::now() - t0 > 50ms; };
    const auto a = client.send(std::move(r));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, HttpFailure::Cancelled);
    EXPECT_LT(Clock::now() - t0, 1s);
}

/// A self-signed certificate for 127.0.0.1 only, made afresh for the test.
struct TestCert {
    std::string certPem, keyPem;
};

// Builds a P-256 key and a certificate that names itself as its own issuer and is signed with its
// own key. It is valid from one minute ago to one hour ahead, and it returns both in PEM.
TestCert makeSelfSigned() {
    // Runs `write` into a memory BIO and copies the bytes out as a string.
    const auto pem = [](auto write) {
        BIO* b = BIO_new(BIO_s_mem());
        write(b);
        char* data = nullptr;
        const long n = BIO_get_mem_data(b, &data);
        std::string out(data, static_cast<std::size_t>(n));
        BIO_free(b);
        return out;
    };
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // Version value 2 means an X.509 v3 certificate, which the extensions below need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("orvex test"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sha256());
    TestCert c;
    c.certPem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
    c.keyPem = pem([&](BIO* b) {
        PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    X509_free(x);
    EVP_PKEY_free(key);
    return c;
}

/// A loopback HTTPS server that answers every request "ok" and counts the handshakes that
/// completed.
class TlsServer {
  public:
    // Loads the PEM certificate and key into a server context, then starts the acceptor, which is
    // last so that no connection can arrive before the context has them.
    explicit TlsServer(const TestCert& cert) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        BIO* cb = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
        X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        BIO* kb = BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size()));
        EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        SSL_CTX_use_certificate(ctx_, x);
        SSL_CTX_use_PrivateKey(ctx_, k);
        X509_free(x);
        EVP_PKEY_free(k);
        BIO_free(cb);
        BIO_free(kb);
        acceptor_.emplace([this](int c) { serve(c); });
    }
    ~TlsServer() {
        acceptor_.reset();
        SSL_CTX_free(ctx_);
    }
    std::uint16_t port() const { return acceptor_->port(); }
    std::atomic<int> handshakes{0};

  private:
    void serve(int c) {
        // A 2 s receive timeout, so a client that stops in the middle of the handshake or request
        // cannot block this thread for long.
        timeval tv{2, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        // Counts only completed handshakes, so a client that rejects the certificate adds nothing.
        if (SSL_accept(ssl) == 1) {
            ++handshakes;
            std::string in;
            char buf[1024];
            int n = 0;
            // Reads until the headers end or a read fails; the same answer follows in both cases.
            while (in.find("\r\n\r\n") == std::string::npos &&
                   (n = SSL_read(ssl, buf, sizeof buf)) > 0)
                in.append(buf, static_cast<std::size_t>(n));
            // Every answer closes the connection, so each request in the test makes its own
            // handshake.
            const std::string answer = ok("ok", "Connection: close\r\n");
            SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
    }

    SSL_CTX* ctx_ = nullptr;
    /// Started once the certificate is in place, and stopped before the context goes.
    std::optional<orvex::testing::LoopbackAcceptor> acceptor_;
};

TEST(HttpClient, HttpsChecksTheServerCertificate) {
    const TestCert cert = makeSelfSigned();
    TlsServer server(cert);
    // The process id in the file name keeps concurrent runs of this binary from sharing one file.
    const auto caFile = std::filesystem::temp_directory_path() /
                        ("orvex-test-ca-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(caFile) << cert.certPem;
    const auto send = [&](HttpClient& client, const std::string& host) {
        HttpRequest r;
        auto url = parseHttpUrl("https://" + host + ":" + std::to_string(server.port()) + "/x");
        EXPECT_TRUE(url);
        r.target = *url;
        r.deadline = Clock::now() + 3s;
        return client.send(std::move(r));
    };

    // Against the system's store a self-signed certificate is refused.
    HttpClient system;
    // The client has no CA file, so it checks against the system's store alone.
    const auto refused = send(system, "127.0.0.1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().step, HttpStep::Connect);
    // The failure is reported at the Connect step, with the handshake's reason in the message.
    EXPECT_NE(refused.error().message.find("tls handshake: certificate verify failed"),
              std::string::npos)
        << refused.error().message;

    // Trusted through the CA file, it passes; under another name it is refused again.
    HttpClientOptions o;
    o.caFile = caFile.string();
    HttpClient trusting(o);
    const auto a = send(trusting, "127.0.0.1");
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "ok");
    // Exactly one handshake completed: the refused attempt above did not add one.
    EXPECT_EQ(server.handshakes.load(), 1);
    // The same server and CA file, but "localhost" is not the IP entry the certificate names.
    const auto wrongName = send(trusting, "localhost");
    ASSERT_FALSE(wrongName);
    EXPECT_NE(wrongName.error().message.find("tls handshake"), std::string::npos)
        << wrongName.error().message;
    // The server's count stays at 1 because the refused handshake never completed.
    EXPECT_EQ(server.handshakes.load(), 1);
    std::filesystem::remove(caFile);
}

}  // namespace
}  // namespace orvex::net
