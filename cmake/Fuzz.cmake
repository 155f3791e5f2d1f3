# The fuzzing tree: everything built with coverage instrumentation and ASan/UBSan, the targets of
# fuzz/ linked with libFuzzer. clang only (GCC has no libFuzzer).
if(ORVEX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORVEX_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++-16)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # clang 16 announces concepts as C++20-incomplete, which hides libstdc++ 12's std::expected;
  # the parts std::expected needs are there.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
  # GCC's name of the subtract-with-borrow builtin uint256 uses; clang has it under another.
  add_compile_options(-D__builtin_ia32_sbb_u64=__builtin_ia32_subborrow_u64)
endif()
