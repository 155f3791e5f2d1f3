/*
 * Builds the genesis state from a parsed Genesis. It checks the config, writes every alloc account
 * into a state opened at the empty root and commits it. It returns the header over the resulting
 * root together with the state it wrote through.
 */
#include <utility>

#include "orvex/core/genesis.hpp"
#include "orvex/state/state_db.hpp"

namespace orvex::core {

Result<GenesisBlock> commitGenesis(const Genesis& genesis,
                                   const std::shared_ptr<state::Database>& db) {
    if (!genesis.config)
        return fail("genesis has no chain configuration");
    // Fork order is checked before any state is opened, so a bad config fails without writing
    // anything.
    if (auto e = genesis.config->CheckConfigForkOrder(); !e)
        return fail(std::move(e.error()));
    auto opened = state::StateDB::open(db, state::kEmptyRoot);
    if (!opened)
        return fail(opened.error().wrap("state.New"));
    state::StateDB& st = **opened;
    for (const auto& [addr, acct] : genesis.alloc) {
        st.setBalance(addr, acct.balance);
        // Code is written only when non-empty.
        if (!acct.code.empty())
            st.setCode(addr, acct.code);
        st.setNonce(addr, acct.nonce);
        for (const auto& [key, value] : acct.storage)
            st.setState(addr, uint256::fromBigEndian(key.view()),
                        uint256::fromBigEndian(value.view()));
    }
    auto root = st.commit(false);
    if (!root)
        return fail(root.error().wrap("state commit"));
    GenesisBlock out;
    out.stateRoot = *root;
    out.header = genesis.toHeader(*root);
    // st refers into *opened, so the state is moved out only after its last use.
    out.state = std::move(*opened);
    return out;
}

}  // namespace orvex::core
