/*
 * Answers every Application call for tests from a small mutex-guarded state. CheckTx counts
 * checked transactions, FinalizeBlock adds the block's transactions to a running total and answers
 * its hash, and Commit advances the height. The application hash comes only from the total
 * transaction count, so blocks that bring the total to the same count give the same hash. Info
 * reports the committed height and the current hash.
 */
#pragma once

// A tiny ABCI application for tests: accepts every transaction, counts them, and answers the
// count as an 8-byte big-endian application hash. A few magic transactions exercise the
// failure paths of the servers: "reject" is refused by CheckTx, "fail" makes CheckTx return an
// Error and "throw" makes it throw.

#include <mutex>
#include <stdexcept>
#include <string_view>

#include "orvex/abci_types/application.hpp"

namespace orvex::abci::testapp {

class CounterApp : public Application {
  public:
    Result<InfoResponse> Info(const InfoRequest&) override {
        std::lock_guard lock(mu_);
        InfoResponse r;
        r.data = "counter";
        r.version = "1";
        r.appVersion = 1;
        r.lastBlockHeight = height_;
        // Before the first Commit, Info reports no hash.
        if (height_ > 0)
            r.lastBlockAppHash = hashLocked();
        return r;
    }

    Result<InitChainResponse> InitChain(const InitChainRequest&) override {
        InitChainResponse r;
        r.consensusParams = ConsensusParams{};
        return r;
    }

    Result<CheckTxResponse> CheckTx(const CheckTxRequest& req) override {
        const std::string_view tx(reinterpret_cast<const char*>(req.tx.data()), req.tx.size());
        // "fail" and "throw" leave before the counter is raised, so they are never counted.
        // "reject" is counted even though it is refused.
        if (tx == "fail")
            return fail("refusing to check");
        if (tx == "throw")
            throw std::runtime_error("boom");
        CheckTxResponse r;
        if (tx == "reject") {
            r.code = 1;
            r.log = "rejected";
        }
        r.data = req.tx;
        // Gives 2 for a recheck and 1 otherwise, so tests can tell which kind of check ran.
        r.gasWanted = req.type == CheckTxType::Recheck ? 2 : 1;
        std::lock_guard lock(mu_);
        ++checks_;
        return r;
    }

    Result<PrepareProposalResponse> PrepareProposal(const PrepareProposalRequest& req) override {
        PrepareProposalResponse r;
        std::int64_t total = 0;
        for (const auto& tx : req.txs) {
            total += static_cast<std::int64_t>(tx.size());
            // Stops at the first transaction that overflows the byte budget, even if later ones
            // would fit. With maxTxBytes 10 and sizes 4, 5, 3, the running totals are 4, 9, 12, so
            // only the first two are kept.
            if (total > req.maxTxBytes)
                break;
            r.txs.push_back(tx);
        }
        return r;
    }

    Result<ProcessProposalResponse> ProcessProposal(const ProcessProposalRequest&) override {
        return ProcessProposalResponse{ProposalStatus::Accept};
    }

    Result<ExtendVoteResponse> ExtendVote(const ExtendVoteRequest&) override {
        return ExtendVoteResponse{};
    }

    Result<VerifyVoteExtensionResponse> VerifyVoteExtension(
        const VerifyVoteExtensionRequest&) override {
        return VerifyVoteExtensionResponse{VerifyStatus::Accept};
    }

    Result<FinalizeBlockResponse> FinalizeBlock(const FinalizeBlockRequest& req) override {
        FinalizeBlockResponse r;
        r.txResults.resize(req.txs.size());
        for (std::size_t i = 0; i < req.txs.size(); ++i)
            r.txResults[i].gasUsed = static_cast<std::int64_t>(req.txs[i].size());
        std::lock_guard lock(mu_);
        txCount_ += req.txs.size();
        // Computed after adding this block's transactions but before Commit raises the height.
        r.appHash = hashLocked();
        return r;
    }

    Result<CommitResponse> Commit(const CommitRequest&) override {
        std::lock_guard lock(mu_);
        ++height_;
        return CommitResponse{};
    }

    std::uint64_t checks() const {
        std::lock_guard lock(mu_);
        return checks_;
    }

  private:
    // The caller must hold mu_. Writes txCount_ big-endian, so a count of 258 gives 00 00 00 00 00
    // 00 01 02.
    Bytes hashLocked() const {
        Bytes h(8);
        for (int i = 0; i < 8; ++i)
            h[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(txCount_ >> (56 - 8 * i));
        return h;
    }

    // mutable so the const checks() and hashLocked() can use it.
    mutable std::mutex mu_;
    std::int64_t height_ = 0;
    std::uint64_t txCount_ = 0;
    std::uint64_t checks_ = 0;
};

}  // namespace orvex::abci::testapp
