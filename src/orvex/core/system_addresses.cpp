/*
 * Keeps one function-local static SystemAddresses that the free setters overwrite field by field.
 * systemAddresses returns it for reading, and resetSystemAddresses restores every field to its
 * default.
 */
#include "orvex/core/system_addresses.hpp"

#include <utility>

namespace orvex::core {

namespace {
SystemAddresses& settings() {
    static SystemAddresses s;
    return s;
}
}  // namespace

void SetOrvexEmissionController(const Address& a) {
    settings().emissionController = a;
}
void SetOrvexProtocolPaymaster(const Address& a) {
    settings().protocolPaymaster = a;
}
void SetOrvexStableGasRegistry(const Address& a) {
    settings().stableGasRegistry = a;
}
void SetOrvexFXOracle(const Address& a) {
    settings().fxOracle = a;
}
void SetOrvexStableDirectory(const Address& a) {
    settings().stableDirectory = a;
}
// The whole list is replaced, not appended to.
void SetOrvexSupportedGasTokens(std::vector<Address> tokens) {
    settings().supportedGasTokens = std::move(tokens);
}

const SystemAddresses& systemAddresses() {
    return settings();
}

void resetSystemAddresses() {
    settings() = SystemAddresses{};
}

}  // namespace orvex::core
