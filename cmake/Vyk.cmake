include(GoogleTest)

# vyk_library(NAME SOURCES ... [DEPS ...]): a static library whose headers are
# included from the repository root ("platform/base/utf.h").
function(vyk_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# vyk_test(NAME LABELS <label...> SOURCES ... [DEPS ...] [LONG <filter...>
# [LONG_TIMEOUT s]]): one GoogleTest executable; every test in it carries
# the given CTest labels. The tests that the LONG GoogleTest filters match
# are registered a second time, as "<test>.full" under the label "long",
# where vyk::test::rounds() gives their full count of rounds (CI runs the
# sample, not the label).
# The suites named by SHARED run as one CTest test each ("<NAME>.<suite>"),
# all their tests in one process, so that a machine booted for the suite
# (SetUpTestSuite) serves every test of it.
# Keep one executable per component and label: fewer links, faster CI.
function(vyk_test name)
  cmake_parse_arguments(A "" "TIMEOUT;LONG_TIMEOUT" "LABELS;SOURCES;DEPS;LONG;SHARED" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # Tests find the tree and the built programs through these; the source
  # folder is also in the environment (a list-valued ENVIRONMENT does not
  # survive test discovery, so the build folder is compiled in only).
  target_compile_definitions(${name} PRIVATE
    VYK_SOURCE_DIR_PATH="${PROJECT_SOURCE_DIR}" VYK_BINARY_DIR_PATH="${PROJECT_BINARY_DIR}")
  set(shared "")
  foreach(suite IN LISTS A_SHARED)
    add_test(NAME ${name}.${suite} COMMAND ${name} --gtest_filter=${suite}.*)
    set_tests_properties(${name}.${suite} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
    list(APPEND shared "${suite}.*")
  endforeach()
  set(filter "")
  if(shared)
    list(JOIN shared ":" filter)
    set(filter TEST_FILTER "-${filter}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    ${filter}
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
               ENVIRONMENT "VYK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(A_LONG)
    if(NOT A_LONG_TIMEOUT)
      set(A_LONG_TIMEOUT 7200)
    endif()
    list(JOIN A_LONG ":" filter)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_FILTER "${filter}"
      TEST_SUFFIX .full
      PROPERTIES LABELS long TIMEOUT ${A_LONG_TIMEOUT} ENVIRONMENT "VYK_FULL_ROUNDS=1")
  endif()
endfunction()

# vyk_program(NAME SOURCES ... [DEPS ...]): an installed program; its binary
# lands in build/bin so that programs can find each other.
function(vyk_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

# vyk_bench(NAME SOURCES ... [DEPS ...]): a Google Benchmark program, built
# always (so it cannot rot) and run by hand; CTest runs it once briefly with
# the label "bench" so CI proves it still works.
function(vyk_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  add_test(NAME ${name}.smoke COMMAND ${name} --benchmark_min_time=0.01 --benchmark_filter=.)
  # VYK_BENCH_SMOKE tells a benchmark to use its smallest sizes.
  set_tests_properties(${name}.smoke PROPERTIES LABELS bench TIMEOUT 600 ENVIRONMENT VYK_BENCH_SMOKE=1)
endfunction()
