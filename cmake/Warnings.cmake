# Warnings apply to our own targets only (see orvex_apply_warnings), never to generated code.
set(ORVEX_WARNINGS -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Werror)
# GCC 12 reports false -Wrestrict positives inside libstdc++ string concatenation at -O3
# (GCC bug 105651).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND ORVEX_WARNINGS -Wno-restrict)
endif()
# The fuzzing tree is built by clang, whose warnings differ from GCC's: GCC's trees keep the
# code warning-free, the fuzzing tree reports without stopping.
if(ORVEX_FUZZ)
  list(APPEND ORVEX_WARNINGS -Wno-error)
endif()
function(orvex_apply_warnings target)
  target_compile_options(${target} PRIVATE ${ORVEX_WARNINGS})
endfunction()
