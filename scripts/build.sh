#!/usr/bin/env bash
# Configures and builds one preset: scripts/build.sh [preset] [build targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
shift || true
# The Windows build's dependencies are cross-built once into a cache (a no-op when present).
if [ "$preset" = win64 ]; then ./scripts/win64-deps.sh >/dev/null; fi
cmake --preset "$preset" -DZUNDRA_WERROR=ON >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build --preset "$preset" -j "$(nproc)" "${targets[@]}"
