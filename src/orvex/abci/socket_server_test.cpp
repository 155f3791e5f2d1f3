/*
 * Checks the address and transport parsers and the uvarint framing, then drives the socket server
 * end to end through a test client against a counter application. Most tests share a fixture
 * server on an ephemeral loopback port with a 1 MiB message limit. Tests that need a custom
 * application, a connection limit or a Unix path start their own server. The server tests cover
 * answers held back until a flush and kept in order, request members reaching the application, bad
 * input and application failures ending only their own connection, concurrent connections, the
 * connection limit, stop, and stale Unix socket files.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "orvex/abci/framing.hpp"
#include "orvex/abci/server.hpp"
#include "support/abci_counter_app.hpp"
#include "support/abci_socket_client.hpp"
#include "orvex/abci/wire.hpp"
#include "orvex/common/log.hpp"

namespace orvex::abci {
namespace {

namespace pb = wire::pb;

using testapp::Client;

// Each builder sets just one member of the request oneof, so the framed message is exactly one
// request of that kind.
pb::Request echoReq(const std::string& msg) {
    pb::Request r;
    r.mutable_echo()->set_message(msg);
    return r;
}
pb::Request flushReq() {
    pb::Request r;
    r.mutable_flush();
    return r;
}
pb::Request checkTxReq(const std::string& tx, bool recheck = false) {
    pb::Request r;
    r.mutable_check_tx()->set_tx(tx);
    // The tests expect a RECHECK to report gas_wanted 2, where a NEW check reports 1.
    r.mutable_check_tx()->set_type(recheck ? pb::RECHECK : pb::NEW);
    return r;
}

class SocketServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ServerOptions opts;
        // 1 MiB makes (1 << 20) + 1 the smallest length prefix that
        // BadInputClosesOnlyThatConnection expects to be refused.
        opts.maxMessageBytes = 1 << 20;
        // Port 0 lets the kernel choose a free port; tests reach it through server.address().
        ASSERT_TRUE(server.start("tcp://127.0.0.1:0", Transport::Socket, app, opts));
    }
    /// One request and its flush; returns the answer to the request.
    static pb::Response roundTrip(Client& c, const pb::Request& req) {
        // Both frames go out in one write, and the server answers both at the flush: first the
        // request's answer, then the flush's.
        c.sendRaw(Client::frame(req) + Client::frame(flushReq()));
        auto resp = c.read();
        auto flush = c.read();
        EXPECT_TRUE(resp.has_value());
        EXPECT_TRUE(flush && flush->has_flush());
        // value_or returns an empty Response, so a lost answer fails the caller's expectations
        // instead of crashing.
        return resp.value_or(pb::Response{});
    }

    testapp::CounterApp app;
    Server server;
};

// Each value must decode to itself, using every encoded byte, and dropping its last byte must give
// NeedMore. For 300 the bytes are 0xac 0x02: 0xac carries 44 plus the continuation bit, and 2 *
// 128 + 44 is 300.
TEST(AbciFraming, VarintRoundTripsAndRejectsOverflow) {
    for (std::uint64_t v : {0ull, 1ull, 127ull, 128ull, 300ull, 16384ull, 1ull << 35,
                            (1ull << 63), ~0ull}) {
        std::string s;
        appendUvarint(s, v);
        const auto r = readUvarint(s);
        EXPECT_EQ(r.status, VarintStatus::Ok);
        EXPECT_EQ(r.value, v);
        EXPECT_EQ(r.length, s.size());
        EXPECT_EQ(readUvarint(std::string_view(s).substr(0, s.size() - 1)).status,
                  VarintStatus::NeedMore);
    }
    EXPECT_EQ(readUvarint(std::string("\xac\x02", 2)).value, 300u);
    // Eleven continuation bytes, and a tenth byte carrying more than the 64th bit.
    EXPECT_EQ(readUvarint(std::string(11, '\xff')).status, VarintStatus::Overflow);
    // Nine 0xff bytes carry 63 bits, so in a tenth byte of 0x02 the set bit would be bit 64.
    EXPECT_EQ(readUvarint(std::string(9, '\xff') + '\x02').status, VarintStatus::Overflow);
}

TEST(AbciAddress, ParsesTheAcceptedForms) {
    struct Case {
        const char* text;
        bool ok;
        bool isUnix;
        const char* host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"tcp://127.0.0.1:26658", true, false, "127.0.0.1", 26658},
        {"tcp://0.0.0.0:0", true, false, "0.0.0.0", 0},
        {"127.0.0.1:80", true, false, "127.0.0.1", 80},
        {"tcp://:26658", true, false, "", 26658},
        {"tcp://[::1]:9", true, false, "::1", 9},
        {"unix:///tmp/app.sock", true, true, "/tmp/app.sock", 0},
        {"unix://", false, false, "", 0},
        {"tcp://127.0.0.1", false, false, "", 0},
        {"tcp://127.0.0.1:65536", false, false, "", 0},
        {"tcp://127.0.0.1:12x", false, false, "", 0},
        {"tcp://::1:9", false, false, "", 0},
        {"http://127.0.0.1:9", false, false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto a = parseListenAddress(c.text);
        ASSERT_EQ(a.has_value(), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(a->isUnix, c.isUnix);
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->port, c.port);
    }
    EXPECT_TRUE(parseTransport("grpc").has_value());
    EXPECT_FALSE(parseTransport("http").has_value());
}

// With no block committed yet, the counter app is expected to report height 0 and an empty app
// hash.
TEST_F(SocketServerTest, AnswersEchoFlushInfoAndCheckTx) {
    Client c(server.address());
    ASSERT_TRUE(c.connected());

    EXPECT_EQ(roundTrip(c, echoReq("hello")).echo().message(), "hello");

    pb::Request info;
    info.mutable_info()->set_version("0.38.26");
    const auto ri = roundTrip(c, info);
    ASSERT_TRUE(ri.has_info());
    EXPECT_EQ(ri.info().data(), "counter");
    EXPECT_EQ(ri.info().last_block_height(), 0);
    EXPECT_TRUE(ri.info().last_block_app_hash().empty());

    const auto accepted = roundTrip(c, checkTxReq("tx-1"));
    ASSERT_TRUE(accepted.has_check_tx());
    EXPECT_EQ(accepted.check_tx().code(), 0u);
    EXPECT_EQ(accepted.check_tx().data(), "tx-1");
    EXPECT_EQ(accepted.check_tx().gas_wanted(), 1);
    // The same transaction sent as a recheck is expected to report gas_wanted 2 instead of 1.
    EXPECT_EQ(roundTrip(c, checkTxReq("tx-1", true)).check_tx().gas_wanted(), 2);

    const auto rejected = roundTrip(c, checkTxReq("reject"));
    EXPECT_EQ(rejected.check_tx().code(), 1u);
    EXPECT_EQ(rejected.check_tx().log(), "rejected");
}

// Fifty CheckTx frames and an echo go out without a flush, and the server is expected to stay
// silent. The flush then arrives in two writes, so the server's first read holds only part of the
// frame and it must wait for the rest. The answers come in request order, with the flush's answer
// last.
TEST_F(SocketServerTest, PipelinedRequestsAreAnsweredInOrderAtTheFlush) {
    Client c(server.address());
    std::string batch;
    for (int i = 0; i < 50; ++i)
        batch += Client::frame(checkTxReq("tx-" + std::to_string(i)));
    batch += Client::frame(echoReq("last"));
    c.sendRaw(batch);
    // Answers wait in the server's buffer until a flush is asked for.
    EXPECT_TRUE(c.silentFor(100));
    // The flush request split across two writes still counts as one frame.
    const std::string flush = Client::frame(flushReq());
    c.sendRaw(flush.substr(0, 1));
    c.sendRaw(flush.substr(1));
    for (int i = 0; i < 50; ++i) {
        auto r = c.read();
        ASSERT_TRUE(r && r->has_check_tx());
        EXPECT_EQ(r->check_tx().data(), "tx-" + std::to_string(i));
    }
    auto echo = c.read();
    ASSERT_TRUE(echo && echo->has_echo());
    EXPECT_EQ(echo->echo().message(), "last");
    auto f = c.read();
    ASSERT_TRUE(f && f->has_flush());
}

// Sends each consensus request with members set and checks that they reach the application and
// come back in its answers.
TEST_F(SocketServerTest, ConsensusCallsCarryTheirMembers) {
    Client c(server.address());

    pb::Request init;
    init.mutable_init_chain()->set_chain_id("test-chain");
    auto* v = init.mutable_init_chain()->add_validators();
    v->mutable_pub_key()->set_ed25519(std::string(32, '\x07'));
    v->set_power(10);
    const auto ri = roundTrip(c, init);
    ASSERT_TRUE(ri.has_init_chain());
    // A present but empty parameter record, and no validator changes.
    EXPECT_TRUE(ri.init_chain().has_consensus_params());
    EXPECT_EQ(ri.init_chain().consensus_params().ByteSizeLong(), 0u);
    EXPECT_EQ(ri.init_chain().validators_size(), 0);

    pb::Request prep;
    prep.mutable_prepare_proposal()->set_max_tx_bytes(5);
    prep.mutable_prepare_proposal()->add_txs("abc");
    prep.mutable_prepare_proposal()->add_txs("defg");
    // With max_tx_bytes 5, "abc" (3 bytes) fits but adding "defg" (4 more) would make 7, so only
    // "abc" is expected back.
    const auto rp = roundTrip(c, prep);
    ASSERT_EQ(rp.prepare_proposal().txs_size(), 1);
    EXPECT_EQ(rp.prepare_proposal().txs(0), "abc");

    pb::Request fin;
    auto* f = fin.mutable_finalize_block();
    f->set_height(1);
    f->set_hash(std::string(32, '\x01'));
    f->set_proposer_address(std::string(20, '\x02'));
    f->mutable_time()->set_seconds(1700000000);
    f->add_txs("a");
    f->add_txs("bcd");
    f->add_misbehavior()->set_height(1);
    // A member this build does not know must not stop the parse.
    std::string framed = fin.SerializeAsString();
    framed += std::string("\x98\x06\x01", 3);  // field 99, varint 1
    // The Request is framed by hand because the unknown field is appended to the serialized bytes,
    // which a framing of fin would not include.
    std::string wireBytes;
    appendUvarint(wireBytes, framed.size());
    c.sendRaw(wireBytes + framed + Client::frame(flushReq()));
    auto rf = c.read();
    ASSERT_TRUE(c.read().has_value());
    ASSERT_TRUE(rf && rf->has_finalize_block());
    ASSERT_EQ(rf->finalize_block().tx_results_size(), 2);
    EXPECT_EQ(rf->finalize_block().tx_results(1).gas_used(), 3);
    EXPECT_EQ(rf->finalize_block().app_hash(), std::string("\0\0\0\0\0\0\0\x02", 8));

    pb::Request commit;
    commit.mutable_commit();
    EXPECT_TRUE(roundTrip(c, commit).has_commit());
    pb::Request info;
    info.mutable_info();
    // Info sent after the committed FinalizeBlock is expected to report height 1.
    EXPECT_EQ(roundTrip(c, info).info().last_block_height(), 1);

    pb::Request pp;
    pp.mutable_process_proposal();
    EXPECT_EQ(roundTrip(c, pp).process_proposal().status(),
              pb::ResponseProcessProposal::ACCEPT);
    pb::Request vv;
    vv.mutable_verify_vote_extension()->set_vote_extension("x");
    EXPECT_EQ(roundTrip(c, vv).verify_vote_extension().status(),
              pb::ResponseVerifyVoteExtension::ACCEPT);
    // Defaults of the interface.
    pb::Request q;
    q.mutable_query()->set_path("/x");
    EXPECT_EQ(roundTrip(c, q).query().code(), 0u);
    pb::Request ls;
    ls.mutable_list_snapshots();
    EXPECT_EQ(roundTrip(c, ls).list_snapshots().snapshots_size(), 0);
}

// Every bad stream goes to a fresh connection, which must be closed after the client shuts its
// write side. The bystander, opened before the loop, must still answer after each case. A
// truncated frame declares 100 bytes, sends 10 and reaches EOF. The body 0xff 0xff 0xff fails to
// parse, and an eleven-byte varint overflows.
TEST_F(SocketServerTest, BadInputClosesOnlyThatConnection) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string oversized;
    appendUvarint(oversized, 1ull << 40);  // far above the limit; nothing may be allocated
    std::string justOver;
    appendUvarint(justOver, (1u << 20) + 1);
    std::string truncated;
    appendUvarint(truncated, 100);
    truncated += std::string(10, 'x');
    std::string garbage;
    appendUvarint(garbage, 3);
    garbage += "\xff\xff\xff";
    std::string noKind;
    // A zero-length body parses as a valid but empty Request, so it reaches the handler instead of
    // failing in the parser.
    appendUvarint(noKind, 0);  // an empty Request: no member of the oneof set
    const Case cases[] = {
        {"oversized length", oversized},
        {"just over the limit", justOver},
        {"overlong varint", std::string(11, '\xff')},
        {"truncated frame", truncated},
        {"malformed body", garbage},
    };
    Client bystander(server.address());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client bad(server.address());
        bad.sendRaw(c.bytes);
        bad.shutdownWrite();
        EXPECT_TRUE(bad.closedByServer());
        EXPECT_EQ(roundTrip(bystander, echoReq("still here")).echo().message(), "still here");
    }
    // An empty request is answered with an exception, then the connection ends.
    Client bad(server.address());
    bad.sendRaw(noKind);
    auto r = bad.read();
    ASSERT_TRUE(r && r->has_exception());
    EXPECT_TRUE(bad.closedByServer());
}

TEST_F(SocketServerTest, RandomBytesNeverBringTheServerDown) {
    // Random streams, half of them behind a plausible length prefix so that the parser, not
    // just the framing, sees them.
    ScopedLogCapture quiet;
    // A fixed seed makes every run send the same streams, so a failure can be reproduced.
    std::mt19937_64 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::string junk(rng() % 300, '\0');
        for (auto& ch : junk)
            ch = static_cast<char>(rng());
        if (round % 2 == 0) {
            std::string framed;
            appendUvarint(framed, junk.size());
            junk = framed + junk;
        }
        Client c(server.address());
        c.sendRaw(junk);
        c.shutdownWrite();
        // Drains whatever answers arrive until the server closes; the write side is shut, so the
        // server reaches EOF and does close.
        while (c.read().has_value()) {
        }
    }
    Client c(server.address());
    // A new connection after the 200 rounds shows the server is still accepting and answering.
    EXPECT_EQ(roundTrip(c, echoReq("alive")).echo().message(), "alive");
}

// Each of the two transactions is expected to produce an exception response that arrives without a
// flush. The connection must then close, and a fresh connection must still be served.
TEST_F(SocketServerTest, ApplicationFailureBecomesAnException) {
    for (const char* tx : {"fail", "throw"}) {
        SCOPED_TRACE(tx);
        Client c(server.address());
        c.send(checkTxReq(tx));  // no flush needed: an exception is written at once
        auto r = c.read();
        ASSERT_TRUE(r && r->has_exception());
        EXPECT_NE(r->exception().error(), "");
        EXPECT_TRUE(c.closedByServer());
    }
    Client after(server.address());
    EXPECT_EQ(roundTrip(after, checkTxReq("ok")).check_tx().code(), 0u);
}

// Four threads each pipeline 200 checks on their own connection. Every answer must match its
// request in per-connection order, and the app must count all 800 checks.
TEST_F(SocketServerTest, ConnectionsAreServedConcurrently) {
    constexpr int kConns = 4, kTxs = 200;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kConns; ++t) {
        threads.emplace_back([&, t] {
            Client c(server.address());
            std::string batch;
            for (int i = 0; i < kTxs; ++i)
                batch += Client::frame(checkTxReq(std::to_string(t) + ":" + std::to_string(i)));
            c.sendRaw(batch + Client::frame(flushReq()));
            for (int i = 0; i < kTxs; ++i) {
                auto r = c.read();
                if (r && r->check_tx().data() == std::to_string(t) + ":" + std::to_string(i))
                    ++good;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(good.load(), kConns * kTxs);
    EXPECT_EQ(app.checks(), std::uint64_t{kConns * kTxs});
}

/// Holds FinalizeBlock until released, to show that other connections go on meanwhile.
class BlockingApp : public testapp::CounterApp {
  public:
    Result<FinalizeBlockResponse> FinalizeBlock(const FinalizeBlockRequest& req) override {
        entered.set_value();
        release.wait_for(std::chrono::seconds(10));
        return CounterApp::FinalizeBlock(req);
    }
    std::promise<void> entered;
    std::shared_future<void> release;
};

// The consensus connection's thread is parked inside FinalizeBlock while a second connection's
// CheckTx must still be answered. This shows that one connection's call does not hold up
// another's. Releasing the block then lets the first answer arrive.
TEST(SocketServerConcurrency, ABlockedCallDoesNotHoldUpOtherConnections) {
    BlockingApp app;
    std::promise<void> release;
    app.release = release.get_future().share();
    Server server;
    ASSERT_TRUE(server.start("tcp://127.0.0.1:0", Transport::Socket, app));

    Client consensus(server.address());
    pb::Request fin;
    fin.mutable_finalize_block()->add_txs("x");
    consensus.sendRaw(Client::frame(fin) + Client::frame(flushReq()));
    ASSERT_EQ(app.entered.get_future().wait_for(std::chrono::seconds(10)),
              std::future_status::ready);

    Client mempool(server.address());
    mempool.sendRaw(Client::frame(checkTxReq("beside")) + Client::frame(flushReq()));
    auto r = mempool.read();
    ASSERT_TRUE(r && r->has_check_tx());
    EXPECT_EQ(r->check_tx().data(), "beside");

    release.set_value();
    auto f = consensus.read();
    ASSERT_TRUE(f && f->has_finalize_block());
    EXPECT_EQ(f->finalize_block().tx_results_size(), 1);
}

// With a limit of 2, a third connection is closed at once. After a.reset() the slot frees only
// once that connection's thread has marked itself done and the next accept reaps it, so new
// connections are retried up to 50 times, 20 ms apart.
TEST(SocketServerLimits, ConnectionsBeyondTheLimitAreClosed) {
    testapp::CounterApp app;
    Server server;
    ServerOptions opts;
    opts.maxConnections = 2;
    ASSERT_TRUE(server.start("tcp://127.0.0.1:0", Transport::Socket, app, opts));
    auto a = std::make_unique<Client>(server.address());
    Client b(server.address());
    for (Client* c : {a.get(), &b}) {
        c->sendRaw(Client::frame(echoReq("in")) + Client::frame(flushReq()));
        ASSERT_TRUE(c->read().has_value());
        ASSERT_TRUE(c->read().has_value());
    }
    Client c(server.address());
    EXPECT_TRUE(c.closedByServer());
    // Once a connection ends its place is free again.
    a.reset();
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        Client d(server.address());
        d.sendRaw(Client::frame(echoReq("again")) + Client::frame(flushReq()));
        served = d.read().has_value();
        if (!served)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(served);
}

// The idle connection is blocked in recv, so stop must shut it down rather than wait; the 2-second
// bound checks that it does.
TEST_F(SocketServerTest, StopClosesOpenConnections) {
    Client idle(server.address());
    EXPECT_EQ(roundTrip(idle, echoReq("x")).echo().message(), "x");
    const auto t0 = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_FALSE(server.running());
    EXPECT_TRUE(server.address().empty());
}

// The socket path includes the process id, so runs in parallel do not collide.
TEST(SocketServerUnix, ServesAUnixSocketAndReplacesAStaleOne) {
    const auto path =
        std::filesystem::temp_directory_path() / ("orvex-abci-" + std::to_string(::getpid()));
    const std::string address = "unix://" + path.string();
    {
        // A socket file left behind by a process that died without cleaning up.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // sa is zero-initialised, so copying the path's characters leaves a terminating NUL after
        // them.
        std::memcpy(sa.sun_path, path.c_str(), path.string().size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ::close(fd);
        ASSERT_TRUE(std::filesystem::exists(path));
    }
    testapp::CounterApp app;
    for (int round = 0; round < 2; ++round) {
        Server server;
        ASSERT_TRUE(server.start(address, Transport::Socket, app));
        // A Unix address comes back exactly as given, since there is no port to fill in.
        EXPECT_EQ(server.address(), address);
        Client c(address);
        ASSERT_TRUE(c.connected());
        c.sendRaw(Client::frame(echoReq("u")) + Client::frame(flushReq()));
        auto r = c.read();
        ASSERT_TRUE(r && r->has_echo());
        // Round 0 relies on the destructor at the end of the scope, round 1 on an explicit stop;
        // each must remove the socket file, so round 1 can bind again and the final check finds
        // nothing left.
        if (round == 1) {
            server.stop();
            EXPECT_FALSE(std::filesystem::exists(path));
        }
    }
    // A second server on the same TCP port fails with a message.
    Server a, b;
    ASSERT_TRUE(a.start("tcp://127.0.0.1:0", Transport::Socket, app));
    // Binding the port of a server that is still listening fails even with SO_REUSEADDR, and the
    // error text must name bind.
    const auto second = b.start(a.address(), Transport::Socket, app);
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().message.find("bind"), std::string::npos);
}

}  // namespace
}  // namespace orvex::abci
