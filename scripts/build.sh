#!/usr/bin/env bash
# Configures and builds one preset: scripts/build.sh [preset] [build targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
shift || true
# The Windows build's dependencies are cross-built once into a cache (a no-op when present);
# the build takes them from wherever the cache lives.
configure=(-DZUNDRA_WERROR=ON)
if [ "$preset" = win64 ]; then
  deps=$(./scripts/win64-deps.sh | tail -n1)
  configure+=(-DZUNDRA2_WIN64_DEPS="$deps")
fi
cmake --preset "$preset" "${configure[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build --preset "$preset" -j "$(nproc)" "${targets[@]}"
