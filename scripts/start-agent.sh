#!/bin/bash
# Installs what is missing, builds the agent and starts the daemon with
# conf/kavrel_zudora.conf. Run as root, it first creates the system user
# "kavrel" (the daemon switches to it) and the folder of the sample
# configuration's log and pid file, /tmp/kavrel_zudora, owned by that user.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh
scripts/build.sh build
if [ "$(id -u)" -eq 0 ]; then
  id kavrel >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin kavrel
  install -d -m 0755 -o kavrel -g kavrel /tmp/kavrel_zudora
else
  mkdir -p /tmp/kavrel_zudora
fi
pidfile=/tmp/kavrel_zudora/kavrel_zudora.pid
logfile=/tmp/kavrel_zudora/kavrel_zudora.log
build/kavrel_zudora -c "$root/conf/kavrel_zudora.conf"
# The command returns once the daemon has detached: check that it runs.
for _ in 1 2 3 4 5 6 7 8 9 10; do
  [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null && break
  sleep 0.2
done
if ! { [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }; then
  echo "the agent did not start; end of $logfile:" >&2
  tail -n 20 "$logfile" >&2 || true
  exit 1
fi
echo "kavrel_zudora running (pid $(cat "$pidfile")); log: $logfile"
echo "query: scripts/kvr_get.py agent.ping    stop: kill \$(cat $pidfile)"
