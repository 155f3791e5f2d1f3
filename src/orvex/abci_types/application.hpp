#pragma once

// The ABCI application as plain C++: the calls CometBFT 0.38 makes, with plain request and
// answer records. The servers in this folder translate between these records and the wire;
// nothing here depends on protobuf or gRPC.
//
// Concurrency: CometBFT opens several connections (consensus, mempool, query, snapshot) and the
// servers do not lock across them, so CheckTx may run beside FinalizeBlock or Commit. Calls
// arriving on one connection are made one at a time and in order. Every method must therefore
// be safe to call from several threads at once.
//
// Failures: a method returning an Error (or throwing) makes the server answer the call with an
// exception (socket) or an error status (gRPC); CometBFT treats either as fatal, so only a
// condition that must stop the node should fail a call.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"

namespace orvex::abci {

/// A point in time as CometBFT sends it: seconds and nanoseconds since the Unix epoch.
struct Timestamp {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;
    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

/// A length of time (evidence parameters).
struct Duration {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;
    friend bool operator==(const Duration&, const Duration&) = default;
};

enum class PubKeyType : std::uint8_t { Ed25519, Secp256k1, MlDsa65 };

/// A validator set change: the consensus public key (32 bytes for Ed25519) and the new voting
/// power; power 0 removes the validator.
struct ValidatorUpdate {
    PubKeyType keyType = PubKeyType::Ed25519;
    Bytes pubKey;
    std::int64_t power = 0;
    friend bool operator==(const ValidatorUpdate&, const ValidatorUpdate&) = default;
};

/// Consensus parameters; in an answer an absent member means "leave unchanged".
struct BlockParams {
    std::int64_t maxBytes = 0;
    std::int64_t maxGas = 0;
    friend bool operator==(const BlockParams&, const BlockParams&) = default;
};
struct EvidenceParams {
    std::int64_t maxAgeNumBlocks = 0;
    Duration maxAgeDuration;
    std::int64_t maxBytes = 0;
    friend bool operator==(const EvidenceParams&, const EvidenceParams&) = default;
};
struct ValidatorParams {
    std::vector<std::string> pubKeyTypes;
    friend bool operator==(const ValidatorParams&, const ValidatorParams&) = default;
};
struct VersionParams {
    std::uint64_t app = 0;
    friend bool operator==(const VersionParams&, const VersionParams&) = default;
};
struct AbciParams {
    std::int64_t voteExtensionsEnableHeight = 0;
    friend bool operator==(const AbciParams&, const AbciParams&) = default;
};
struct ConsensusParams {
    std::optional<BlockParams> block;
    std::optional<EvidenceParams> evidence;
    std::optional<ValidatorParams> validator;
    std::optional<VersionParams> version;
    std::optional<AbciParams> abci;
    friend bool operator==(const ConsensusParams&, const ConsensusParams&) = default;
};

struct EventAttribute {
    std::string key;
    std::string value;
    bool index = false;
    friend bool operator==(const EventAttribute&, const EventAttribute&) = default;
};
struct Event {
    std::string type;
    std::vector<EventAttribute> attributes;
    friend bool operator==(const Event&, const Event&) = default;
};

enum class BlockIdFlag : std::uint8_t { Unknown = 0, Absent = 1, Commit = 2, Nil = 3 };

/// One validator's part in the last commit.
struct VoteInfo {
    Bytes validatorAddress;  ///< first 20 bytes of SHA-256 of the public key
    std::int64_t power = 0;
    BlockIdFlag blockIdFlag = BlockIdFlag::Unknown;
};
struct CommitInfo {
    std::int32_t round = 0;
    std::vector<VoteInfo> votes;
};
/// A vote of the last commit with the extension its validator attached.
struct ExtendedVoteInfo {
    Bytes validatorAddress;
    std::int64_t power = 0;
    Bytes voteExtension;
    Bytes extensionSignature;
    BlockIdFlag blockIdFlag = BlockIdFlag::Unknown;
};
struct ExtendedCommitInfo {
    std::int32_t round = 0;
    std::vector<ExtendedVoteInfo> votes;
};

// ------------------------------------------------------------------------------ Info

struct InfoRequest {
    std::string version;  ///< CometBFT's software version
    std::uint64_t blockVersion = 0;
    std::uint64_t p2pVersion = 0;
    std::string abciVersion;
};
struct InfoResponse {
    std::string data;
    std::string version;
    std::uint64_t appVersion = 0;
    std::int64_t lastBlockHeight = 0;
    Bytes lastBlockAppHash;  ///< empty before the first block
};

// ------------------------------------------------------------------------------ InitChain

struct InitChainRequest {
    Timestamp time;
    std::string chainId;
    std::optional<ConsensusParams> consensusParams;
    std::vector<ValidatorUpdate> validators;
    Bytes appStateBytes;
    std::int64_t initialHeight = 0;
};
struct InitChainResponse {
    /// Present-but-empty (`ConsensusParams{}`) and absent both mean "no change" to CometBFT.
    std::optional<ConsensusParams> consensusParams;
    /// Empty keeps the genesis validators.
    std::vector<ValidatorUpdate> validators;
    Bytes appHash;
};

// ------------------------------------------------------------------------------ CheckTx

enum class CheckTxType : std::uint8_t { New = 0, Recheck = 1 };

struct CheckTxRequest {
    Bytes tx;
    CheckTxType type = CheckTxType::New;
};
struct CheckTxResponse {
    std::uint32_t code = 0;  ///< 0 keeps the transaction in the mempool
    Bytes data;
    std::string log;
    std::string info;
    std::int64_t gasWanted = 0;
    std::int64_t gasUsed = 0;
    std::vector<Event> events;
    std::string codespace;
};

// ------------------------------------------------------------------------------ proposals

struct PrepareProposalRequest {
    std::int64_t maxTxBytes = 0;  ///< the answer's transactions must not exceed this total
    std::vector<Bytes> txs;       ///< mempool transactions in mempool order
    ExtendedCommitInfo localLastCommit;
    std::int64_t height = 0;
    Timestamp time;
    Bytes nextValidatorsHash;
    Bytes proposerAddress;
};
struct PrepareProposalResponse {
    std::vector<Bytes> txs;
};

enum class ProposalStatus : std::uint8_t { Unknown = 0, Accept = 1, Reject = 2 };

struct ProcessProposalRequest {
    std::vector<Bytes> txs;
    CommitInfo proposedLastCommit;
    Bytes hash;
    std::int64_t height = 0;
    Timestamp time;
    Bytes nextValidatorsHash;
    Bytes proposerAddress;
};
struct ProcessProposalResponse {
    /// CometBFT halts on Unknown: answer Accept or Reject.
    ProposalStatus status = ProposalStatus::Unknown;
};

// ------------------------------------------------------------------------------ vote extensions

struct ExtendVoteRequest {
    Bytes hash;
    std::int64_t height = 0;
    Timestamp time;
    std::vector<Bytes> txs;
    CommitInfo proposedLastCommit;
    Bytes nextValidatorsHash;
    Bytes proposerAddress;
};
struct ExtendVoteResponse {
    Bytes voteExtension;
};

enum class VerifyStatus : std::uint8_t { Unknown = 0, Accept = 1, Reject = 2 };

struct VerifyVoteExtensionRequest {
    Bytes hash;
    Bytes validatorAddress;
    std::int64_t height = 0;
    Bytes voteExtension;
};
struct VerifyVoteExtensionResponse {
    /// CometBFT halts on Unknown: answer Accept or Reject.
    VerifyStatus status = VerifyStatus::Unknown;
};

// ------------------------------------------------------------------------------ FinalizeBlock

struct FinalizeBlockRequest {
    std::vector<Bytes> txs;
    CommitInfo decidedLastCommit;
    Bytes hash;  ///< CometBFT's block hash, normally 32 bytes
    std::int64_t height = 0;
    Timestamp time;
    Bytes nextValidatorsHash;
    Bytes proposerAddress;  ///< the proposer's 20-byte validator address
};

/// The outcome of one transaction of the block.
struct ExecTxResult {
    std::uint32_t code = 0;
    Bytes data;
    std::string log;
    std::string info;
    std::int64_t gasWanted = 0;
    std::int64_t gasUsed = 0;
    std::vector<Event> events;
    std::string codespace;
};

struct FinalizeBlockResponse {
    std::vector<Event> events;
    /// Exactly one per transaction of the request, in request order.
    std::vector<ExecTxResult> txResults;
    std::vector<ValidatorUpdate> validatorUpdates;
    std::optional<ConsensusParams> consensusParamUpdates;
    Bytes appHash;
};

// ------------------------------------------------------------------------------ Commit

struct CommitRequest {};
struct CommitResponse {
    std::int64_t retainHeight = 0;  ///< 0 keeps every block
};

// ------------------------------------------------------------------------------ Query

struct QueryRequest {
    Bytes data;
    std::string path;
    std::int64_t height = 0;
    bool prove = false;
};
/// Proofs are not carried: the application answers without them.
struct QueryResponse {
    std::uint32_t code = 0;
    std::string log;
    std::string info;
    std::int64_t index = 0;
    Bytes key;
    Bytes value;
    std::int64_t height = 0;
    std::string codespace;
};

// ------------------------------------------------------------------------------ state sync

struct Snapshot {
    std::uint64_t height = 0;
    std::uint32_t format = 0;
    std::uint32_t chunks = 0;
    Bytes hash;
    Bytes metadata;
};

struct ListSnapshotsRequest {};
struct ListSnapshotsResponse {
    std::vector<Snapshot> snapshots;
};

enum class OfferSnapshotResult : std::uint8_t {
    Unknown = 0,
    Accept = 1,
    Abort = 2,
    Reject = 3,
    RejectFormat = 4,
    RejectSender = 5
};
struct OfferSnapshotRequest {
    std::optional<Snapshot> snapshot;
    Bytes appHash;
};
struct OfferSnapshotResponse {
    OfferSnapshotResult result = OfferSnapshotResult::Unknown;
};

struct LoadSnapshotChunkRequest {
    std::uint64_t height = 0;
    std::uint32_t format = 0;
    std::uint32_t chunk = 0;
};
struct LoadSnapshotChunkResponse {
    Bytes chunk;
};

enum class ApplySnapshotChunkResult : std::uint8_t {
    Unknown = 0,
    Accept = 1,
    Abort = 2,
    Retry = 3,
    RetrySnapshot = 4,
    RejectSnapshot = 5
};
struct ApplySnapshotChunkRequest {
    std::uint32_t index = 0;
    Bytes chunk;
    std::string sender;
};
struct ApplySnapshotChunkResponse {
    ApplySnapshotChunkResult result = ApplySnapshotChunkResult::Unknown;
    std::vector<std::uint32_t> refetchChunks;
    std::vector<std::string> rejectSenders;
};

// ------------------------------------------------------------------------------ the interface

/// What CometBFT drives. Echo and Flush are answered by the servers themselves. Query and the
/// four state-sync calls have empty default answers (code 0, no snapshots, result Unknown,
/// empty chunk), which is what an application without state sync gives.
class Application {
  public:
    virtual ~Application() = default;

