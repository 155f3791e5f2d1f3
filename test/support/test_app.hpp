#pragma once

// Test helper: an in-process OrvexApp on a test genesis, made with only the settings a test
// gives it.

#include <memory>
#include <string>
#include <utility>

#include "orvex/app/app.hpp"
#include "orvex/common/log.hpp"
#include "support/test_env.hpp"

namespace orvex::app::testing {

/// The settings of an app under test on `genesis`. Neither a builder payment nor a certificate
/// is required, so that a test's blocks need nothing from outside; `extra` comes after these
/// and so wins over them.
inline Vars appVars(const std::string& genesis, Vars extra = {}) {
    Vars all{{"ORVEX_GENESIS", genesis},
             {"ORVEX_PBS_REQUIRED", "false"},
             {"ORVEX_QC_ENFORCE", "false"}};
    all.insert(all.end(), std::make_move_iterator(extra.begin()),
               std::make_move_iterator(extra.end()));
    return all;
}

/// An OrvexApp made under `vars` (the ORVEX_ environment is exactly `vars` while it lives),
/// without the start-up log lines.
struct TestApp {
    ScopedEnv env;
    std::unique_ptr<OrvexApp> app;
    explicit TestApp(Vars vars) : env(std::move(vars)) {
        ScopedLogCapture quiet;
        app = OrvexApp::NewOrvexApp();
    }
};

}  // namespace orvex::app::testing
