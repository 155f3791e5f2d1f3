#include "orvex/exec/state_override.hpp"

namespace orvex::exec {

void applyStateOverrides(state::StateDB& st, const StateOverrides& overrides) {
    if (overrides.empty())
        return;
    for (const auto& [addr, o] : overrides) {
        if (o.state) {
            // A fresh account drops the old storage (and code); keep what is not overridden.
            const std::uint64_t nonce = st.getNonce(addr);
            const auto code = st.getCode(addr);
            Bytes keptCode(code->begin(), code->end());
            st.createAccount(addr);
            st.setNonce(addr, nonce);
            if (!keptCode.empty())
                st.setCode(addr, std::move(keptCode));
            for (const auto& [k, v] : *o.state)
                st.setState(addr, k, v);
        }
        for (const auto& [k, v] : o.stateDiff)
            st.setState(addr, k, v);
        if (o.balance)
            st.setBalance(addr, *o.balance);
        if (o.nonce)
            st.setNonce(addr, *o.nonce);
        if (o.code)
            st.setCode(addr, *o.code);
    }
    // Empty accounts stay: an override to zero balance must still read as set.
    st.finalise(false);
}

}  // namespace orvex::exec
