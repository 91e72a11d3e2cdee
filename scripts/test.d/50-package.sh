#!/usr/bin/env bash
# The Debian package: builds it, checks its desktop files, installs it on this machine,
# runs the installed programs in demo mode from their installed paths, and removes it.
set -euo pipefail
deb=$(scripts/package | tail -n 1)
echo "package: $deb"
dpkg-deb -f "$deb" Package Version Section Depends Recommends
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$deb" "$tmp/root"
desktop-file-validate "$tmp/root/usr/share/applications/com.zel.zelNova.k5pluspro.desktop"
appstreamcli validate --no-net "$tmp/root/usr/share/metainfo/com.zel.zelNova.k5pluspro.metainfo.xml"
test -f "$tmp/root/usr/lib/udev/rules.d/70-k5-pro.rules"
test -x "$tmp/root/usr/lib/x86_64-linux-gnu/k5-pro-controller/K5ProLaunchHelper" -o \
     -x "$tmp/root/usr/lib/k5-pro-controller/K5ProLaunchHelper"

# Installing needs root (or sudo without a password). A developer's machine without either
# only checks the package's contents; in CI (CI or K5_CI set) that is a failure, since the
# installed programs would go untested.
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    as_root=(sudo -n)
  elif [ -n "${CI:-}" ] || [ -n "${K5_CI:-}" ]; then
    echo "not root and no sudo: the package cannot be installed and run (required in CI)" >&2
    exit 1
  else
    echo "not root: the package is not installed here"
    exit 0
  fi
fi
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "./$deb" >/dev/null
trap 'DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get remove -y -qq k5-pro-controller >/dev/null || true; rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_STATE_HOME="$tmp/home/.state"
mkdir -p "$HOME"
echo "installed: $(command -v k5ctl) $(command -v k5-pro-controller)"
/usr/bin/k5ctl --demo status | grep -q "Serial: *1A2B3C4D" || { echo "k5ctl status failed"; exit 1; }
/usr/bin/k5ctl --demo set mic-gain 33 >/dev/null
test "$(/usr/bin/k5ctl --demo get mic-gain)" = 33
QT_QPA_PLATFORM=offscreen /usr/bin/k5-pro-controller --demo --exit-after-shown --settings "$tmp/panel.conf" >/dev/null \
  || { echo "the installed panel did not start"; exit 1; }
test -f /usr/share/man/man1/k5ctl.1.gz
echo "installed package: k5ctl and the panel ran from /usr/bin"
