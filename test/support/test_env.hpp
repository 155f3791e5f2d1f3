#pragma once

// Test helper: sets environment variables for the life of a scope and clears every ORVEX_
// variable first, so a test sees only what it sets.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace orvex::app::testing {

using Vars = std::vector<std::pair<std::string, std::string>>;

class ScopedEnv {
  public:
    explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars = {}) {
        std::vector<std::string> names;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string kv(*e);
            if (kv.rfind("ORVEX_", 0) == 0)
                names.push_back(kv.substr(0, kv.find('=')));
        }
        for (const auto& n : names)
            ::unsetenv(n.c_str());
        bool indexGiven = false;
        for (const auto& [k, v] : vars) {
            ::setenv(k.c_str(), v.c_str(), 1);
            set_.push_back(k);
            indexGiven = indexGiven || k == "ORVEX_RPC_INDEX";
        }
        // The index snapshot defaults to a fixed path every app would share (and load): each
        // scope gets a file of its own unless the test names one.
        if (!indexGiven) {
            static int seq = 0;
            indexFile_ = (std::filesystem::temp_directory_path() /
                          ("orvex-test-index-" + std::to_string(::getpid()) + "-" +
                           std::to_string(++seq) + ".json"))
                             .string();
            ::setenv("ORVEX_RPC_INDEX", indexFile_.c_str(), 1);
            set_.push_back("ORVEX_RPC_INDEX");
        }
    }
    ~ScopedEnv() {
        for (const auto& k : set_)
            ::unsetenv(k.c_str());
        if (!indexFile_.empty()) {
            std::error_code ec;
            std::filesystem::remove(indexFile_, ec);
            std::filesystem::remove(indexFile_ + ".tmp", ec);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::vector<std::string> set_;
    std::string indexFile_;
};

/// Writes a genesis with every fork through London at block 0 (gas limit 30 000 000, base fee
/// 1000 wei) around `alloc`, the members of its "alloc" object, to a temporary file named after
/// `name`; returns the path. A `chainId` of 0 leaves the chain id out.
inline std::string writeLondonGenesis(const std::string& name, const std::string& alloc,
                                      int chainId = 1) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("orvex-" + name + "-genesis-" + std::to_string(::getpid()) + ".json");
    std::ofstream out(path);
    out << R"({"config": {)"
        << (chainId != 0 ? R"("chainId": )" + std::to_string(chainId) + ", " : std::string())
        << R"("homesteadBlock": 0, "eip150Block": 0, "eip155Block": 0,
      "eip158Block": 0, "byzantiumBlock": 0, "constantinopleBlock": 0, "petersburgBlock": 0,
      "istanbulBlock": 0, "berlinBlock": 0, "londonBlock": 0},
      "gasLimit": "0x1c9c380", "difficulty": "0x0", "baseFeePerGas": 1000,
      "alloc": {)"
        << alloc << "}}";
    return path.string();
}

}  // namespace orvex::app::testing
