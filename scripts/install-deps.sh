#!/bin/bash
# Installs the Debian packages that are missing: those named as arguments, or
# without arguments every package of scripts/packages.txt. Uses sudo when not
# run as root.
set -euo pipefail
cd "$(dirname "$0")"
if [ $# -gt 0 ]; then
  wanted=("$@")
else
  mapfile -t wanted < <(grep -v '^#' packages.txt | grep -v '^$')
fi
missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  # The servers among the packages (nsd, nginx, sshd, vsftpd, dovecot, inetd)
  # are started by the tests with configurations of their own on loopback:
  # the packages must not start them on the host's addresses or take its
  # mail. policy-rc.d tells the package scripts not to.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    trap '$SUDO rm -f "$policy"' EXIT
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=300 "${missing[@]}"
fi
