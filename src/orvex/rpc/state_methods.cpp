// State, call and fee methods, the fixed answers and transaction submission.

#include "orvex/rpc/gateway.hpp"

namespace orvex::rpc {

void registerStateMethods(RpcDispatcher&, Gateway&) {}

}  // namespace orvex::rpc
