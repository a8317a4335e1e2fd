# Included by the top-level build: a short run of every fuzz target (seconds each), so that a
# target that no longer builds, or crashes at once, fails the tests. scripts/fuzz builds the
# targets with clang in a directory of their own beside this build, and passes (saying so) when
# clang++-14 or its fuzzer runtime is missing.
if(CORVANELD_TESTS)
  add_test(NAME fuzz_smoke COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz 5)
  set_tests_properties(fuzz_smoke PROPERTIES
                       ENVIRONMENT "CORVANELD_FUZZ_BUILD_DIR=${CMAKE_BINARY_DIR}/fuzz"
                       TIMEOUT 1800
                       LABELS fuzz)
endif()
