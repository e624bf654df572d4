#!/bin/bash
# Installs a built agent system-wide: the programs under /usr/local, the
# configuration (kept when it exists), the user "kavrel" and the systemd unit.
# usage: sudo packaging/install.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
install -m 0755 "$build/kavrel_zudora" /usr/local/sbin/kavrel_zudora
[ -x "$build/psprobe" ] && install -m 0755 "$build/psprobe" /usr/local/bin/psprobe
if [ ! -e /usr/local/etc/kavrel_zudora.conf ]; then
  sed -e 's|^PidFile=.*|PidFile=/run/kavrel_zudora/kavrel_zudora.pid|' \
      -e 's|^LogFile=.*|LogFile=/var/log/kavrel_zudora.log|' \
      "$root/conf/kavrel_zudora.conf" > /usr/local/etc/kavrel_zudora.conf
fi
id kavrel >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin kavrel
touch /var/log/kavrel_zudora.log && chown kavrel /var/log/kavrel_zudora.log
install -m 0644 "$root/packaging/kavrel_zudora.service" /etc/systemd/system/kavrel_zudora.service
command -v systemctl >/dev/null && systemctl daemon-reload || true
echo "installed; start with: systemctl enable --now kavrel_zudora"
