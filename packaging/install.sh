#!/bin/bash
# Installs a built agent system-wide with cmake --install (prefix /usr/local
# unless the build chose another), then makes what the Debian package's
# maintainer scripts would: the user kavrel and its log folder.
# usage: packaging/install.sh [BUILD_DIR]   (as root, or through sudo)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO cmake --install "$build"
id kavrel >/dev/null 2>&1 || $SUDO useradd --system --no-create-home --shell /usr/sbin/nologin kavrel
$SUDO install -d -m 0750 -o kavrel -g kavrel /var/log/kavrel_zudora
if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
  $SUDO systemctl daemon-reload
  echo "installed; start with: systemctl enable --now kavrel_zudora"
else
  echo "installed"
fi
