#pragma once

// Internal to the abci folder: translation between the generated protobuf messages and the
// plain records of application.hpp, and the dispatch of one request. Only this folder's .cpp
// files include it, so the protobuf headers stay out of every other translation unit.

#include <string>

#include "orvex/abci_types/application.hpp"
#include "tendermint/abci/types.pb.h"

namespace orvex::abci::wire {

namespace pb = ::tendermint::abci;

InfoRequest fromWire(const pb::RequestInfo& m);
InitChainRequest fromWire(const pb::RequestInitChain& m);
CheckTxRequest fromWire(const pb::RequestCheckTx& m);
PrepareProposalRequest fromWire(const pb::RequestPrepareProposal& m);
ProcessProposalRequest fromWire(const pb::RequestProcessProposal& m);
ExtendVoteRequest fromWire(const pb::RequestExtendVote& m);
VerifyVoteExtensionRequest fromWire(const pb::RequestVerifyVoteExtension& m);
FinalizeBlockRequest fromWire(const pb::RequestFinalizeBlock& m);
CommitRequest fromWire(const pb::RequestCommit& m);
QueryRequest fromWire(const pb::RequestQuery& m);
ListSnapshotsRequest fromWire(const pb::RequestListSnapshots& m);
OfferSnapshotRequest fromWire(const pb::RequestOfferSnapshot& m);
LoadSnapshotChunkRequest fromWire(const pb::RequestLoadSnapshotChunk& m);
ApplySnapshotChunkRequest fromWire(const pb::RequestApplySnapshotChunk& m);

void toWire(const InfoResponse& r, pb::ResponseInfo* m);
void toWire(const InitChainResponse& r, pb::ResponseInitChain* m);
void toWire(const CheckTxResponse& r, pb::ResponseCheckTx* m);
void toWire(const PrepareProposalResponse& r, pb::ResponsePrepareProposal* m);
void toWire(const ProcessProposalResponse& r, pb::ResponseProcessProposal* m);
void toWire(const ExtendVoteResponse& r, pb::ResponseExtendVote* m);
void toWire(const VerifyVoteExtensionResponse& r, pb::ResponseVerifyVoteExtension* m);
void toWire(const FinalizeBlockResponse& r, pb::ResponseFinalizeBlock* m);
void toWire(const CommitResponse& r, pb::ResponseCommit* m);
void toWire(const QueryResponse& r, pb::ResponseQuery* m);
void toWire(const ListSnapshotsResponse& r, pb::ResponseListSnapshots* m);
void toWire(const OfferSnapshotResponse& r, pb::ResponseOfferSnapshot* m);
void toWire(const LoadSnapshotChunkResponse& r, pb::ResponseLoadSnapshotChunk* m);
void toWire(const ApplySnapshotChunkResponse& r, pb::ResponseApplySnapshotChunk* m);

/// Calls `method` on the translated request and translates its answer into `out`. A failure
/// (an Error or an exception from the application) comes back as its message; `out` is then
/// left unspecified.
template <typename PbReq, typename PbResp, typename Method>
Status invoke(const PbReq& in, PbResp* out, Method&& method) {
    try {
        auto res = method(fromWire(in));
        if (!res)
            return fail(res.error());
        toWire(*res, out);
        return ok();
    } catch (const std::exception& e) {
        return fail(std::string("application threw: ") + e.what());
    } catch (...) {
        return fail("application threw a non-standard exception");
    }
}

/// Answers one socket request: Echo and Flush directly, everything else through `app`. A
/// failure or a request of no known kind is answered with a ResponseException.
void handle(Application& app, const pb::Request& req, pb::Response& resp);

}  // namespace orvex::abci::wire
