#!/bin/bash
# Runs the file item benchmark of a build (default build/) with its default
# sizes, or with the sizes given: big-file-MB log-MB regexp-MB.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KVR_BUILD_DIR:-$root/build}"
exec "$build/bench/bench_file_items" "$@"
