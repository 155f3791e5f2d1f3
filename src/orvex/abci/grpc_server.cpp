// CometBFT's gRPC transport: the tendermint.abci.ABCI service on gRPC's synchronous server.
// CometBFT waits for each call's answer before sending the next on the same client, so the
// per-connection order holds without extra sequencing here.

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <climits>

#include "orvex/abci/transport.hpp"
#include "orvex/abci/wire.hpp"
#include "tendermint/abci/types.grpc.pb.h"

namespace orvex::abci {

namespace {

namespace pb = wire::pb;

// Converts an application Status to a gRPC status: success becomes OK, and any failure becomes
// UNKNOWN with the error's message. The client sees the text but no finer status code.
grpc::Status toStatus(const Status& st) {
    if (st)
        return grpc::Status::OK;
    return grpc::Status(grpc::StatusCode::UNKNOWN, st.error().message);
}

// Implements the generated tendermint.abci.ABCI service. Echo and Flush answer on their own. Every
// other method passes its request and response to wire::invoke with a lambda that calls the
// same-named Application method, then maps the resulting Status through toStatus. It holds only a
// reference, so the application must outlive the service.
class AbciService final : public pb::ABCI::Service {
  public:
    explicit AbciService(Application& app) : app_(app) {}

    grpc::Status Echo(grpc::ServerContext*,
                      const pb::RequestEcho* req,
                      pb::ResponseEcho* resp) override {
        // Echo never reaches the application; the message is copied back unchanged.
        resp->set_message(req->message());
        return grpc::Status::OK;
    }
    grpc::Status Flush(grpc::ServerContext*, const pb::RequestFlush*, pb::ResponseFlush*) override {
        // Over gRPC each call is answered as soon as it returns, so Flush has nothing to do and
        // returns an empty response.
        return grpc::Status::OK;
    }
    grpc::Status Info(grpc::ServerContext*,
                      const pb::RequestInfo* req,
                      pb::ResponseInfo* resp) override {
        // All the application-backed methods below follow this same shape; only the request type
        // and the Application method differ.
        return toStatus(wire::invoke(*req, resp, [&](const auto& r) { return app_.Info(r); }));
    }
    grpc::Status CheckTx(grpc::ServerContext*,
                         const pb::RequestCheckTx* req,
                         pb::ResponseCheckTx* resp) override {
        return toStatus(wire::invoke(*req, resp, [&](const auto& r) { return app_.CheckTx(r); }));
    }
    grpc::Status Query(grpc::ServerContext*,
                       const pb::RequestQuery* req,
                       pb::ResponseQuery* resp) override {
        return toStatus(wire::invoke(*req, resp, [&](const auto& r) { return app_.Query(r); }));
    }
    grpc::Status Commit(grpc::ServerContext*,
                        const pb::RequestCommit* req,
                        pb::ResponseCommit* resp) override {
        return toStatus(wire::invoke(*req, resp, [&](const auto& r) { return app_.Commit(r); }));
    }
    grpc::Status InitChain(grpc::ServerContext*,
                           const pb::RequestInitChain* req,
                           pb::ResponseInitChain* resp) override {
        return toStatus(
            wire::invoke(*req, resp, [&](const auto& r) { return app_.InitChain(r); }));
    }
    grpc::Status ListSnapshots(grpc::ServerContext*,
                               const pb::RequestListSnapshots* req,
                               pb::ResponseListSnapshots* resp) override {
        return toStatus(
            wire::invoke(*req, resp, [&](const auto& r) { return app_.ListSnapshots(r); }));
    }
    grpc::Status OfferSnapshot(grpc::ServerContext*,
                               const pb::RequestOfferSnapshot* req,
                               pb::ResponseOfferSnapshot* resp) override {
        return toStatus(
            wire::invoke(*req, resp, [&](const auto& r) { return app_.OfferSnapshot(r); }));
    }
    grpc::Status LoadSnapshotChunk(grpc::ServerContext*,
                                   const pb::RequestLoadSnapshotChunk* req,
                                   pb::ResponseLoadSnapshotChunk* resp) override {
        return toStatus(
            wire::invoke(*req, resp, [&](const auto& r) { return app_.LoadSnapshotChunk(r); }));
    }
    grpc::Status ApplySnapshotChunk(grpc::ServerContext*,
                                    const pb::RequestApplySnapshotChunk* req,
                                    pb::ResponseApplySnapshotChunk* resp) override {
        return toStatus(
            wire::invoke(*req, resp, [&](const auto& r) { return app_.ApplySnapshotChunk(r); }));
    }
    grpc::Status PrepareProposal(grpc::ServerContext*,
                                 const pb::RequestPrepareProposal* req,
                                 pb::ResponsePrepareProposal* resp) override {
        return toStatus(
            wire::invoke(*req, resp, [&](const auto& r) { return app_.PrepareProposal(r); }));
    }
    grpc::Status ProcessProposal(grpc::ServerContext*,
                                 const pb::RequestProcessProposal* req,
                                 pb::ResponseProcessProposal* resp) override {
        return toStatus(
            wire::invoke(*req, resp, [&](const auto& r) { return app_.ProcessProposal(r); }));
    }
    grpc::Status ExtendVote(grpc::ServerContext*,
                            const pb::RequestExtendVote* req,
                            pb::ResponseExtendVote* resp) override {
        return toStatus(
            wire::invoke(*req, resp, [&](const auto& r) { return app_.ExtendVote(r); }));
    }
    grpc::Status VerifyVoteExtension(grpc::ServerContext*,
                                     const pb::RequestVerifyVoteExtension* req,
                                     pb::ResponseVerifyVoteExtension* resp) override {
        return toStatus(
            wire::invoke(*req, resp, [&](const auto& r) { return app_.VerifyVoteExtension(r); }));
    }
    grpc::Status FinalizeBlock(grpc::ServerContext*,
                               const pb::RequestFinalizeBlock* req,
                               pb::ResponseFinalizeBlock* resp) override {
        return toStatus(
            wire::invoke(*req, resp, [&](const auto& r) { return app_.FinalizeBlock(r); }));
    }

