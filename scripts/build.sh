#!/usr/bin/env bash
# Configures and builds one preset: scripts/build.sh [preset] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
shift || true
cmake --preset "$preset" -DZUNDRA_WERROR=ON "$@" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
