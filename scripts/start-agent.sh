#!/bin/bash
# Installs what is missing, builds the agent and starts the daemon with
# conf/kavrel_zudora.conf.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh
scripts/build.sh build
exec build/kavrel_zudora -c "$root/conf/kavrel_zudora.conf"
