#pragma once

// Test helper: runs a real orvex-abci binary on a Unix socket in a scratch folder, with only the
// ORVEX_ settings a test gives it, and reads what it logged. The process is stopped (SIGTERM,
// then SIGKILL) when the object goes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/abci_socket_client.hpp"

extern char** environ;

namespace orvex::abci::testapp {

class AbciProcess {
  public:
    /// Starts `binary` with `vars` (a later one of the same name wins) on top of the
    /// environment less its ORVEX_ and COMETBFT_ variables. Check
    /// `client()` for null: the process did not come up within ten seconds.
    AbciProcess(const std::string& binary,
                const std::vector<std::pair<std::string, std::string>>& vars) {
        char tmpl[] = "/tmp/orvex-abci-test.XXXXXX";
        dir_ = ::mkdtemp(tmpl) ? tmpl : "/tmp";
        const std::string sock = dir_ + "/abci.sock";
        log_ = dir_ + "/app.log";

        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "ORVEX_", 6) != 0 && std::strncmp(*e, "COMETBFT_", 9) != 0)
                env.emplace_back(*e);
        env.push_back("ORVEX_RPC_INDEX=" + dir_ + "/rpc-index.json");
        env.push_back("ORVEX_DISPUTE_DEDUPE=" + dir_ + "/dedupe.json");
        env.push_back("ORVEX_DISPUTE_NONCES=" + dir_ + "/nonces.json");
        env.push_back("COMETBFT_RPC=http://127.0.0.1:1");  // no CometBFT: nothing to reach
        // A later setting of the same name wins (getenv would take the first).
        for (std::size_t i = 0; i < vars.size(); ++i) {
            bool overridden = false;
            for (std::size_t j = i + 1; j < vars.size(); ++j)
                overridden = overridden || vars[j].first == vars[i].first;
            if (!overridden)
                env.push_back(vars[i].first + "=" + vars[i].second);
        }
        const std::vector<std::string> args = {binary,
                                               "-abci.laddr",
                                               "unix://" + sock,
                                               "-abci.transport",
                                               "socket",
                                               "-http.addr",
                                               "127.0.0.1:0"};

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv, envp;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        if (pid_ <= 0)
            return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(sock)) {
                auto c = std::make_unique<Client>("unix://" + sock);
                if (c->connected()) {
                    client_ = std::move(c);
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    ~AbciProcess() {
        client_.reset();
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        if (!std::getenv("KEEP_E2E") && dir_ != "/tmp")
            std::filesystem::remove_all(dir_);
    }
    AbciProcess(const AbciProcess&) = delete;
    AbciProcess& operator=(const AbciProcess&) = delete;

    Client* client() { return client_.get(); }

    /// Everything the process has logged so far.
    std::string log() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    /// Sends `req` and a Flush; the answer to `req` (an exception answer included), or an empty
    /// answer when the connection ended.
    pb::Response call(const pb::Request& req) {
        pb::Request flush;
        flush.mutable_flush();
        client_->sendRaw(Client::frame(req) + Client::frame(flush));
        auto resp = client_->read();
        if (resp && !resp->has_exception())
            (void)client_->read();  // the Flush
        return resp.value_or(pb::Response{});
    }

  private:
    std::string dir_;
    std::string log_;
    pid_t pid_ = -1;
    std::unique_ptr<Client> client_;
};

}  // namespace orvex::abci::testapp
