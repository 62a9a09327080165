#!/usr/bin/env bash
# Cross-builds the Windows programs of Tests/wine with mingw-w64 (GoogleTest included) and runs
# them under Wine:
#   1. the client (WineClient) against the libmodbus RTU server of the interop tests, on COM5;
#   2. the server (WineServer, Modbus ASCII) for the pymodbus client of the interop tests, on COM6;
#   3. the unit and engine test programs, less the tests Tests/wine/excluded-tests.txt names;
#   4. installs the library and builds and runs a program against it (Tests/wine/consumer);
#   5. the zip of the library, its headers and vantrel.exe (CPack), whose vantrel.exe runs
#      against the same libmodbus server as the client of 1.
# Every line is a socat pseudo-terminal pair; the prefix maps the ends Windows programs open as
# COM ports, and the peers open the other ends natively. The test programs take their lines
# from VANTREL_WINE_LINES (Tests/support/WineLines.h). Needs g++-mingw-w64-x86-64-posix,
# googletest, wine64, socat, libmodbus-dev, python3-pymodbus, libcli11-dev and libfmt-dev
# (Scripts/install-deps.sh windows).
# BUILD_DIR (default build-wine) holds the build, the prefix and the logs. Runs every part and
# exits non-zero when any failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="$root/${BUILD_DIR:-build-wine}"
jobs="${JOBS:-1}"
mkdir -p "$build"

nice -n 19 cmake -S Tests/wine -B "$build/cross" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
nice -n 19 cmake --build "$build/cross" -j"$jobs" \
  --target vantrel_wine_client vantrel_wine_server vantrel_unit_tests vantrel_engine_tests vantrel_tool vantrel_example
rm -f "$build"/cross/vantrel-*-win64.zip
(cd "$build/cross" && nice -n 19 cpack >/dev/null)
# The project as a user cross-builds it, with no option but the toolchain, must configure; its
# targets are the ones just built, from the same sources.
nice -n 19 cmake -S . -B "$build/default" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
# shellcheck disable=SC2046
nice -n 19 cc -O1 -Wall -Werror -o "$build/libmodbus_rtu_server" Tests/interop/peers/libmodbus_rtu_server.c \
  $(pkg-config --cflags --libs libmodbus)
nice -n 19 cc -O1 -Wall -Wextra -Werror -shared -fPIC -o "$build/libptyparity.so" Tests/wine/PtyParity.c -ldl

# The launcher, not wine64 itself: started without its preloader, wine64 at times fails to map
# its shared memory.
wine_bin="$(command -v wine || echo /usr/lib/wine/wine64)"
wineserver_bin="$(command -v wineserver || echo /usr/lib/wine/wineserver)"
export WINEPREFIX="$build/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
# Runs a Windows program for at most $1 seconds, with parity accepted on the pty lines.
wine_run() {
  local limit="$1"
  shift
  LD_PRELOAD="$build/libptyparity.so" timeout -k 10 "$limit" "$wine_bin" "$@"
}

pids=()
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # Ends the wineserver of this prefix only.
  timeout 20 "$wineserver_bin" -k 2>/dev/null || true
  for pid in "${pids[@]}"; do timeout 10 tail --pid="$pid" -f /dev/null 2>/dev/null || true; done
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

# A socat pty pair at $build/lines/$1 and $build/lines/$2; each name that starts with "com"
# is also that COM port of the prefix.
rm -rf "$build/lines"
mkdir -p "$build/lines"
line() {
  socat pty,rawer,link="$build/lines/$1" pty,rawer,link="$build/lines/$2" &
  pids+=($!)
  for _ in $(seq 100); do
    [ -e "$build/lines/$1" ] && [ -e "$build/lines/$2" ] && break
    sleep 0.1
  done
  for end in "$1" "$2"; do
    [ -e "$build/lines/$end" ] || {
      echo "socat made no pseudo-terminal $end" >&2
      exit 1
    }
    case "$end" in com*) ln -sfn "$(readlink -f "$build/lines/$end")" "$WINEPREFIX/dosdevices/$end" ;; esac
  done
}

failed=()

echo "-- client against libmodbus (RTU, COM5)"
line com5 libmodbus
rm -f "$build/server.in" "$build/server.out"
mkfifo "$build/server.in"
"$build/libmodbus_rtu_server" "$build/lines/libmodbus" 1 <"$build/server.in" >"$build/server.out" &
pids+=($!)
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

wine_run 120 "$build/cross/vantrel_wine_client.exe" COM5 1 COM3,COM1 || failed+=("client against libmodbus")

echo "-- the zip, and its vantrel.exe against libmodbus (RTU, COM5)"
rm -rf "$build/zip"
mkdir -p "$build/zip"
zip_file="$(echo "$build"/cross/vantrel-*-win64.zip)"
(cd "$build/zip" && cmake -E tar xf "$zip_file")
top="$build/zip/$(basename "$zip_file" .zip)"
for entry in bin/vantrel.exe lib/libvantrel.a include/vantrel/Vantrel.h include/vantrel/compat/Vantrel.h \
  lib/cmake/Vantrel/VantrelConfig.cmake lib/pkgconfig/vantrel.pc share/doc/Vantrel/LICENSE; do
  [ -f "$top/$entry" ] || failed+=("zip: no $entry")
