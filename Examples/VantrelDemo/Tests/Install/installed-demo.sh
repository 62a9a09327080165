#!/usr/bin/env bash
# The installed demo, started from a prefix it cannot write, keeps its files in
# $XDG_CONFIG_HOME/VantrelDemo: a folder it makes with mode 0700, settings seeded from beside the
# program, the log written there. Usage: installed-demo.sh BUILD_DIR
set -euo pipefail
build="$1"
tmp="$(mktemp -d)"
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  chmod -R u+w "$tmp" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" --component demo >/dev/null
for f in bin/VantrelDemo share/vantrel-demo/Introduction.rtf share/applications/VantrelDemo.desktop \
         share/icons/hicolor/scalable/apps/VantrelDemo.svg; do
  [[ -e "$prefix/$f" ]] || { echo "FAIL: $f not installed"; exit 1; }
done
# A packaged seed beside the program: file logging on, a port that does not exist.
printf '[General]\nLogTransactionsToFile=1\n[ModbusConnection1]\nPort=/nonexistent/ttyInstalled\n' \
  >"$prefix/bin/VantrelDemo.dat"
chmod -R a-w "$prefix"
chmod 755 "$tmp"
mkdir -p "$tmp/config" "$tmp/home"

# Root may write anywhere: run as nobody then, as an ordinary user would.
run=()
if [[ "$(id -u)" == 0 ]]; then
  chown 65534 "$tmp/config" "$tmp/home"
  run=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" "${run[@]}" "$prefix/bin/VantrelDemo" >"$tmp/out.log" 2>&1 &
pid=$!

data="$tmp/config/VantrelDemo"
log="$data/TransactionLog.txt"
for _ in $(seq 200); do
  grep -q "Opening Modbus connection on /nonexistent/ttyInstalled..." "$log" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "Opening Modbus connection on /nonexistent/ttyInstalled..." "$log" 2>/dev/null; then
  echo "FAIL: no log in $data"; ls -la "$data" 2>&1 || true; cat "$tmp/out.log"; exit 1
fi
grep -q "Welcome" "$log" || { echo "FAIL: no welcome lines"; exit 1; }
mode="$(stat -c %a "$data")"
[[ "$mode" == 700 ]] || { echo "FAIL: $data has mode $mode"; exit 1; }
leftovers="$(find "$prefix" -newer "$prefix/bin/VantrelDemo.dat" -type f)"
[[ -z "$leftovers" ]] || { echo "FAIL: written into the prefix: $leftovers"; exit 1; }
echo "ok: the installed demo keeps its files in $data"
