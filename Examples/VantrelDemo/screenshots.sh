#!/usr/bin/env bash
# Pictures of the demo window under Xvfb on a socat null-modem: client mode after start-up and on
# "Register Access" after a read (also in hexadecimal, with the View menu open), server
# mode answering from its item map, monitor mode after frames, the poll trend, statistics and scan. Usage: screenshots.sh BUILD_DIR (PNGs land in
# BUILD_DIR/Examples/VantrelDemo/screenshots).
set -euo pipefail
build="${1:-build}"
driver="$build/Examples/VantrelDemo/vantrel_demo_screenshots"
out="$build/Examples/VantrelDemo/screenshots"
[[ -x "$driver" ]] || { echo "no $driver: build the target vantrel_demo_screenshots first" >&2; exit 1; }
rm -rf "$out"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

socat -d -d "pty,raw,echo=0,link=$out/near" "pty,raw,echo=0,link=$out/far" 2>"$out/socat.log" &
socat_pid=$!
trap 'kill "$socat_pid" 2>/dev/null || true; wait "$socat_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [[ -e "$out/near" && -e "$out/far" ]] && break
  sleep 0.05
done
[[ -e "$out/near" && -e "$out/far" ]] || { echo "socat made no null-modem" >&2; exit 1; }

timeout 60 xvfb-run -a -s "-screen 0 1280x800x24" "$driver" "$out" "$out/near" "$out/far"
ls -l "$out"/*.png
