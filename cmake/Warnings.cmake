# Warnings apply to our own targets only (see orvex_apply_warnings), never to generated code.
set(ORVEX_WARNINGS -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Werror)
function(orvex_apply_warnings target)
  target_compile_options(${target} PRIVATE ${ORVEX_WARNINGS})
endfunction()
