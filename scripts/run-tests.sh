#!/bin/bash
# Installs what is missing, builds the agent twice (plain, and with
# AddressSanitizer + UndefinedBehaviorSanitizer), the fuzz targets and the
# agent alone without OpenSSL, then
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
# The agent alone built without OpenSSL, for the tests of its refusals.
cmake -S "$root" -B build-notls -DKVR_TLS=OFF -DKVR_WERROR=ON -DKVR_TESTS=OFF >/dev/null
cmake --build build-notls -j "$(nproc)" --target kavrel_zudora
export KVR_NOTLS_AGENT="$root/build-notls/kavrel_zudora"

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "== unit tests (plain build)"
ctest --test-dir build --output-on-failure -j "$(nproc)"
echo "== unit tests (sanitizer build)"
ctest --test-dir build-asan --output-on-failure -j "$(nproc)"

# The integration suites and the fuzz targets mostly wait on sockets, timers
# and child processes, so the fuzz targets run beside the suites; each writes
# its own log, printed in full once all have ended. The sanitizer suite
# starts when the plain one has ended: side by side, twice the writers,
# logrotate runs and readers of the rotation tests compete for the
# processors, and the windows those tests probe (a copy and truncate landing
# between two reads) widen until one of them is hit.
# Each suite also spreads its tests over a few workers (pytest-xdist), a
# third of the processors each, between 2 and 4: the tests mostly wait, so
# two workers pay even on a small machine.
workers=$(( $(nproc) / 3 ))
workers=$(( workers < 2 ? 2 : workers > 4 ? 4 : workers ))
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
KVR_BUILD_DIR="$root/build" /usr/bin/python3 -m pytest -q -n "$workers" tests/integration >"$logs/plain" 2>&1 &
plain=$!
# Workers end through exit() with memory still reachable from their stacks.
(
  while kill -0 "$plain" 2>/dev/null; do sleep 1; done
  ASAN_OPTIONS="abort_on_error=1:detect_leaks=0" KVR_BUILD_DIR="$root/build-asan" \
    exec /usr/bin/python3 -m pytest -q -n "$workers" tests/integration >"$logs/asan" 2>&1
) &
asan=$!
(
  for target in build-fuzz/tests/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    corpus="$(mktemp -d)"
    echo "$(basename "$target"):"
    # A crash fails the pipeline, which ends this subshell with its status.
    # Inputs may grow past 2048 bytes, the edge of most of the agent's buffers.
    "$target" -max_total_time="$FUZZ_SECONDS" -max_len=8192 -timeout=10 -print_final_stats=1 "$corpus" 2>&1 | tail -3
    rm -rf "$corpus"
  done
) >"$logs/fuzz" 2>&1 &
fuzz=$!

failed=0
for job in plain asan fuzz; do
  case $job in plain) pid=$plain; title="integration tests (plain build)";;
               asan) pid=$asan; title="integration tests (sanitizer build)";;
               fuzz) pid=$fuzz; title="fuzz targets (${FUZZ_SECONDS}s each)";; esac
  status=0
  wait "$pid" || status=$?
  echo "== $title"
  cat "$logs/$job"
  if [ "$status" -ne 0 ]; then
    echo "== $title FAILED (status $status)"
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1
echo "all tests passed"
