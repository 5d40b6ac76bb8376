# Windows x64 cross build with Debian's mingw-w64 (POSIX thread model); tests run under Wine.
# The dependencies come from scripts/win64-deps.sh; ZUNDRA2_WIN64_DEPS names its cache prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_zundra_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_zundra_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_zundra_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_zundra_host}-windres)

if(NOT ZUNDRA2_WIN64_DEPS)
  if(DEFINED ENV{ZUNDRA2_WIN64_DEPS})
    set(ZUNDRA2_WIN64_DEPS $ENV{ZUNDRA2_WIN64_DEPS})
  else()
    set(ZUNDRA2_WIN64_DEPS $ENV{HOME}/.cache/zundra2-win64-deps/current)
  endif()
endif()
get_filename_component(ZUNDRA2_WIN64_DEPS "${ZUNDRA2_WIN64_DEPS}" REALPATH)
set(ZUNDRA2_WIN64_DEPS ${ZUNDRA2_WIN64_DEPS} CACHE PATH "Prefix of the cross-built dependencies")
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZUNDRA2_WIN64_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_zundra_host} ${ZUNDRA2_WIN64_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${ZUNDRA2_WIN64_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(OPENSSL_ROOT_DIR ${ZUNDRA2_WIN64_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)
# Asio from a folder of its own: /usr/include would shadow mingw's C headers.
set(ASIO_INCLUDE_DIR ${ZUNDRA2_WIN64_DEPS}/asio-include)

# Wine runs the test programs; its prefix lives inside the build tree, never in ~/.wine.
find_program(ZUNDRA_WINE_LOADER NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
set(ZUNDRA_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR env;WINEDEBUG=-all;WINEPREFIX=${ZUNDRA_WINE_PREFIX};${ZUNDRA_WINE_LOADER})
