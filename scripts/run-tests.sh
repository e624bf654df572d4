#!/bin/bash
# Installs what is missing, builds the agent twice (plain, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and the fuzz targets, then
# runs every test: unit tests and integration tests on both builds, and each
# fuzz target for a bounded time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
FUZZ_SECONDS="${FUZZ_SECONDS:-30}"

scripts/install-deps.sh

# Warnings are errors here; a packager's build only shows them.
scripts/build.sh build -DKVR_WERROR=ON -DKVR_TESTS=ON
scripts/build.sh build-asan -DKVR_WERROR=ON -DKVR_TESTS=ON -DKVR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
CC=clang CXX=clang++ scripts/build.sh build-fuzz -DKVR_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "== unit tests (plain build)"
ctest --test-dir build --output-on-failure -j "$(nproc)"
echo "== unit tests (sanitizer build)"
ctest --test-dir build-asan --output-on-failure -j "$(nproc)"

echo "== integration tests (plain build)"
KVR_BUILD_DIR="$root/build" /usr/bin/python3 -m pytest -q tests/integration
echo "== integration tests (sanitizer build)"
# Workers end through exit() with memory still reachable from their stacks.
ASAN_OPTIONS="abort_on_error=1:detect_leaks=0" KVR_BUILD_DIR="$root/build-asan" \
  /usr/bin/python3 -m pytest -q tests/integration

echo "== fuzz targets (${FUZZ_SECONDS}s each)"
for target in build-fuzz/tests/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  corpus="$(mktemp -d)"
  "$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 -print_final_stats=1 "$corpus" 2>&1 | tail -3
  rm -rf "$corpus"
done
echo "all tests passed"
