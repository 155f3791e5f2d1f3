// The ABI decoding of a contract's answer (the validator registry's `ValidatorView[]`), which
// the node reads from a contract anyone may have deployed at the configured address: an error
// or views, never a crash; the set built from the views is then diffed as a block would.

#include <cstddef>
#include <cstdint>

#include "orvex/app/validator_set.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto views = orvex::app::decodeValidatorViews(orvex::BytesView(data, size));
    if (!views)
        return 0;
    const auto set = orvex::app::validatorSetFromViews(*views);
    (void)orvex::app::diffValidatorSets({}, set);
    (void)orvex::app::diffValidatorSets(set, {});
    return 0;
}
