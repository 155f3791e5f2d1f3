/*
 * Adapts OrvexApp to the ABCI Application interface. Every override here passes its request
 * straight to the OrvexApp method of the same name and returns that method's Result unchanged. The
 * adapter adds no state, checks or locking of its own, so whatever the server calls concurrently
 * reaches OrvexApp concurrently.
 */
#pragma once

// The ABCI application CometBFT drives, served by OrvexApp.

#include "orvex/abci/application.hpp"
#include "orvex/app/app.hpp"

namespace orvex::abci {

class OrvexAdapter final : public Application {
  public:
    explicit OrvexAdapter(app::OrvexApp& a) : app_(a) {}

    Result<InfoResponse> Info(const InfoRequest& req) override { return app_.Info(req); }
    Result<InitChainResponse> InitChain(const InitChainRequest& req) override {
        return app_.InitChain(req);
    }
    Result<CheckTxResponse> CheckTx(const CheckTxRequest& req) override {
        return app_.CheckTx(req);
    }
    Result<PrepareProposalResponse> PrepareProposal(const PrepareProposalRequest& req) override {
        return app_.PrepareProposal(req);
    }
    Result<ProcessProposalResponse> ProcessProposal(const ProcessProposalRequest& req) override {
        return app_.ProcessProposal(req);
    }
    Result<ExtendVoteResponse> ExtendVote(const ExtendVoteRequest& req) override {
        return app_.ExtendVote(req);
    }
    Result<VerifyVoteExtensionResponse> VerifyVoteExtension(
        const VerifyVoteExtensionRequest& req) override {
        return app_.VerifyVoteExtension(req);
    }
    Result<FinalizeBlockResponse> FinalizeBlock(const FinalizeBlockRequest& req) override {
        return app_.FinalizeBlock(req);
    }
    Result<CommitResponse> Commit(const CommitRequest& req) override { return app_.Commit(req); }

  private:
    // Held by reference, not owned: the OrvexApp given to the constructor must outlive this
    // adapter and any server serving it.
    app::OrvexApp& app_;
};

}  // namespace orvex::abci
