# Helpers shared by the test, benchmark and fuzz folders.
include_guard(GLOBAL)

# kelo_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>] [TIMEOUT <s>])
# One GoogleTest executable whose cases are registered with CTest one by one.
# Label "tsan" marks tests that the ThreadSanitizer build runs too.
function(kelo_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  find_package(GTest REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE KELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  include(GoogleTest)
  # Discovered tests take one label: the given ones joined by "-" (CTest's -L is a regex, so
  # "-L tsan" still selects "kcl-tsan").
  string(REPLACE ";" "-" labels "${ARG_LABELS}")
  if("tsan" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY KELO_TSAN_TESTS ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# kelo_add_fuzzer(<name> SOURCES <files...> [LIBS <targets...>])
# A libFuzzer target; scripts/fuzz runs every one of them for a bounded time.
function(kelo_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY KELO_FUZZERS ${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
endfunction()

# kelo_add_benchmark(<name> SOURCES <files...> [LIBS <targets...>])
# A Google Benchmark executable; a short smoke run is registered with CTest (label "bench").
function(kelo_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  set_property(GLOBAL APPEND PROPERTY KELO_RELEASE_CHECKS ${name})
  if(KELO_TESTS)
    add_test(NAME ${name}.smoke COMMAND ${name} --benchmark_min_time=0.01)
    set_tests_properties(${name}.smoke PROPERTIES LABELS bench TIMEOUT 600)
  endif()
endfunction()

# kelo_against_bandforge(<target>)
# A test or benchmark that starts Bandforge (the end-to-end host, BANDFORGE_E2E_HOST) and loads the
# shipped library (KAPI_LIBRARY).
function(kelo_against_bandforge target)
  target_compile_definitions(${target} PRIVATE
    BANDFORGE_E2E_HOST="$<TARGET_FILE:bandforge-e2e-host>"
    KAPI_LIBRARY="$<TARGET_FILE:kapi>")
  add_dependencies(${target} bandforge-e2e-host kapi)
endfunction()

# kelo_real_library_against_bandforge(<target>)
# The same with the real library's test build (KAPI_REAL_LIBRARY: what ships, plus its seams).
function(kelo_real_library_against_bandforge target)
  target_compile_definitions(${target} PRIVATE
    BANDFORGE_E2E_HOST="$<TARGET_FILE:bandforge-e2e-host>"
    KAPI_REAL_LIBRARY="$<TARGET_FILE:kapi-real-test>")
  add_dependencies(${target} bandforge-e2e-host kapi-real-test)
endfunction()

# kelo_add_valgrind_test(<name> SOURCES <files...> [LIBS <targets...>])
# A plain program run under valgrind's memcheck; a report fails it. Used for the constant-time
# checks, which mark secret bytes undefined so that any branch or index on them is reported.
# Only in builds without sanitizers (valgrind cannot run them).
function(kelo_add_valgrind_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(KELO_SANITIZE OR KELO_FUZZ)
    return()
  endif()
  find_program(VALGRIND valgrind)
  if(NOT VALGRIND)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY KELO_RELEASE_CHECKS ${name})
  add_test(NAME ${name}
    COMMAND ${VALGRIND} --tool=memcheck --error-exitcode=42 --track-origins=yes --quiet $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS valgrind TIMEOUT 900)
endfunction()

# kelo_add_check_targets()
# After every folder is added: "tsan-checks" builds the programs of the tests labelled tsan,
# "release-checks" the valgrind checks and benchmarks, so the sanitizer and release trees of
# scripts/test build only what they run.
function(kelo_add_check_targets)
  get_property(tsan GLOBAL PROPERTY KELO_TSAN_TESTS)
  get_property(release GLOBAL PROPERTY KELO_RELEASE_CHECKS)
  add_custom_target(tsan-checks)
  if(tsan)
    add_dependencies(tsan-checks ${tsan})
  endif()
  add_custom_target(release-checks)
  if(release)
    add_dependencies(release-checks ${release})
  endif()
endfunction()

# kelo_add_kapi_doubles(): the API layer's test doubles (tests/api/fakes), added once by whichever of
# tests/, bench/ and fuzz/ needs them first.
macro(kelo_add_kapi_doubles)
  if(NOT TARGET kapi-fake-kcl)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/api/fakes ${CMAKE_BINARY_DIR}/tests/api/fakes)
  endif()
endmacro()
