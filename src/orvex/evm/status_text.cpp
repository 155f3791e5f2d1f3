/*
 * Maps each frame status to the error text clients report; several statuses share a text, and
 * Success maps to an empty view.
 */
#include "orvex/evm/status_text.hpp"

namespace orvex::evm {

std::string_view statusErrorText(StatusCode status) {
    switch (status) {
        case StatusCode::Success:
            return {};
        case StatusCode::Revert:
            return "execution reverted";
        case StatusCode::OutOfGas:
            return "out of gas";
        case StatusCode::InvalidInstruction:
        // Both instruction failures report the same text.
        case StatusCode::UndefinedInstruction:
            return "invalid opcode";
        case StatusCode::StackOverflow:
            return "stack overflow";
        case StatusCode::StackUnderflow:
            return "stack underflow";
        case StatusCode::BadJumpDestination:
            return "invalid jump destination";
        case StatusCode::InvalidMemoryAccess:
            return "return data out of bounds";
        case StatusCode::CallDepthExceeded:
            return "max call depth exceeded";
        case StatusCode::StaticModeViolation:
            return "write protection";
        case StatusCode::PrecompileFailure:
            return "precompile failed";
        case StatusCode::ContractValidationFailure:
            return "invalid code";
        case StatusCode::InsufficientBalance:
            return "insufficient balance for transfer";
        case StatusCode::Failure:
            return "execution failed";
        case StatusCode::InternalError:
            return "internal error";
        case StatusCode::Interrupted:
            return "execution aborted";
    }
    // Reached only for a value outside the listed enumerators, which is answered like Failure.
    return "execution failed";
}

}  // namespace orvex::evm
