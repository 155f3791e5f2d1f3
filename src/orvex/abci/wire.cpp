/*
 * Translates between the generated protobuf ABCI messages and the plain records that Application
 * works with, and answers one socket request. Helpers in the anonymous namespace convert the
 * shared pieces: bytes, times, commits, validator updates, consensus parameters, events and
 * snapshots. The public fromWire overloads build request records from them, and the toWire
 * overloads fill response messages. handle picks a branch by the request's oneof case and runs
 * invoke with a lambda that calls the matching Application method. invoke converts in both
 * directions and turns any failure into a ResponseException.
 */
#include "orvex/abci/wire.hpp"

#include <exception>

namespace orvex::abci::wire {

namespace {

namespace gp = ::google::protobuf;
namespace tp = ::tendermint::types;
namespace cp = ::tendermint::crypto;

// Copies the characters of a protobuf bytes field into a new Bytes, one element per character; an
// empty string gives an empty Bytes.
Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// assign replaces the whole field, so anything the field held before is dropped. An empty b leaves
// the field empty, which the wire treats the same as an unset field.
void setBytes(std::string* dst, const Bytes& b) {
    dst->assign(reinterpret_cast<const char*>(b.data()), b.size());
}

// Keeps the wire order, which PrepareProposalRequest documents as mempool order. The reserve uses
// the repeated field's int size, which is never negative.
std::vector<Bytes> txsOf(const gp::RepeatedPtrField<std::string>& txs) {
    std::vector<Bytes> out;
    out.reserve(static_cast<std::size_t>(txs.size()));
    for (const auto& tx : txs)
        out.push_back(bytesOf(tx));
    return out;
}

// Copies seconds and nanos as they are, with no normalisation. An absent time submessage reads as
// the protobuf default instance, so the result is {0, 0}.
Timestamp timeOf(const gp::Timestamp& t) {
    return Timestamp{t.seconds(), t.nanos()};
}

// Any value outside the three known flags, including the protobuf enum's unknown value, maps to
// BlockIdFlag::Unknown rather than failing the request.
BlockIdFlag flagOf(tp::BlockIDFlag f) {
    switch (f) {
        case tp::BLOCK_ID_FLAG_ABSENT:
            return BlockIdFlag::Absent;
        case tp::BLOCK_ID_FLAG_COMMIT:
            return BlockIdFlag::Commit;
        case tp::BLOCK_ID_FLAG_NIL:
            return BlockIdFlag::Nil;
        default:
            return BlockIdFlag::Unknown;
    }
}

// Keeps each vote's validator address, power and flag in wire order. An absent commit reads as the
// default instance and gives round 0 with no votes.
CommitInfo commitOf(const pb::CommitInfo& c) {
    CommitInfo out;
    out.round = c.round();
    out.votes.reserve(static_cast<std::size_t>(c.votes_size()));
    for (const auto& v : c.votes())
        out.votes.push_back(VoteInfo{bytesOf(v.validator().address()), v.validator().power(),
                                     flagOf(v.block_id_flag())});
    return out;
}

// Same as commitOf, but each vote also carries the validator's vote extension and its signature as
// raw bytes.
ExtendedCommitInfo extendedCommitOf(const pb::ExtendedCommitInfo& c) {
    ExtendedCommitInfo out;
    out.round = c.round();
    out.votes.reserve(static_cast<std::size_t>(c.votes_size()));
    for (const auto& v : c.votes())
        out.votes.push_back(ExtendedVoteInfo{bytesOf(v.validator().address()),
                                             v.validator().power(), bytesOf(v.vote_extension()),
                                             bytesOf(v.extension_signature()),
                                             flagOf(v.block_id_flag())});
    return out;
}

// Any oneof case other than secp256k1 or mldsa65 falls to the default branch and is read as
// Ed25519. That includes an unset key, for which the ed25519 accessor returns an empty string, so
// pubKey comes back empty.
ValidatorUpdate validatorOf(const pb::ValidatorUpdate& v) {
    ValidatorUpdate out;
    out.power = v.power();
    const auto& k = v.pub_key();
    switch (k.sum_case()) {
        case cp::PublicKey::kSecp256K1:
            out.keyType = PubKeyType::Secp256k1;
            out.pubKey = bytesOf(k.secp256k1());
            break;
        case cp::PublicKey::kMldsa65:
            out.keyType = PubKeyType::MlDsa65;
            out.pubKey = bytesOf(k.mldsa65());
            break;
        default:
            out.keyType = PubKeyType::Ed25519;
            out.pubKey = bytesOf(k.ed25519());
            break;
    }
    return out;
}

// Setting a oneof member through its mutable_ accessor also selects that case. The switch covers
// all three PubKeyType values, so every update gets a key case.
void toWire(const ValidatorUpdate& v, pb::ValidatorUpdate* m) {
    m->set_power(v.power);
    auto* k = m->mutable_pub_key();
    switch (v.keyType) {
        case PubKeyType::Ed25519:
            setBytes(k->mutable_ed25519(), v.pubKey);
            break;
        case PubKeyType::Secp256k1:
            setBytes(k->mutable_secp256k1(), v.pubKey);
            break;
        case PubKeyType::MlDsa65:
            setBytes(k->mutable_mldsa65(), v.pubKey);
            break;
    }
}

// Each optional member is filled only when its submessage is present. An absent block submessage
// therefore stays std::nullopt instead of becoming BlockParams{0, 0}.
ConsensusParams paramsOf(const tp::ConsensusParams& p) {
    ConsensusParams out;
    if (p.has_block())
        out.block = BlockParams{p.block().max_bytes(), p.block().max_gas()};
    if (p.has_evidence()) {
        const auto& e = p.evidence();
        out.evidence = EvidenceParams{
            e.max_age_num_blocks(),
            Duration{e.max_age_duration().seconds(), e.max_age_duration().nanos()}, e.max_bytes()};
    }
    if (p.has_validator())
        out.validator = ValidatorParams{{p.validator().pub_key_types().begin(),
                                         p.validator().pub_key_types().end()}};
    if (p.has_version())
        out.version = VersionParams{p.version().app()};
    if (p.has_abci())
        out.abci = AbciParams{p.abci().vote_extensions_enable_height()};
    return out;
}

// Inverse of paramsOf: only members that hold a value create their submessage. An absent member
// therefore stays unset on the wire, which application.hpp documents as "leave unchanged".
void toWire(const ConsensusParams& p, tp::ConsensusParams* m) {
    if (p.block) {
        m->mutable_block()->set_max_bytes(p.block->maxBytes);
        m->mutable_block()->set_max_gas(p.block->maxGas);
    }
    if (p.evidence) {
        auto* e = m->mutable_evidence();
        e->set_max_age_num_blocks(p.evidence->maxAgeNumBlocks);
        e->mutable_max_age_duration()->set_seconds(p.evidence->maxAgeDuration.seconds);
        e->mutable_max_age_duration()->set_nanos(p.evidence->maxAgeDuration.nanos);
        e->set_max_bytes(p.evidence->maxBytes);
    }
    if (p.validator) {
        // mutable_validator creates the submessage even when pubKeyTypes is empty, so a present
        // but empty list still differs from an absent one on the wire.
        auto* v = m->mutable_validator();
        for (const auto& t : p.validator->pubKeyTypes)
            v->add_pub_key_types(t);
    }
    if (p.version)
        m->mutable_version()->set_app(p.version->app);
    if (p.abci)
        m->mutable_abci()->set_vote_extensions_enable_height(p.abci->voteExtensionsEnableHeight);
}

// Appends the attributes in order. It relies on m being freshly added, because add_attributes
// never clears earlier entries.
void toWire(const Event& e, pb::Event* m) {
    m->set_type(e.type);
    for (const auto& a : e.attributes) {
        auto* am = m->add_attributes();
        am->set_key(a.key);
        am->set_value(a.value);
        am->set_index(a.index);
    }
}

// A template so that the same loop fills both the events field of ResponseCheckTx and that of each
// ExecTxResult. Reserve takes an int, hence the cast.
template <typename Results>
void eventsToWire(const std::vector<Event>& events, Results* out) {
    out->Reserve(static_cast<int>(events.size()));
    for (const auto& e : events)
        toWire(e, out->Add());
}

// Builds the record in the aggregate order of Snapshot: height, format, chunks, hash, metadata.
Snapshot snapshotOf(const pb::Snapshot& s) {
    return Snapshot{s.height(), s.format(), s.chunks(), bytesOf(s.hash()), bytesOf(s.metadata())};
}

}  // namespace

// ------------------------------------------------------------------------------ requests

InfoRequest fromWire(const pb::RequestInfo& m) {
    // Aggregate initialisation follows the declaration order of InfoRequest, so reordering that
    // struct's members would silently swap these values.
    return InfoRequest{m.version(), m.block_version(), m.p2p_version(), m.abci_version()};
}

// consensusParams stays std::nullopt unless the submessage is present. This lets the application
// tell "no parameters sent" from "parameters with all zeros".
InitChainRequest fromWire(const pb::RequestInitChain& m) {
    InitChainRequest r;
    r.time = timeOf(m.time());
    r.chainId = m.chain_id();
    if (m.has_consensus_params())
        r.consensusParams = paramsOf(m.consensus_params());
    r.validators.reserve(static_cast<std::size_t>(m.validators_size()));
    for (const auto& v : m.validators())
        r.validators.push_back(validatorOf(v));
    r.appStateBytes = bytesOf(m.app_state_bytes());
    r.initialHeight = m.initial_height();
    return r;
}

CheckTxRequest fromWire(const pb::RequestCheckTx& m) {
    // Only RECHECK maps to Recheck; every other type value, including unknown ones, reads as New.
    return CheckTxRequest{bytesOf(m.tx()),
                          m.type() == pb::RECHECK ? CheckTxType::Recheck : CheckTxType::New};
}

// An absent local_last_commit gives round 0 and no votes, because extendedCommitOf reads the
// default instance.
PrepareProposalRequest fromWire(const pb::RequestPrepareProposal& m) {
    PrepareProposalRequest r;
    r.maxTxBytes = m.max_tx_bytes();
    r.txs = txsOf(m.txs());
    r.localLastCommit = extendedCommitOf(m.local_last_commit());
    r.height = m.height();
    r.time = timeOf(m.time());
    r.nextValidatorsHash = bytesOf(m.next_validators_hash());
    r.proposerAddress = bytesOf(m.proposer_address());
    return r;
}

// Field-for-field copy. The transactions keep wire order, so a position in txs matches a position
// in the proposal.
ProcessProposalRequest fromWire(const pb::RequestProcessProposal& m) {
    ProcessProposalRequest r;
    r.txs = txsOf(m.txs());
    r.proposedLastCommit = commitOf(m.proposed_last_commit());
    r.hash = bytesOf(m.hash());
    r.height = m.height();
    r.time = timeOf(m.time());
    r.nextValidatorsHash = bytesOf(m.next_validators_hash());
    r.proposerAddress = bytesOf(m.proposer_address());
    return r;
}

// Same fields as ProcessProposal, assigned one by one, so the member order of ExtendVoteRequest
// does not matter here.
ExtendVoteRequest fromWire(const pb::RequestExtendVote& m) {
    ExtendVoteRequest r;
    r.hash = bytesOf(m.hash());
    r.height = m.height();
    r.time = timeOf(m.time());
    r.txs = txsOf(m.txs());
    r.proposedLastCommit = commitOf(m.proposed_last_commit());
    r.nextValidatorsHash = bytesOf(m.next_validators_hash());
    r.proposerAddress = bytesOf(m.proposer_address());
    return r;
}

VerifyVoteExtensionRequest fromWire(const pb::RequestVerifyVoteExtension& m) {
    // Aggregate order is hash, validator address, height, vote extension, matching
    // VerifyVoteExtensionRequest's declaration.
    return VerifyVoteExtensionRequest{bytesOf(m.hash()), bytesOf(m.validator_address()),
                                      m.height(), bytesOf(m.vote_extension())};
}

// FinalizeBlockResponse must return one txResult per entry of txs, so the order kept here is the
// order the application must answer in.
FinalizeBlockRequest fromWire(const pb::RequestFinalizeBlock& m) {
    FinalizeBlockRequest r;
    r.txs = txsOf(m.txs());
    r.decidedLastCommit = commitOf(m.decided_last_commit());
    r.hash = bytesOf(m.hash());
    r.height = m.height();
    r.time = timeOf(m.time());
    r.nextValidatorsHash = bytesOf(m.next_validators_hash());
    r.proposerAddress = bytesOf(m.proposer_address());
    return r;
}

// RequestCommit carries nothing the record needs, so the message is ignored.
CommitRequest fromWire(const pb::RequestCommit&) {
    return CommitRequest{};
}

QueryRequest fromWire(const pb::RequestQuery& m) {
    return QueryRequest{bytesOf(m.data()), m.path(), m.height(), m.prove()};
}

ListSnapshotsRequest fromWire(const pb::RequestListSnapshots&) {
    return ListSnapshotsRequest{};
}

// snapshot stays std::nullopt when the message has no snapshot submessage, rather than becoming an
// all-zero Snapshot.
OfferSnapshotRequest fromWire(const pb::RequestOfferSnapshot& m) {
    OfferSnapshotRequest r;
    if (m.has_snapshot())
        r.snapshot = snapshotOf(m.snapshot());
    r.appHash = bytesOf(m.app_hash());
    return r;
}

LoadSnapshotChunkRequest fromWire(const pb::RequestLoadSnapshotChunk& m) {
    // Aggregate order is height, format, chunk, matching LoadSnapshotChunkRequest.
    return LoadSnapshotChunkRequest{m.height(), m.format(), m.chunk()};
}

ApplySnapshotChunkRequest fromWire(const pb::RequestApplySnapshotChunk& m) {
    // The chunk is copied as bytes, while sender stays a string, as it is declared in
    // ApplySnapshotChunkRequest.
    return ApplySnapshotChunkRequest{m.index(), bytesOf(m.chunk()), m.sender()};
}

// ------------------------------------------------------------------------------ answers

void toWire(const InfoResponse& r, pb::ResponseInfo* m) {
    // Copies the response's fields onto the message. lastBlockAppHash may be empty before the
    // first block, and setBytes then leaves the field empty.
    m->set_data(r.data);
    m->set_version(r.version);
    m->set_app_version(r.appVersion);
    m->set_last_block_height(r.lastBlockHeight);
    setBytes(m->mutable_last_block_app_hash(), r.lastBlockAppHash);
}

void toWire(const InitChainResponse& r, pb::ResponseInitChain* m) {
    // Written only when present; both present-but-empty and absent parameters mean "no change" to
    // CometBFT.
    if (r.consensusParams)
        toWire(*r.consensusParams, m->mutable_consensus_params());
    // An empty validators vector adds no entries, which keeps the genesis validators.
    for (const auto& v : r.validators)
        toWire(v, m->add_validators());
    setBytes(m->mutable_app_hash(), r.appHash);
}

void toWire(const CheckTxResponse& r, pb::ResponseCheckTx* m) {
    m->set_code(r.code);
    setBytes(m->mutable_data(), r.data);
    m->set_log(r.log);
    m->set_info(r.info);
    m->set_gas_wanted(r.gasWanted);
    m->set_gas_used(r.gasUsed);
    // Uses the same event conversion as each FinalizeBlock transaction result.
    eventsToWire(r.events, m->mutable_events());
    m->set_codespace(r.codespace);
}

void toWire(const PrepareProposalResponse& r, pb::ResponsePrepareProposal* m) {
    // Reserving first avoids repeated growth while add_txs appends each transaction in the
    // application's chosen order.
    m->mutable_txs()->Reserve(static_cast<int>(r.txs.size()));
    for (const auto& tx : r.txs)
        setBytes(m->add_txs(), tx);
}

void toWire(const ProcessProposalResponse& r, pb::ResponseProcessProposal* m) {
    // The cast carries the numeric value, so it depends on ProposalStatus (Unknown 0, Accept 1,
    // Reject 2) lining up with the protobuf enum.
    m->set_status(static_cast<pb::ResponseProcessProposal_ProposalStatus>(r.status));
}

void toWire(const ExtendVoteResponse& r, pb::ResponseExtendVote* m) {
    // Copies the vote extension as raw bytes.
    setBytes(m->mutable_vote_extension(), r.voteExtension);
}

void toWire(const VerifyVoteExtensionResponse& r, pb::ResponseVerifyVoteExtension* m) {
    // Like ProcessProposal, the cast carries the numeric value of VerifyStatus (Unknown 0, Accept
    // 1, Reject 2).
    m->set_status(static_cast<pb::ResponseVerifyVoteExtension_VerifyStatus>(r.status));
}

void toWire(const FinalizeBlockResponse& r, pb::ResponseFinalizeBlock* m) {
    // Block-level events are written first; the per-transaction results follow in the order the
    // application returned them.
    eventsToWire(r.events, m->mutable_events());
    m->mutable_tx_results()->Reserve(static_cast<int>(r.txResults.size()));
    for (const auto& t : r.txResults) {
        auto* tm = m->add_tx_results();
        tm->set_code(t.code);
        setBytes(tm->mutable_data(), t.data);
        tm->set_log(t.log);
        tm->set_info(t.info);
        tm->set_gas_wanted(t.gasWanted);
        tm->set_gas_used(t.gasUsed);
        eventsToWire(t.events, tm->mutable_events());
        tm->set_codespace(t.codespace);
    }
    // Each validator update is appended as given; power 0 removes that validator.
    for (const auto& v : r.validatorUpdates)
        toWire(v, m->add_validator_updates());
    // The consensus_param_updates submessage is written only when the application sets it, so an
    // absent value leaves every parameter unchanged.
    if (r.consensusParamUpdates)
        toWire(*r.consensusParamUpdates, m->mutable_consensus_param_updates());
    setBytes(m->mutable_app_hash(), r.appHash);
}

void toWire(const CommitResponse& r, pb::ResponseCommit* m) {
    // A retain height of 0 keeps every block.
    m->set_retain_height(r.retainHeight);
}

// No proof field is written; QueryResponse carries no proofs.
void toWire(const QueryResponse& r, pb::ResponseQuery* m) {
    m->set_code(r.code);
    m->set_log(r.log);
    m->set_info(r.info);
    m->set_index(r.index);
    setBytes(m->mutable_key(), r.key);
    setBytes(m->mutable_value(), r.value);
    m->set_height(r.height);
    m->set_codespace(r.codespace);
}

void toWire(const ListSnapshotsResponse& r, pb::ResponseListSnapshots* m) {
    // Each snapshot becomes one entry, in the order of the application's list; an empty list sends
    // none.
    for (const auto& s : r.snapshots) {
        auto* sm = m->add_snapshots();
        sm->set_height(s.height);
        sm->set_format(s.format);
        sm->set_chunks(s.chunks);
        setBytes(sm->mutable_hash(), s.hash);
        setBytes(sm->mutable_metadata(), s.metadata);
    }
}

void toWire(const OfferSnapshotResponse& r, pb::ResponseOfferSnapshot* m) {
    // The cast assumes OfferSnapshotResult's values 0 to 5 match the protobuf enum's numbering.
    m->set_result(static_cast<pb::ResponseOfferSnapshot_Result>(r.result));
}

void toWire(const LoadSnapshotChunkResponse& r, pb::ResponseLoadSnapshotChunk* m) {
    setBytes(m->mutable_chunk(), r.chunk);
}

void toWire(const ApplySnapshotChunkResponse& r, pb::ResponseApplySnapshotChunk* m) {
    // The same numeric cast as OfferSnapshot applies, here for ApplySnapshotChunkResult values 0
    // to 5.
    m->set_result(static_cast<pb::ResponseApplySnapshotChunk_Result>(r.result));
    for (auto c : r.refetchChunks)
        m->add_refetch_chunks(c);
    for (const auto& s : r.rejectSenders)
        m->add_reject_senders(s);
}

// ------------------------------------------------------------------------------ dispatch

void handle(Application& app, const pb::Request& req, pb::Response& resp) {
    // Clearing first means a reused Response object never carries a previous answer's oneof or
    // fields into this one.
    resp.Clear();
    // Starts as success so that the Echo and Flush branches, which return early, never reach the
    // exception step.
    Status st = ok();
    switch (req.value_case()) {
        case pb::Request::kEcho:
            // Echo returns the request's message unchanged, without calling the application.
            resp.mutable_echo()->set_message(req.echo().message());
            return;
        case pb::Request::kFlush:
            // mutable_flush sets the oneof case to flush with an empty message, which is the whole
            // answer.
            resp.mutable_flush();
            return;
        case pb::Request::kInfo:
            // invoke converts the request, calls the lambda and converts the result into the
            // selected response member. An Error or an exception comes back in st.
            st = invoke(req.info(), resp.mutable_info(),
                        [&](const auto& r) { return app.Info(r); });
            break;
        case pb::Request::kInitChain:
            st = invoke(req.init_chain(), resp.mutable_init_chain(),
                        [&](const auto& r) { return app.InitChain(r); });
            break;
        case pb::Request::kQuery:
            st = invoke(req.query(), resp.mutable_query(),
                        [&](const auto& r) { return app.Query(r); });
            break;
        case pb::Request::kCheckTx:
            st = invoke(req.check_tx(), resp.mutable_check_tx(),
                        [&](const auto& r) { return app.CheckTx(r); });
            break;
        case pb::Request::kCommit:
            st = invoke(req.commit(), resp.mutable_commit(),
                        [&](const auto& r) { return app.Commit(r); });
            break;
        case pb::Request::kListSnapshots:
            st = invoke(req.list_snapshots(), resp.mutable_list_snapshots(),
                        [&](const auto& r) { return app.ListSnapshots(r); });
            break;
        case pb::Request::kOfferSnapshot:
            st = invoke(req.offer_snapshot(), resp.mutable_offer_snapshot(),
                        [&](const auto& r) { return app.OfferSnapshot(r); });
            break;
        case pb::Request::kLoadSnapshotChunk:
            st = invoke(req.load_snapshot_chunk(), resp.mutable_load_snapshot_chunk(),
                        [&](const auto& r) { return app.LoadSnapshotChunk(r); });
            break;
        case pb::Request::kApplySnapshotChunk:
            st = invoke(req.apply_snapshot_chunk(), resp.mutable_apply_snapshot_chunk(),
                        [&](const auto& r) { return app.ApplySnapshotChunk(r); });
            break;
        case pb::Request::kPrepareProposal:
            st = invoke(req.prepare_proposal(), resp.mutable_prepare_proposal(),
                        [&](const auto& r) { return app.PrepareProposal(r); });
            break;
        case pb::Request::kProcessProposal:
            st = invoke(req.process_proposal(), resp.mutable_process_proposal(),
                        [&](const auto& r) { return app.ProcessProposal(r); });
            break;
        case pb::Request::kExtendVote:
            st = invoke(req.extend_vote(), resp.mutable_extend_vote(),
                        [&](const auto& r) { return app.ExtendVote(r); });
            break;
        case pb::Request::kVerifyVoteExtension:
            st = invoke(req.verify_vote_extension(), resp.mutable_verify_vote_extension(),
                        [&](const auto& r) { return app.VerifyVoteExtension(r); });
            break;
        case pb::Request::kFinalizeBlock:
            st = invoke(req.finalize_block(), resp.mutable_finalize_block(),
                        [&](const auto& r) { return app.FinalizeBlock(r); });
            break;
        // A request with no value set is answered as a failure rather than ignored.
        case pb::Request::VALUE_NOT_SET:
            st = fail("unknown request kind");
            break;
    }
    // After a failure, invoke leaves the response member unspecified and possibly half filled.
    // Clearing again removes it, so the ResponseException is the only oneof the peer sees.
    if (!st) {
        resp.Clear();
        resp.mutable_exception()->set_error(st.error().message);
    }
}

}  // namespace orvex::abci::wire
