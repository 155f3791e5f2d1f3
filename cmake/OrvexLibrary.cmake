# orvex_library(NAME DEPS dep... [TEST_DEPS dep...])
# One static library per folder: every *.cpp in the folder except *_test.cpp.
# The folder's *_test.cpp files build into one test binary, orvex_NAME_tests, run by ctest; they
# include the helpers of test/support as "support/NAME.hpp".
function(orvex_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(srcs)
    add_library(orvex_${name} STATIC ${srcs})
    target_include_directories(orvex_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(orvex_${name} PUBLIC ${ARG_DEPS})
    orvex_apply_warnings(orvex_${name})
  else()
    # Header-only so far.
    add_library(orvex_${name} INTERFACE)
    target_include_directories(orvex_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(orvex_${name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(orvex::${name} ALIAS orvex_${name})
  if(ORVEX_TESTS AND tests)
    add_executable(orvex_${name}_tests ${tests})
    target_link_libraries(orvex_${name}_tests PRIVATE orvex_${name} ${ARG_TEST_DEPS} orvex_test_support
      GTest::gtest GTest::gtest_main)
    target_compile_definitions(orvex_${name}_tests PRIVATE
      ORVEX_ETHTESTS_DIR="${ORVEX_SHARED_DIR}/ethtests"
      ORVEX_SHARED_DIR="${ORVEX_SHARED_DIR}"
      ORVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    orvex_apply_warnings(orvex_${name}_tests)
    gtest_discover_tests(orvex_${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
