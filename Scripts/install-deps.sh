#!/usr/bin/env bash
# Installs the Debian packages one or more purposes need; only what is missing.
#   Scripts/install-deps.sh [PURPOSE...]   (default: test)
#   example   build the library, the examples, the demo and the vantrel tool (tests off), run the
#             examples, and show the demo: against a pymodbus server on a display, or its
#             pictures under Xvfb without one
#   test      the plain tree: all of example, GoogleTest, Google Benchmark, Qt SerialBus (a
#             benchmark peer), the interoperability peers (libmodbus, mbpoll, pymodbus) and
#             openssl (the gateway's tests make their own certificates) and tshark (reads the
#             tool's pcap captures back; asks nothing when noninteractive)
#   format    clang-format
#   fuzz      all of test, and clang with its sanitizer and libFuzzer runtimes
#   windows   mingw-w64, GoogleTest's sources, Wine, the native peers of the Windows stage, and
#             the {fmt} and CLI11 headers that vantrel.exe is built with
#   packages  all of example, and what builds and checks the Debian packages (dpkg-dev,
#             help2man, lintian)
set -euo pipefail

build=(g++ cmake make pkg-config libserialport-dev)
peers=(socat python3 python3-pymodbus python3-serial python3-serial-asyncio)
example=("${build[@]}" qt6-base-dev qt6-charts-dev libqt6opengl6-dev libcli11-dev libfmt-dev libssl-dev xvfb xauth fonts-dejavu-core "${peers[@]}")
test=("${example[@]}" libgtest-dev libbenchmark-dev qt6-serialbus-dev libmodbus-dev mbpoll openssl tshark)

usage() {
  echo "usage: Scripts/install-deps.sh [example|test|format|fuzz|windows|packages...]   (default: test)" >&2
}
((${#@})) || set -- test
PACKAGES=()
for purpose in "$@"; do
  case "$purpose" in
    example) PACKAGES+=("${example[@]}") ;;
    test) PACKAGES+=("${test[@]}") ;;
    format) PACKAGES+=(clang-format) ;;
    fuzz) PACKAGES+=("${test[@]}" clang libclang-rt-14-dev) ;;
    windows) PACKAGES+=(gcc make cmake pkg-config libmodbus-dev mbpoll "${peers[@]}"
      g++-mingw-w64-x86-64-posix googletest wine64 wine libcli11-dev libfmt-dev) ;;
    packages) PACKAGES+=("${example[@]}" dpkg-dev file help2man lintian) ;;
    -h | --help) usage; exit 0 ;;
    *) echo "unknown purpose '$purpose'" >&2; usage; exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${PACKAGES[@]}" | sort -u); do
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
