#!/usr/bin/env bash
# Cross-builds the Windows client (Tests/wine) with mingw-w64 and runs it under Wine against
# the libmodbus RTU server of the interop tests, over a pseudo-terminal pair whose one end the
# Wine prefix maps as COM5. Needs g++-mingw-w64-x86-64-posix, wine64, socat and libmodbus-dev
# (Scripts/install-deps.sh). BUILD_DIR (default build-wine) holds the build and the prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="$root/${BUILD_DIR:-build-wine}"
jobs="${JOBS:-1}"
mkdir -p "$build"

nice -n 19 cmake -S Tests/wine -B "$build/client" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
nice -n 19 cmake --build "$build/client" -j"$jobs" --target vantrel_wine_client
# shellcheck disable=SC2046
nice -n 19 cc -O1 -Wall -Werror -o "$build/libmodbus_rtu_server" Tests/interop/peers/libmodbus_rtu_server.c \
  $(pkg-config --cflags --libs libmodbus)

# The launcher, not wine64 itself: started without its preloader, wine64 at times fails to map
# its shared memory.
wine_bin="$(command -v wine || echo /usr/lib/wine/wine64)"
wineserver_bin="$(command -v wineserver || echo /usr/lib/wine/wineserver)"
export WINEPREFIX="$build/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

socat_pid="" server_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$socat_pid" ] && kill "$socat_pid" 2>/dev/null || true
  # Ends the wineserver of this prefix only.
  timeout 20 "$wineserver_bin" -k 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

# One wineserver for the whole run (ended by the cleanup), so that the registry's volatile
# keys written below last until the client reads them.
# The wineserver wants its prefix folder to exist; wineboot fills it.
mkdir -p "$WINEPREFIX"
"$wineserver_bin" -p >/dev/null 2>&1
timeout 180 "$wine_bin" wineboot --init >/dev/null 2>&1 || {
  echo "wineboot failed" >&2
  exit 1
}

rm -f "$build/tty.server" "$build/tty.client"
socat pty,rawer,link="$build/tty.server" pty,rawer,link="$build/tty.client" &
socat_pid=$!
for _ in $(seq 100); do
  [ -e "$build/tty.server" ] && [ -e "$build/tty.client" ] && break
  sleep 0.1
done
[ -e "$build/tty.client" ] || {
  echo "socat made no pseudo-terminals" >&2
  exit 1
}
ln -sfn "$(readlink -f "$build/tty.client")" "$WINEPREFIX/dosdevices/com5"

rm -f "$build/server.in" "$build/server.out"
mkfifo "$build/server.in"
"$build/libmodbus_rtu_server" "$build/tty.server" 1 <"$build/server.in" >"$build/server.out" &
server_pid=$!
# Holding the fifo open keeps the server running; closing it ends the server.
exec 3>"$build/server.in"
for _ in $(seq 100); do
  grep -q READY "$build/server.out" 2>/dev/null && break
  sleep 0.1
done
grep -q READY "$build/server.out" || {
  echo "the libmodbus server did not start" >&2
  exit 1
}

# The port list as the registry gives it: in its enumeration order (Wine's is by value name),
# string values only.
serialcomm='HKLM\HARDWARE\DEVICEMAP\SERIALCOMM'
# The key is volatile and Wine fills it anew at start: its values are replaced, not the key,
# and the one wineserver started above keeps them until the client has run.
timeout 60 "$wine_bin" reg delete "$serialcomm" /va /f >/dev/null
timeout 60 "$wine_bin" reg add "$serialcomm" /v '\Device\Serial0' /t REG_SZ /d COM3 /f >/dev/null
timeout 60 "$wine_bin" reg add "$serialcomm" /v '\Device\Serial1' /t REG_SZ /d COM1 /f >/dev/null
timeout 60 "$wine_bin" reg add "$serialcomm" /v '\Device\Serial2' /t REG_DWORD /d 5 /f >/dev/null

timeout 120 "$wine_bin" "$build/client/vantrel_wine_client.exe" COM5 1 COM3,COM1