done
# Only the header-only libraries' folders of the build machine reach the cross compiler.
if grep -rlE --include='includes_CXX.rsp' -- '(-I|-isystem )"?/usr/include' "$build/cross"; then
  failed+=("the cross build includes the build machine's /usr/include")
fi
# Each case: the exit code, the arguments, texts its output holds and, for a JSON session, the
# lines on its standard input ('|' between texts and between lines).
tool_cases=(
  # First: libmodbus loses the request that follows one for another server.
  "1;run COM5 --parity none;\"values\":{\"5\":2005,\"6\":2006}|\"request\":2,|\"exception\":2};{\"id\":1,\"read\":[\"input\",5,2]}|{\"id\":2,\"read\":[\"holding\",150,1]}"
  "0;read COM5 --parity none input 5 3;# addresses are 0-based|5        2005|6        2006|7        2007"
  "0;write COM5 --parity none registers 40 1234 5678;40       1234|41       5678"
  "0;read COM5 --parity none holding 40 2 --json;\"values\":{\"40\":1234,\"41\":5678}"
  "0;read COM5 --parity none discrete-inputs 2 3;2        0|3        1|4        0"
  "1;read COM5 --parity none holding 150 1;exception 2 (Illegal data address)"
  "3;read COM5 --parity none -a 7 --timeout 200ms holding 0;timeout: no reply in 1 attempt(s) of 200 ms"
  "5;read COM9 holding 0;cannot open"
)
for tool_case in "${tool_cases[@]}"; do
  IFS=';' read -r want arguments texts input <<<"$tool_case"
  code=0
  # shellcheck disable=SC2086 # the arguments are words
  if [ -n "$input" ]; then
    output="$(tr '|' '\n' <<<"$input" | wine_run 60 "$top/bin/vantrel.exe" $arguments 2>&1)" || code=$?
  else
    output="$(wine_run 60 "$top/bin/vantrel.exe" $arguments 2>&1)" || code=$?
  fi
  output="${output//$'\r'/}"
  IFS='|' read -ra expected <<<"$texts"
  bad=$((code != want))
  for text in "${expected[@]}"; do grep -qF -- "$text" <<<"$output" || bad=1; done
  if ((bad)); then
    printf 'vantrel.exe %s: exit %s (expected %s)\n%s\n' "$arguments" "$code" "$want" "$output"
    failed+=("vantrel.exe $arguments")
  else
    echo "vantrel.exe $arguments: exit $code, as expected"
    mapfile -t lines <<<"$output"
    printf '  %s\n' "${lines[@]}"
  fi
done
exec 3>&-

# Each check: a description, then the command; a failure is named by its description.
check() {
  local what="$1"
  shift
  if "$@"; then echo "$what: as expected"; else failed+=("$what"); fi
}

echo "-- vantrel.exe serve for mbpoll (RTU, COM7)"
line com7 mbpoll
printf 'server 1\nholding 0..9 100 rw min=0 max=5000\n' >"$build/serve-map.txt"
# Wine's drive Z: is the root of the build machine.
wine_run 90 "$top/bin/vantrel.exe" serve COM7 --parity none --map "Z:$build/serve-map.txt" --duration 12 \
  >"$build/serve.out" 2>&1 &
serve_pid=$!
pids+=("$serve_pid")
for _ in $(seq 300); do
  grep -q serving "$build/serve.out" 2>/dev/null && break
  sleep 0.1
done
mbpoll_rtu() { timeout 20 mbpoll -m rtu -b 19200 -P none -0 -1 -o 2 -a 1 -t 4 "$@"; }
quiet() { "$@" >/dev/null; }
check "mbpoll writes holding 3" quiet mbpoll_rtu -r 3 "$build/lines/mbpoll" 4000
check "mbpoll reads holding 2..4" grep -qF "[3]: "$'\t'"4000" <(mbpoll_rtu -r 2 -c 3 "$build/lines/mbpoll")
check "mbpoll's write above max refused" grep -qF "Illegal data value" <(mbpoll_rtu -r 3 "$build/lines/mbpoll" 6000 2>&1)
wait "$serve_pid" || failed+=("vantrel.exe serve: exit $?")
sed -i 's/\r$//' "$build/serve.out"
check "serve logs the write" grep -qF "addr 1   write-single-register request address=3 value=4000 [CRC ok]" "$build/serve.out"
check "serve logs the refusal" grep -qF "write-single-register exception exception=3 (illegal data value)" "$build/serve.out"
cat "$build/serve.out"

