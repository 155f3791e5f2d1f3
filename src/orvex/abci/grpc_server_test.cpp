/*
 * Exercises the gRPC transport end to end through the generated client stub against CounterApp.
 * The fixture starts a Server on TCP port 0, reads back the address it actually bound, and opens a
 * channel to it. The tests cover one pass through the block calls, application failures arriving
 * as error statuses, exclusive use of the port, stopping, and serving over a Unix socket.
 */
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "orvex/abci/server.hpp"
#include "support/abci_counter_app.hpp"
#include "tendermint/abci/types.grpc.pb.h"

namespace orvex::abci {
namespace {

namespace pb = ::tendermint::abci;

class GrpcServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.start("tcp://127.0.0.1:0", Transport::Grpc, app));
        const std::string addr = server.address();
        ASSERT_TRUE(addr.starts_with("tcp://127.0.0.1:"));
        channel = grpc::CreateChannel(addr.substr(6), grpc::InsecureChannelCredentials());
        stub = pb::ABCI::NewStub(channel);
    }
    // A ClientContext serves only one call, so each call gets a new one. The ten-second deadline
    // makes a hung server fail the test instead of blocking it.
    static std::unique_ptr<grpc::ClientContext> ctx() {
        auto c = std::make_unique<grpc::ClientContext>();
        c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        return c;
    }

    // Declared before server, so it is destroyed after the server that holds a reference to it.
    testapp::CounterApp app;
    Server server;
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<pb::ABCI::Stub> stub;
};

TEST_F(GrpcServerTest, ServesTheBlockLoop) {
    pb::RequestEcho echo;
    echo.set_message("hi");
    pb::ResponseEcho echoResp;
    ASSERT_TRUE(stub->Echo(ctx().get(), echo, &echoResp).ok());
    EXPECT_EQ(echoResp.message(), "hi");
    pb::ResponseFlush flushResp;
    EXPECT_TRUE(stub->Flush(ctx().get(), pb::RequestFlush{}, &flushResp).ok());

    pb::ResponseInitChain init;
    ASSERT_TRUE(stub->InitChain(ctx().get(), pb::RequestInitChain{}, &init).ok());
    EXPECT_TRUE(init.has_consensus_params());

    pb::RequestCheckTx check;
    check.set_tx("reject");
    pb::ResponseCheckTx checkResp;
    ASSERT_TRUE(stub->CheckTx(ctx().get(), check, &checkResp).ok());
    EXPECT_EQ(checkResp.code(), 1u);

    pb::RequestFinalizeBlock fin;
    fin.set_height(1);
    fin.add_txs("a");
    pb::ResponseFinalizeBlock finResp;
    ASSERT_TRUE(stub->FinalizeBlock(ctx().get(), fin, &finResp).ok());
    EXPECT_EQ(finResp.tx_results_size(), 1);
    // The expected app hash is eight bytes: seven zeros followed by 0x01.
    EXPECT_EQ(finResp.app_hash(), std::string("\0\0\0\0\0\0\0\x01", 8));
    pb::ResponseCommit commitResp;
    ASSERT_TRUE(stub->Commit(ctx().get(), pb::RequestCommit{}, &commitResp).ok());
    pb::ResponseInfo info;
    ASSERT_TRUE(stub->Info(ctx().get(), pb::RequestInfo{}, &info).ok());
    EXPECT_EQ(info.last_block_height(), 1);

    pb::ResponseOfferSnapshot offer;
    ASSERT_TRUE(stub->OfferSnapshot(ctx().get(), pb::RequestOfferSnapshot{}, &offer).ok());
    // An empty snapshot offer is expected to come back with the UNKNOWN result, not an error
    // status.
    EXPECT_EQ(offer.result(), pb::ResponseOfferSnapshot::UNKNOWN);
}

TEST_F(GrpcServerTest, ApplicationFailureIsAnErrorStatus) {
    // Both transactions must arrive as a non-OK status with a non-empty message, and neither may
    // break the connection.
    for (const char* tx : {"fail", "throw"}) {
        pb::RequestCheckTx check;
        check.set_tx(tx);
        pb::ResponseCheckTx resp;
        const grpc::Status st = stub->CheckTx(ctx().get(), check, &resp);
        EXPECT_FALSE(st.ok()) << tx;
        EXPECT_FALSE(st.error_message().empty());
    }
    // The server keeps serving.
    pb::ResponseEcho echoResp;
    EXPECT_TRUE(stub->Echo(ctx().get(), pb::RequestEcho{}, &echoResp).ok());
    // Its port is taken: a second server there fails to start.
    Server second;
    // Fails because the server turns off gRPC's port sharing, so a second server cannot bind the
    // same TCP port.
    EXPECT_FALSE(second.start(server.address(), Transport::Grpc, app).has_value());
    server.stop();
    EXPECT_FALSE(server.running());
}

TEST(GrpcServerUnix, ServesAUnixSocket) {
    // The process id keeps concurrent test runs from colliding on the same socket path.
    const std::string path = "/tmp/orvex-abci-grpc-" + std::to_string(::getpid()) + ".sock";
    testapp::CounterApp app;
    Server server;
    ASSERT_TRUE(server.start("unix://" + path, Transport::Grpc, app));
    // For Unix sockets the bound address is the requested one unchanged, so it formats back to the
    // same text.
    EXPECT_EQ(server.address(), "unix://" + path);
    auto stub = pb::ABCI::NewStub(
        grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    pb::RequestEcho echo;
    echo.set_message("u");
    pb::ResponseEcho resp;
    ASSERT_TRUE(stub->Echo(&ctx, echo, &resp).ok());
    EXPECT_EQ(resp.message(), "u");
}

}  // namespace
}  // namespace orvex::abci
