#!/usr/bin/env bash
# Builds and runs the service in console mode with a local data directory (Ctrl+C ends it).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh default
export ZUNDRA2_DATA_DIR="${ZUNDRA2_DATA_DIR:-$PWD/.data}"
exec ./build/default/bin/Zundra.Service "$@"