  private:
    Application& app_;
};

// Owns the service and the running grpc::Server behind the Server::Impl interface. RegisterService
// does not take ownership, so the service has to outlive the grpc::Server.
class GrpcServer final : public Server::Impl {
  public:
    GrpcServer(std::unique_ptr<AbciService> service,
               std::unique_ptr<grpc::Server> server,
               ListenAddress bound)
        : service_(std::move(service)), server_(std::move(server)), bound_(std::move(bound)) {}

    // Stopping in the destructor means dropping the Impl also shuts down the listener and waits
    // for it.
    ~GrpcServer() override { stop(); }

    void stop() override {
        // A second stop, including the one from the destructor after an explicit stop, returns
        // here because server_ was already reset.
        if (!server_)
            return;
        // Lets calls in progress finish for a moment, then cancels what is left.
        server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
        // Blocks until the shutdown has completed, so no handler still uses the service or
        // application once stop returns.
        server_->Wait();
        server_.reset();
    }

    // Reports bound_, which holds the port actually chosen when port 0 was requested.
    std::string address() const override { return formatAddress(bound_); }

  private:
    // Declared before server_, so members are destroyed in the order server_ then service_,
    // keeping the service alive while the server is torn down.
    std::unique_ptr<AbciService> service_;
    std::unique_ptr<grpc::Server> server_;
    ListenAddress bound_;
};

}  // namespace

// Builds a gRPC listening target from addr, registers the service, and starts the server. It
// returns an Impl whose address names where it really listens, or an error if nothing could be
// bound.
Result<std::unique_ptr<Server::Impl>> startGrpcServer(const ListenAddress& addr,
                                                      Application& app,
                                                      const ServerOptions& options) {
    std::string target;
    if (addr.isUnix)
        target = "unix:" + addr.host;
    else if (addr.host.find(':') != std::string::npos)
        target = "[" + addr.host + "]:" + std::to_string(addr.port);
    else
        target = (addr.host.empty() ? std::string("0.0.0.0") : addr.host) + ":" +
                 std::to_string(addr.port);

    auto service = std::make_unique<AbciService>(app);
    grpc::ServerBuilder builder;
    int port = 0;
    // For TCP, gRPC writes the port it bound into `port` after BuildAndStart, or leaves 0 if
    // binding failed. Unix sockets have no port, so nullptr is passed instead.
    builder.AddListeningPort(target, grpc::InsecureServerCredentials(), addr.isUnix ? nullptr : &port);
    builder.RegisterService(service.get());
    // gRPC shares ports by default; a second server on a taken port must fail instead of
    // silently splitting CometBFT's connections with the first.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // gRPC takes message limits as int, so the size_t option is clamped before the cast. A 4 GiB
    // limit, for example, becomes INT_MAX - 16 instead of wrapping to a negative value.
    const auto maxMessage =
        static_cast<int>(std::min<std::size_t>(options.maxMessageBytes, INT_MAX - 16));
    builder.SetMaxReceiveMessageSize(maxMessage);
    builder.SetMaxSendMessageSize(maxMessage);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    // A null server or a TCP port still at 0 means the listen failed. With port reuse disabled
    // above, a port held by another server is one such case.
    if (!server || (!addr.isUnix && port == 0))
        return fail("abci grpc server: cannot listen on " + formatAddress(addr));
    ListenAddress bound = addr;
    if (!addr.isUnix) {
        bound.port = static_cast<std::uint16_t>(port);
        if (bound.host.empty())
            bound.host = "0.0.0.0";
    }
    // Converts to the base-class pointer that the Result type holds.
    return std::unique_ptr<Server::Impl>(
        std::make_unique<GrpcServer>(std::move(service), std::move(server), std::move(bound)));
}

}  // namespace orvex::abci
