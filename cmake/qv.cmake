# Shared build rules: warnings, sanitizers, tests, fuzz targets and benchmarks.

add_compile_options(-Wall -Wextra)
# clang 14 does not enable sized deallocation by default; g++ does, and the code relies on it.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fsized-deallocation>)
endif()
if(QV_WERROR)
  add_compile_options(-Werror)
  # When optimising, g++ 12 reports overlapping copies, bounds and uninitialised members inside
  # the standard library's string and vector code (false positives of that release): kept as
  # warnings there, not errors.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13 AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    add_compile_options(-Wno-error=restrict -Wno-error=array-bounds -Wno-error=stringop-overflow
                        -Wno-error=maybe-uninitialized)
  endif()
endif()

if(QV_SANITIZE)
  string(REPLACE ";" "," _qv_san "${QV_SANITIZE}")
  add_compile_options(-fsanitize=${_qv_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_qv_san})
endif()

# In the fuzz build every library is instrumented for coverage, so the fuzzers get feedback
# from the code they drive, not only from their own source.
if(QV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/version.cmake)

# The platform state root of tests that do not make their own, so no test touches the real one.
set(QV_TEST_ROOT ${CMAKE_BINARY_DIR}/test-root)

# qv_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [COST n])
# One GoogleTest executable; each test case becomes a ctest test so ctest -j spreads them.
# Label "threaded" marks suites that also run under ThreadSanitizer (ctest -L threaded).
# COST: a long test's weight, so that ctest -j starts it among the first rather than last.
function(qv_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT;COST" "SOURCES;LIBS;LABELS" ${ARGN})
  # The fuzz build defines test targets (so folders may still configure them) but never builds them.
  if(QV_FUZZ)
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Test discovery passes only one label through, so the labels are joined into one
  # ("unit;threaded" becomes "unit-threaded"); ctest -L matches by regular expression.
  list(JOIN T_LABELS "-" _labels)
  set(_cost)
  if(T_COST)
    set(_cost COST ${T_COST})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${_labels}" TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "VELTRANE_ROOT=${QV_TEST_ROOT}"
               ${_cost})
endfunction()

# qv_add_fuzzer(<name> SOURCES ... [LIBS ...] [RUNS n] [SEEDS dir])
# With QV_FUZZ (clang) the target is a libFuzzer binary run for a fixed number of inputs.
# Otherwise it is built with a small driver that replays the seed files as a regression test.
function(qv_add_fuzzer name)
  cmake_parse_arguments(F "" "RUNS;SEEDS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  if(QV_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
    set(_args -runs=${F_RUNS} -max_total_time=120 -rss_limit_mb=2048)
    if(F_SEEDS)
      file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
      add_test(NAME fuzz.${name}
        COMMAND ${name} ${_args} ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus ${F_SEEDS})
    else()
      add_test(NAME fuzz.${name} COMMAND ${name} ${_args})
    endif()
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  else()
    add_executable(${name} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
    if(F_SEEDS)
      add_test(NAME fuzz-replay.${name} COMMAND ${name} ${F_SEEDS})
    else()
      add_test(NAME fuzz-replay.${name} COMMAND ${name})
    endif()
    set_tests_properties(fuzz-replay.${name} PROPERTIES LABELS unit TIMEOUT 120)
  endif()
endfunction()

# qv_add_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark program under bench/.
function(qv_add_bench name)
  find_package(benchmark REQUIRED)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(QV_FUZZ)
    add_executable(${name} EXCLUDE_FROM_ALL ${B_SOURCES})
  else()
    add_executable(${name} ${B_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY QV_BENCH_TARGETS ${name})
endfunction()
