#!/usr/bin/env bash
# Cross-builds the Windows x64 dependencies from Debian's sources into a cache folder keyed on
# the source versions and the compiler version. A second run with the same key builds nothing.
# Prints the cache prefix on its last line. Run scripts/setup.sh first.
set -euo pipefail

# Source package versions the archive still serves; raise them together with the key.
openssl_version=3.0.20-1~deb12u2
sodium_version=1.0.18-1+deb12u1
sqlite_version=3.40.1-2+deb12u2
fmt_version=9.1.0+ds1-2

host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
compiler_version=$($cxx -dumpfullversion)
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
asio_version=$(dpkg-query -W -f='${Version}' libasio-dev)

key_text="openssl=$openssl_version sodium=$sodium_version sqlite=$sqlite_version fmt=$fmt_version"
key_text+=" gtest=$gtest_version asio=$asio_version gcc=$compiler_version"
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)

# A fixed path: the .pc files and OpenSSL's built-in directories hold the absolute prefix.
cache_root=${ZUNDRA2_WIN64_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zundra2-win64-deps}
prefix=$cache_root/$key
mkdir -p "$prefix"
ln -sfn "$key" "$cache_root/current"
jobs=${ZUNDRA2_JOBS:-2}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

log() { printf 'win64-deps: %s\n' "$*" >&2; }

# fetch PACKAGE VERSION: downloads the source package into $work/PACKAGE, echoes the folder.
fetch() {
  local dir=$work/$1
  mkdir -p "$dir"
  (cd "$dir" && apt-get source --download-only -qq "$1=$2" >/dev/null 2>&1) || {
    log "cannot download the source of $1 $2; pin a version 'apt-cache showsrc $1' lists"
    exit 1
  }
  echo "$dir"
}

# unpack DIR: unpacks the orig tarball of DIR into DIR/src, echoes that folder.
unpack() {
  local orig
  orig=$(ls "$1"/*.orig.tar.* | grep -v '\.asc$' | grep -v -- '-www' | head -n1)
  mkdir -p "$1/src"
  tar -xf "$orig" -C "$1/src" --strip-components=1
  echo "$1/src"
}

# built NAME: true when NAME is already in the cache.
built() { [ -e "$prefix/.built-$1" ]; }
mark() { touch "$prefix/.built-$1"; }

cmake_cross() {
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$build" -j "$jobs" >/dev/null
  cmake --install "$build" >/dev/null
}

if ! built asio; then
  log "asio (headers)"
  mkdir -p "$prefix/asio-include"
  cp -r /usr/include/asio /usr/include/asio.hpp "$prefix/asio-include/"
  mark asio
fi

if ! built gtest; then
  log "googletest $gtest_version"
  cmake_cross /usr/src/googletest "$work/gtest-build" -Dgtest_disable_pthreads=OFF
  mark gtest
fi

if ! built fmt; then
  log "fmt $fmt_version"
  src=$(unpack "$(fetch fmtlib "$fmt_version")")
  cmake_cross "$src" "$work/fmt-build" -DFMT_TEST=OFF -DFMT_DOC=OFF
  mark fmt
fi

if ! built sqlite; then
  log "sqlite $sqlite_version (amalgamation)"
  src=$(unpack "$(fetch sqlite3 "$sqlite_version")")
  (cd "$src" && ./configure --disable-tcl >/dev/null && make sqlite3.c >/dev/null)
  mkdir -p "$prefix/include" "$prefix/lib"
  $cc -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -c "$src/sqlite3.c" -o "$work/sqlite3.o"
  $host-ar rcs "$prefix/lib/libsqlite3.a" "$work/sqlite3.o"
  cp "$src/sqlite3.h" "$src/sqlite3ext.h" "$prefix/include/"
  mark sqlite
fi

if ! built sodium; then
  log "libsodium $sodium_version"
  src=$(unpack "$(fetch libsodium "$sodium_version")")
  (cd "$src" && { [ -x configure ] || ./autogen.sh -s >/dev/null 2>&1; } &&
    ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
      CC="$cc" >/dev/null && make -j "$jobs" >/dev/null && make install >/dev/null)
  mark sodium
fi

if ! built openssl; then
  log "openssl $openssl_version"
  src=$(unpack "$(fetch openssl "$openssl_version")")
  (cd "$src" && ./Configure mingw64 no-shared no-tests --cross-compile-prefix=$host- \
      --prefix="$prefix" --libdir=lib >/dev/null &&
    make -j "$jobs" build_libs >/dev/null && make install_dev >/dev/null)
  mark openssl
fi

echo "$prefix"
