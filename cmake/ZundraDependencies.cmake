# Third-party libraries, all from Debian packages (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
# zundra2ctl's command line (Linux builds for now); CLI11 is header-only.
if(NOT WIN32)
  find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
  add_library(zundra_cli11 INTERFACE)
  target_include_directories(zundra_cli11 SYSTEM INTERFACE ${CLI11_INCLUDE_DIR})
  # g++ 12 reports std::string code inlined from CLI11's parser as a possible null dereference
  # at -O2, past the system-header exemption, as with Asio.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(zundra_cli11 INTERFACE -Wno-null-dereference)
  endif()
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(zundra_asio INTERFACE)
target_include_directories(zundra_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(zundra_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(zundra_asio INTERFACE Threads::Threads)
# g++ 12 reports Asio's own inlined scheduler code as a possible null dereference at -O2; the
# system-header exemption does not reach warnings raised after inlining.
# Under ThreadSanitizer it also flags the fences inside Asio's own executors.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(zundra_asio INTERFACE -Wno-null-dereference)
  if("thread" IN_LIST ZUNDRA_SANITIZE)
    target_compile_options(zundra_asio INTERFACE -Wno-tsan)
  endif()
endif()
# Asio expects clang's coroutines beside libc++ only; with libstdc++ they come from <coroutine>.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(zundra_asio INTERFACE ASIO_HAS_CO_AWAIT=1)
  # clang 14 fails to emit the function sanitizer's data for coroutines built with coverage.
  target_compile_options(zundra_asio INTERFACE -fno-sanitize=function)
endif()

if(ZUNDRA_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(ZUNDRA_BENCH)
  find_package(benchmark REQUIRED)
endif()