    virtual Result<InfoResponse> Info(const InfoRequest& req) = 0;
    virtual Result<InitChainResponse> InitChain(const InitChainRequest& req) = 0;
    virtual Result<CheckTxResponse> CheckTx(const CheckTxRequest& req) = 0;
    virtual Result<PrepareProposalResponse> PrepareProposal(const PrepareProposalRequest& req) = 0;
    virtual Result<ProcessProposalResponse> ProcessProposal(const ProcessProposalRequest& req) = 0;
    virtual Result<ExtendVoteResponse> ExtendVote(const ExtendVoteRequest& req) = 0;
    virtual Result<VerifyVoteExtensionResponse> VerifyVoteExtension(
        const VerifyVoteExtensionRequest& req) = 0;
    virtual Result<FinalizeBlockResponse> FinalizeBlock(const FinalizeBlockRequest& req) = 0;
    virtual Result<CommitResponse> Commit(const CommitRequest& req) = 0;

    virtual Result<QueryResponse> Query(const QueryRequest&) { return QueryResponse{}; }
    virtual Result<ListSnapshotsResponse> ListSnapshots(const ListSnapshotsRequest&) {
        return ListSnapshotsResponse{};
    }
    virtual Result<OfferSnapshotResponse> OfferSnapshot(const OfferSnapshotRequest&) {
        return OfferSnapshotResponse{};
    }
    virtual Result<LoadSnapshotChunkResponse> LoadSnapshotChunk(const LoadSnapshotChunkRequest&) {
        return LoadSnapshotChunkResponse{};
    }
    virtual Result<ApplySnapshotChunkResponse> ApplySnapshotChunk(
        const ApplySnapshotChunkRequest&) {
        return ApplySnapshotChunkResponse{};
    }
};

}  // namespace orvex::abci
