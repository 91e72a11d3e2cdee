#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds, tests and runs with.
# Safe to run again: apt-get only installs what is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake pkg-config ninja-build clang
  # core
  libusb-1.0-0-dev nlohmann-json3-dev libssl-dev libzita-resampler-dev
  # Qt 6
  qt6-base-dev qt6-base-dev-tools libqt6svg6-dev
  # tests, benchmarks and the services they start
  libgtest-dev libgmock-dev libbenchmark-dev umockdev libumockdev-dev
  xvfb xauth dbus
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
