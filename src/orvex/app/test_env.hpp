#pragma once

// Test helper: sets environment variables for the life of a scope and clears every ORVEX_
// variable first, so a test sees only what it sets.

#include <cstdlib>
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
        for (const auto& [k, v] : vars) {
            ::setenv(k.c_str(), v.c_str(), 1);
            set_.push_back(k);
        }
    }
    ~ScopedEnv() {
        for (const auto& k : set_)
            ::unsetenv(k.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::vector<std::string> set_;
};

}  // namespace orvex::app::testing
