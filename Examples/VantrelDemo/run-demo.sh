#!/usr/bin/env bash
# Starts the demo with someone to talk to: a pymodbus server (address 1, Modbus ASCII, 100 items
# of each kind) on the far end of a socat null-modem. A first run writes the demo's settings
# for that line; later runs keep what was changed in the demo. Ends with the demo's window.
# Usage: run-demo.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
demo_dir="$(cd "${1:-build}/Examples/VantrelDemo" && pwd)"
[[ -x "$demo_dir/VantrelDemo" ]] || { echo "no $demo_dir/VantrelDemo: build the demo first" >&2; exit 1; }
line="$demo_dir/line"
mkdir -p "$line"
rm -f "$line/demo" "$line/server"

socat_pid=""
server_pid=""
cleanup() {
  for pid in $server_pid $socat_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

socat -d -d "pty,raw,echo=0,link=$line/demo" "pty,raw,echo=0,link=$line/server" 2>"$line/socat.log" &
socat_pid=$!
for _ in $(seq 100); do
  [[ -e "$line/demo" && -e "$line/server" ]] && break
  sleep 0.05
done
[[ -e "$line/demo" && -e "$line/server" ]] || { echo "socat made no null-modem" >&2; exit 1; }

python=python3
[[ -x /usr/bin/python3 ]] && python=/usr/bin/python3  # Debian's python3-pymodbus
"$python" "$here/Tests/Logic/ClientCommandsPymodbusServer.py" "$line/server" 1 >"$line/server.log" 2>&1 &
server_pid=$!

settings="$demo_dir/VantrelDemo.dat"
if [[ ! -e "$settings" ]]; then
  printf '[ModbusConnection1]\nPort=%s\nTransmissionMode=1\nParity=0\n' "$line/demo" >"$settings"
fi
echo "Vantrel VCL Demo on $line/demo; a pymodbus server answers as address 1 (Modbus ASCII)."
echo "Try Tools > Modbus Connection Options..., or the page Register Access. Close the window to end."
"$demo_dir/VantrelDemo"
