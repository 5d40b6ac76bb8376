# One place for warnings, sanitizers and test labels.

add_library(zundra_options INTERFACE)
target_compile_options(zundra_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wnull-dereference -Wimplicit-fallthrough
  $<$<BOOL:${ZUNDRA_WERROR}>:-Werror>)
target_include_directories(zundra_options INTERFACE ${CMAKE_SOURCE_DIR}/src)

if(ZUNDRA_SANITIZE)
  string(REPLACE ";" "," _zundra_san "${ZUNDRA_SANITIZE}")
  add_compile_options(-fsanitize=${_zundra_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_zundra_san})
endif()
if(ZUNDRA_FUZZ)
  # Everything is instrumented for coverage; only the fuzz executables link the libFuzzer main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# zundra_add_library(NAME SOURCES ... [DEPS ...])
function(zundra_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC zundra_options ${ARG_DEPS})
endfunction()

# zundra_add_test(NAME SOURCES ... [DEPS ...] [LABELS unit|integration [concurrency]]
#                 [RESOURCE_LOCK name])
# Tests labelled "concurrency" also run under ThreadSanitizer in CI. Tests naming the same
# resource lock never run at the same time (for names one system session holds only once).
function(zundra_add_test name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  set(_lock)
  if(ARG_RESOURCE_LOCK)
    set(_lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE zundra_options ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests-bin)
  # One label string per test ("unit_concurrency"): ctest -L takes a regular expression, so
  # -L unit and -L concurrency both select it.
  string(REPLACE ";" "_" _labels "${ARG_LABELS}")
  # Listing the tests starts the program; under Wine a cold start on a busy machine takes
  # longer than the default 5 s. Interception never attaches to the machine's cgroups from a
  # test: a test that wants it names a cgroup of its own.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${_labels}" TIMEOUT 300 ENVIRONMENT "ZUNDRA_CGROUP=/nonexistent/zundra-tests-attach-nowhere" ${_lock}
               ${ZUNDRA_TEST_FIXTURES}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()

# zundra_add_helper_program(NAME SOURCES ... [DEPS ...]): small child programs used by tests.
function(zundra_add_helper_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE zundra_options ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests-bin)
endfunction()

# zundra_add_bench(NAME SOURCES ... [DEPS ...])
function(zundra_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE zundra_options ${ARG_DEPS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-bin)
endfunction()

# zundra_add_fuzzer(NAME SOURCES ... [DEPS ...])
function(zundra_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE zundra_options ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-bin)
  add_dependencies(fuzzers ${name})
endfunction()
