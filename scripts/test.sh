#!/usr/bin/env bash
# Builds and runs the whole test suite: unit and integration tests, the same under
# AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer,
# every fuzz target for a bounded time, and the Windows cross build with its tests under Wine.
# Exits non-zero on any failure.
#   ZUNDRA_SKIP_SANITIZERS=1  only the default preset
#   ZUNDRA_FUZZ_SECONDS=N     seconds per fuzz target (default 20; 0 skips fuzzing)
#   ZUNDRA_WINDOWS=0          skips the Windows cross build and its tests under Wine
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

echo "== layers"
python3 tools/layers/check_layers.py

run_preset() {
  local preset=$1; shift
  echo "== $preset: build"
  ./scripts/build.sh "$preset"
  echo "== $preset: test"
  ctest --preset "$preset" "$@"
}

run_preset default
if [ "${ZUNDRA_SKIP_SANITIZERS:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_preset asan
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_preset tsan -L concurrency
fi

fuzz_seconds=${ZUNDRA_FUZZ_SECONDS:-20}
if [ "$fuzz_seconds" != 0 ]; then
  echo "== fuzz: build"
  ./scripts/build.sh fuzz fuzzers
  for target in build/fuzz/fuzz-bin/*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus="build/fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds="fuzz/corpus/$name"
    echo "== fuzz: $name (${fuzz_seconds}s)"
    args=(-max_total_time="$fuzz_seconds" -rss_limit_mb=2048 "$corpus")
    [ -d "$seeds" ] && args+=("$seeds")
    if ! "$target" "${args[@]}" >"build/fuzz/$name.log" 2>&1; then
      tail -n 40 "build/fuzz/$name.log"
      echo "fuzz target $name failed"
      exit 1
    fi
  done
fi
if [ "${ZUNDRA_WINDOWS:-1}" != 0 ]; then
  # Unit tests and the two programs' end-to-end test; the other integration tests are Linux's.
  run_preset win64
fi
echo "== all tests passed"