echo "-- vantrel.exe monitor (RTU, COM8)"
line com8 tap
wine_run 60 "$top/bin/vantrel.exe" monitor COM8 --parity none --duration 12 >"$build/monitor.out" 2>&1 &
monitor_pid=$!
pids+=("$monitor_pid")
# The monitor tells nothing before the first frame: a request and its reply, again and again,
# until it has paired two (a slow start of Wine's loses the first ones) or its time is nearly up.
for _ in $(seq 22); do
  printf '\x01\x03\x00\x00\x00\x02\xc4\x0b' >"$build/lines/tap"
  sleep 0.1
  printf '\x01\x03\x04\x00\x64\x00\xc8\xba\x7a' >"$build/lines/tap"
  sleep 0.4
  paired="$(grep -c "reply to #" "$build/monitor.out" 2>/dev/null || true)"
  if ((${paired:-0} >= 2)); then break; fi
done
wait "$monitor_pid" || failed+=("vantrel.exe monitor: exit $?")
sed -i 's/\r$//' "$build/monitor.out"
check "monitor decodes the request" grep -qF "addr 1   read-holding-registers request start=0 quantity=2 [CRC ok]" "$build/monitor.out"
check "monitor pairs the reply" grep -qF "read-holding-registers reply values=100,200 [CRC ok] reply to #" "$build/monitor.out"
check "monitor sums up" grep -qE "^summary: [0-9]+ frames" "$build/monitor.out"
cat "$build/monitor.out"

echo "-- server for pymodbus (ASCII, COM6)"
line com6 pymodbus
rm -f "$build/wserver.in" "$build/wserver.out"
mkfifo "$build/wserver.in"
wine_run 150 "$build/cross/vantrel_wine_server.exe" COM6 1 <"$build/wserver.in" >"$build/wserver.out" 2>&1 &
wserver_pid=$!
pids+=("$wserver_pid")
exec 4>"$build/wserver.in"
for _ in $(seq 600); do
  grep -q READY "$build/wserver.out" 2>/dev/null && break
  sleep 0.1
done
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3 # the distribution's, which has pymodbus
if grep -q READY "$build/wserver.out" &&
  timeout 60 "$python" Tests/interop/scripts/pymodbus_ascii_client.py "$build/lines/pymodbus" 1 >"$build/pymodbus.out" 2>&1; then
  cat "$build/pymodbus.out"
  for expected in "read holding 10 3: 5 600 60000" "read input 98 2: 1098 1099" "write holding 30: 30 777" \
    "read holding 30 1: 777" "read holding 500 1: exception 2"; do
    grep -qxF "$expected" "$build/pymodbus.out" || failed+=("pymodbus: no '$expected'")
  done
else
  cat "$build/pymodbus.out" 2>/dev/null || true
  failed+=("pymodbus client")
fi
echo stop >&4
exec 4>&-
wait "$wserver_pid" || failed+=("server for pymodbus")
cat "$build/wserver.out"

echo "-- unit and engine tests"
names=()
for n in $(seq 10 2 20); do
  line "com$n" "com$((n + 1))"
  names+=("COM$n:COM$((n + 1))")
done
VANTREL_WINE_LINES="$(
  IFS=,
  echo "${names[*]}"
)"
export VANTREL_WINE_LINES
# The patterns of excluded-tests.txt, without their reasons.
excluded="$(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' Tests/wine/excluded-tests.txt | paste -sd:)"
for program in unit engine; do
  if ! wine_run 900 "$build/cross/vantrel_${program}_tests.exe" --gtest_filter="-$excluded" \
    >"$build/$program.log" 2>&1; then
    failed+=("$program tests")
    grep -E '^\[  FAILED  \]|Failure|error' "$build/$program.log" | head -40 || true
  fi
  grep -E '^\[==========\] .* ran|^\[  PASSED  \]|^\[  SKIPPED \]' "$build/$program.log" || true
done

echo "-- install, and a program built against the installed library"
rm -rf "$build/install" "$build/consumer"
# The library is a subproject of the cross build; its own install script.
cmake --install "$build/cross/vantrel" --prefix "$build/install" >/dev/null
! grep -q serialport "$build/install/lib/pkgconfig/vantrel.pc" || failed+=("vantrel.pc names libserialport")
grep -q -- '-lwinmm -ladvapi32' "$build/install/lib/pkgconfig/vantrel.pc" || failed+=("vantrel.pc lacks winmm, advapi32")
if nice -n 19 cmake -S Tests/wine/consumer -B "$build/consumer" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DVantrel_DIR="$build/install/lib/cmake/Vantrel" >"$build/consumer.log" 2>&1 &&
  nice -n 19 cmake --build "$build/consumer" >>"$build/consumer.log" 2>&1; then
  wine_run 60 "$build/consumer/vantrel_wine_consumer.exe" || failed+=("installed-library program")
else
  cat "$build/consumer.log"
  failed+=("build against the installed library")
fi

if ((${#failed[@]})); then
  printf 'FAILED: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "Windows: every part passed"
