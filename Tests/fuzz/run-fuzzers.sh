#!/usr/bin/env bash
# Builds the fuzz targets (clang, ASan + UBSan, in build-fuzz), replays the kept regression
# inputs, then fuzzes every target for SECONDS each, two at a time. Fails on any crash, hang,
# leak or sanitizer report, and names the input that caused it.
# Usage: Tests/fuzz/run-fuzzers.sh [SECONDS] [TARGET...]   (default: 60 s, every target)
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds="${1:-60}"
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(fuzz_frame_coding fuzz_receive fuzz_server_query fuzz_client_reply fuzz_monitor_capture fuzz_reply_resync
    fuzz_mbap)
fi
build=build-fuzz
work="$build/fuzz-work"

start=$(date +%s)
CC=clang CXX=clang++ cmake -S . -B "$build" -DVANTREL_FUZZ=ON -DVANTREL_BUILD_TESTS=ON \
  -DVANTREL_BUILD_BENCHMARKS=OFF -DVANTREL_BUILD_EXAMPLES=OFF -DVANTREL_SANITIZE= -DBUILD_SHARED_LIBS=OFF >/dev/null
cmake --build "$build" -j2 --target vantrel_fuzz
echo "fuzz build: $(($(date +%s) - start)) s"

bin="$build/Tests/fuzz"
rm -rf "$work/seeds" "$work/logs" "$work/artifacts"
mkdir -p "$work/logs" "$work/artifacts"
"$bin/vantrel_fuzz_seeds" "$work/seeds"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
common=(-timeout=10 -rss_limit_mb=2048 -max_len=1024)

failed=0
for target in "${targets[@]}"; do
  kept="Tests/fuzz/regressions/$target"
  if compgen -G "$kept/*" >/dev/null; then
    if ! "$bin/$target" "${common[@]}" "$kept"/* >"$work/logs/$target.replay" 2>&1; then
      echo "FAIL $target: a kept regression input fails again"
      tail -n 40 "$work/logs/$target.replay"
      failed=1
    else
      echo "ok   $target: $(ls "$kept" | wc -l) regression inputs replayed"
    fi
  fi
done

# Fuzzes one target; its log holds libFuzzer's final statistics, its .rc the exit status.
run() {
  local target="$1" status=0
  mkdir -p "$work/corpus/$target"
  "$bin/$target" "${common[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$target-" "$work/corpus/$target" "$work/seeds/$target" \
    >"$work/logs/$target.log" 2>&1 || status=$?
  echo "$status" >"$work/logs/$target.rc"
}

for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= 2)); do wait -n || true; done
  run "$target" &
done
wait

for target in "${targets[@]}"; do
  log="$work/logs/$target.log"
  if [ "$(cat "$work/logs/$target.rc" 2>/dev/null)" = 0 ]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "ok   $target: ${runs:-?} executions, ${rate:-?} per second"
  else
    echo "FAIL $target (log: $log)"
    grep -E "^(==[0-9]+==ERROR|SUMMARY|.*fuzz check failed|.*runtime error|artifact_prefix|Test unit written)" "$log" | head -n 20 || true
    tail -n 60 "$log"
    failed=1
  fi
done
echo "fuzzing done in $(($(date +%s) - start)) s"
exit "$failed"
