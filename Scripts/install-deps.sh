#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the peers need; only what is missing.
set -euo pipefail

PACKAGES=(
  g++ cmake make pkg-config
  libgtest-dev libbenchmark-dev
  libserialport-dev
  qt6-base-dev qt6-serialbus-dev xvfb xauth fonts-dejavu-core socat
  clang libclang-rt-14-dev clang-format
  libmodbus-dev mbpoll python3 python3-pymodbus python3-serial python3-serial-asyncio
  libcli11-dev libfmt-dev
  g++-mingw-w64-x86-64-posix googletest wine64 wine
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
