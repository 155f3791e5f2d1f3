#pragma once

// For tests of the live-data paths (subscriptions, polling filters): a real OrvexApp whose
// blocks a test finalizes one by one, with two contracts that log.

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "orvex/app/app.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"
#include "support/test_app.hpp"
#include "support/test_tx.hpp"

namespace orvex::app::testing {

/// Silences the log lines of the thread that makes it, for its lifetime. Lines from other
/// threads (a server answering meanwhile) still reach the sink that was there before, which the
/// test may be capturing: a block finalized while a connection is closed must not swallow the
/// line saying why.
class QuietThisThread {
  public:
    QuietThisThread() {
        // Held while the sink is swapped in: a line from another thread waits for `previous`.
        std::lock_guard lock(state_->mu);
        state_->previous = setLogSink([state = state_](std::string_view line) {
            if (std::this_thread::get_id() == state->self)
                return;
            std::lock_guard l(state->mu);
            if (state->previous)
                state->previous(line);
            else
                std::fwrite(line.data(), 1, line.size(), stderr);
        });
    }
    ~QuietThisThread() {
        LogSink previous;
        {
            std::lock_guard lock(state_->mu);
            previous = state_->previous;
        }
        setLogSink(std::move(previous));
    }
    QuietThisThread(const QuietThisThread&) = delete;
    QuietThisThread& operator=(const QuietThisThread&) = delete;

  private:
    struct State {
        std::mutex mu;
        std::thread::id self = std::this_thread::get_id();
        LogSink previous;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class LiveChain {
  public:
    /// c0..01 logs LOG2(topics 1, 2; one data byte); c0..02 logs an empty LOG0.
    static Address logContract(std::uint8_t n) {
        Address a;
        a[0] = 0xc0;
        a[19] = n;
        return a;
    }
    static Hash topic(std::uint8_t n) {
        Hash h;
        h[31] = n;
        return h;
    }

    explicit LiveChain(Vars extra = {}) : env_(withChain(std::move(extra))) {
        ScopedLogCapture quiet;
        app = OrvexApp::NewOrvexApp();
    }

    /// Finalizes and commits the next height with one call of each given contract.
    void block(const std::vector<Address>& calls = {}) {
        abci::FinalizeBlockRequest req;
        req.height = ++height_;
        for (const auto& to : calls)
            req.txs.push_back(call(to).encode());
        req.hash = Bytes(32, static_cast<std::uint8_t>(height_));
        req.time.seconds = 1'700'000'000 + height_;
        QuietThisThread quiet;
        if (!app->FinalizeBlock(req).has_value())
            throw std::runtime_error("finalize failed");
        app->Commit({});
    }
    std::int64_t height() const { return height_; }

    std::unique_ptr<OrvexApp> app;

  private:
    static Vars withChain(Vars extra) {
        static const std::string genesis = writeLondonGenesis(
            "live-chain",
            "\"" + hexData(testAddress(1)) + R"(": {"balance": "1000000000000000000000"}, ")" +
                hexData(logContract(1)) +
                R"(": {"balance": "0", "code": "0x6002600160016000a200"}, ")" +
                hexData(logContract(2)) + R"(": {"balance": "0", "code": "0x60006000a000"})");
        return appVars(genesis, std::move(extra));
    }
    core::Transaction call(const Address& to) {
        core::TxData d;
        d.type = core::TxType::DynamicFee;
        d.chainId = uint256(1);
        d.nonce = nonce_++;
        d.gasTipCap = uint256(2);
        d.gasFeeCap = uint256(1'000'000'000);
        d.gas = 100000;
        d.to = to;
        d.value = uint256(0);
        return std::move(
            *core::signTransaction(std::move(d), core::Signer::london(uint256(1)), testKey(1)));
    }

    ScopedEnv env_;
    std::int64_t height_ = 0;
    std::uint64_t nonce_ = 0;
};

}  // namespace orvex::app::testing
