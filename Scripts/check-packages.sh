#!/usr/bin/env bash
# The packages stage: builds the Debian packages (Scripts/build-packages.sh), checks them with
# lintian (no errors) and their fields, installs them with apt-get, runs the installed tool, and
# builds and runs the consumer program against the installed libvantrel-dev (find_package,
# shared and static, and pkg-config). The packages are purged at the end, also when a step failed.
set -euo pipefail
cd "$(dirname "$0")/.."
src="$PWD"
work="$src/build-packages"
debs="$work/debs"
packages=(libvantrel0 libvantrel-dev vantrel-tools vantrel-demo)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
fail() {
  echo "FAIL: $*"
  exit 1
}
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

bash Scripts/build-packages.sh "$debs"
for p in "${packages[@]}"; do
  compgen -G "$debs/${p}_*.deb" >/dev/null || fail "no package $p"
done
debfiles=("$debs"/*.deb)

echo "-- lintian"
lintian --fail-on error --display-info "${debfiles[@]}" || fail "lintian reports errors"
echo "ok   lintian: no errors"

deb() { echo "$debs/$1"_*.deb; }
version="$(dpkg-deb -f "$(deb libvantrel0)" Version)"
for p in libvantrel-dev vantrel-tools vantrel-demo; do
  dpkg-deb -f "$(deb "$p")" Depends | grep -qF "libvantrel0 (= $version)" || fail "$p does not depend on libvantrel0 (= $version)"
done
dpkg-deb -f "$(deb libvantrel-dev)" Depends | grep -qw libserialport-dev || fail "libvantrel-dev does not depend on libserialport-dev"
dpkg-deb -f "$(deb vantrel-tools)" Depends | grep -qw libfmt9 || fail "vantrel-tools: no dependency found on {fmt}"
dpkg-deb -f "$(deb vantrel-tools)" Depends | grep -qw libssl3 || fail "vantrel-tools: no dependency found on OpenSSL (the gateway)"
dpkg-deb -f "$(deb vantrel-demo)" Depends | grep -qw libqt6widgets6 || fail "vantrel-demo: no dependency found on Qt 6 Widgets"
[ "$(dpkg-deb -I "$(deb libvantrel0)" shlibs)" = "libvantrel 0 libvantrel0 (= $version)" ] ||
  fail "libvantrel0 has no shlibs entry for libvantrel.so.0"
echo "ok   dependencies and shlibs ($version)"

remove() {
  local present=()
  for p in "${packages[@]}"; do
    if installed "$p"; then present+=("$p"); fi
  done
  if ((${#present[@]})); then
    echo "-- removing ${present[*]}"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get purge -y -qq "${present[@]}" >/dev/null
  fi
}
trap remove EXIT
for p in "${packages[@]}"; do
  if installed "$p"; then echo "note: $p was installed already; it is replaced, then removed"; fi
done

echo "-- apt-get install ${debfiles[*]##*/}"
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${debfiles[@]}" >/dev/null
for p in "${packages[@]}"; do
  installed "$p" || fail "$p is not installed"
done

[ "$(command -v vantrel)" = /usr/bin/vantrel ] || fail "vantrel is not /usr/bin/vantrel"
out="$(vantrel --version)" || fail "vantrel --version failed"
[[ "$out" == "vantrel "* ]] || fail "vantrel --version printed '$out'"
echo "ok   vantrel --version: $out"
help="$(vantrel gateway --help)" || fail "vantrel gateway --help failed"
[[ "$help" == *"--tls-cert"* ]] || fail "the installed vantrel has no gateway with TLS"
echo "ok   vantrel gateway installed with the tool"
# Whole outputs first: grep -q ending a pipe early would fail it under pipefail.
for exe in /usr/bin/vantrel /usr/bin/VantrelDemo; do
  libs="$(ldd "$exe")"
  grep -Eq "libvantrel.so.0 => /(usr/)?lib/" <<<"$libs" || fail "$exe does not load the installed libvantrel.so.0"
  ! grep "not found" <<<"$libs" || fail "$exe misses a library"
  ! readelf -d "$exe" | grep -E "R(UN)?PATH" || fail "$exe keeps a run path"
done
zcat /usr/share/man/man1/vantrel.1.gz | grep -q '^\.TH VANTREL "1"' || fail "no manual page for vantrel"
for f in /usr/share/applications/VantrelDemo.desktop /usr/share/icons/hicolor/scalable/apps/VantrelDemo.svg \
  /usr/share/vantrel-demo/Introduction.rtf; do
  [ -s "$f" ] || fail "$f is not installed"
done
echo "ok   the tool, its manual page, the demo and its desktop file are installed"

echo "-- the consumer program against the installed libvantrel-dev"
consumer="$src/Tests/consumer"
rm -rf "$work/consumer"
mkdir -p "$work/consumer"
check_run() {
  local exe="$1" linked="$2" out
  if readelf -d "$exe" | grep "NEEDED.*libvantrel.so.0" >/dev/null; then
    [ "$linked" = shared ] || fail "$exe links the shared library, not the static one"
  else
    [ "$linked" = static ] || fail "$exe does not link the shared library"
  fi
  out=$(timeout 30 "$exe") || fail "$exe failed: $out"
  [ "$out" = "register 7: 1234" ] || fail "$exe printed '$out'"
  echo "ok   $exe ($linked): $out"
}
# Nothing but the system's prefix to search.
unset CMAKE_PREFIX_PATH PKG_CONFIG_PATH
for variant in shared static; do
  dir="$work/consumer/find-$variant"
  static=OFF
  if [ "$variant" = static ]; then static=ON; fi
  cmake -S "$consumer" -B "$dir" -DVANTREL_USE_STATIC_LIBS="$static" >/dev/null
  grep -qx "Vantrel_DIR:PATH=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/cmake/Vantrel" "$dir/CMakeCache.txt" ||
    fail "find_package did not take the installed package: $(grep Vantrel_DIR "$dir/CMakeCache.txt")"
  cmake --build "$dir" >/dev/null
  check_run "$dir/vantrel_consumer" "$variant"
done
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror "$consumer/main.cpp" $(pkg-config --cflags --libs vantrel) \
  -o "$work/consumer/pc-shared"
check_run "$work/consumer/pc-shared" shared
