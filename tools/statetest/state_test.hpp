#pragma once

// Reading and running Ethereum state tests (their London cases) on the engine, shared by the
// orvex-statetest runner and the EVM benchmark so that both judge a case the same way.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"
#include "orvex/common/uint256.hpp"
#include "orvex/core/message.hpp"
#include "orvex/core/state_transition.hpp"
#include "orvex/evm/interpreter.hpp"
#include "orvex/evm/revision.hpp"
#include "orvex/state/state_db.hpp"

namespace orvex::statetest {

/// The rule level the tests are run at, and their chain id.
inline constexpr evm::Revision kRevision = evm::Revision::London;
inline constexpr std::uint64_t kChainId = 1;

struct PreAccount {
    Address address;
    uint256 balance;
    std::uint64_t nonce = 0;
    Bytes code;
    std::vector<std::pair<uint256, uint256>> storage;
};

/// One London post-state: the indexes choosing data, gas limit and value, and the outcome.
struct PostCase {
    std::size_t data = 0;
    std::size_t gas = 0;
    std::size_t value = 0;
    Hash root;
    Hash logs;
    std::string expectException;  // empty when the transaction is valid
};

struct StateTest {
    std::string name;
    core::BlockContext block;
    std::vector<PreAccount> pre;
    boost::json::object tx;  // messages are built per case: a bad field only invalidates its case
    std::vector<PostCase> cases;
    std::vector<std::string> labels;  // by data index; empty where the file names none
};

/// Every test of a file (a JSON object of tests). A file that cannot be read or parsed is an
/// error naming the file, so that the runner reports it rather than skipping its cases.
Result<std::vector<StateTest>> loadFile(const std::filesystem::path& path);

/// One test of a file, `t` being its JSON object.
Result<StateTest> parseTest(std::string name, const boost::json::object& t);

/// The tests' block hashes: Keccak-256 of the block number's decimal text.
Hash testBlockHash(std::int64_t number);

/// Writes the pre-state into `db` and returns its root.
Result<Hash> buildPreState(const std::shared_ptr<state::Database>& db, const StateTest& test);

/// The case's message. An error means the transaction cannot even be formed (an out-of-range
/// field), which counts as a rejected transaction.
Result<core::Message> makeMessage(const StateTest& test, const PostCase& pc);

/// What running a case produced.
struct CaseOutcome {
    std::optional<Error> rejected;  // why the transaction was invalid
    core::ExecutionResult result;   // when it was valid
    Hash root;
    Hash logs;
};

/// Runs one case on the state at `preRoot` (left unchanged in `db`) and returns the post-state
/// root and logs hash. An error is a fault of the runner or the state, not of the transaction.
Result<CaseOutcome> runCase(evm::VM& vm, const std::shared_ptr<state::Database>& db,
                            const Hash& preRoot, const StateTest& test, const PostCase& pc);

/// Empty when the outcome matches the case's expectation, else why not.
std::string checkOutcome(const PostCase& pc, const CaseOutcome& o);

}  // namespace orvex::statetest
