#!/bin/bash
# Builds the two programs (no tests, benchmarks or fuzz targets: only a C++
# compiler, CMake and OpenSSL's headers are needed) and starts the daemon with
# conf/kavrel_zudora.conf, whose log and pid file live in /tmp/kavrel_zudora.
# Run as root, it first creates the system user "kavrel" (the daemon switches
# to it) and hands it that folder. Exits with the start's own status: 0 once
# the agent's workers run, else the daemon's status after its message.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh cmake g++ make libssl-dev
cmake -S "$root" -B build -DKVR_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target kavrel_zudora psprobe
if [ "$(id -u)" -eq 0 ]; then
  id kavrel >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin kavrel
  install -d -m 0755 -o kavrel -g kavrel /tmp/kavrel_zudora
else
  mkdir -p /tmp/kavrel_zudora
fi
pidfile=/tmp/kavrel_zudora/kavrel_zudora.pid
logfile=/tmp/kavrel_zudora/kavrel_zudora.log
status=0
build/kavrel_zudora -c "$root/conf/kavrel_zudora.conf" || status=$?
if [ "$status" -ne 0 ]; then
  echo "the agent did not start (status $status); log: $logfile" >&2
  exit "$status"
fi
echo "kavrel_zudora running (pid $(cat "$pidfile")); log: $logfile"
echo "query: scripts/kvr_get.py agent.ping    stop: kill \$(cat $pidfile)"
