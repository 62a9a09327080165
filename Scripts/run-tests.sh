#!/usr/bin/env bash
# Sets everything up on a fresh Debian machine, builds, and runs every test: plainly, under
# AddressSanitizer + UndefinedBehaviorSanitizer, the fuzz targets briefly, and under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash Scripts/install-deps.sh
jobs="$(nproc)"

echo "== plain build =="
bash Scripts/build.sh build
ctest --test-dir build -j"$jobs" --output-on-failure
./build/Benchmarks/vantrel_bench_frames --benchmark_min_time=0.01 >/dev/null
echo "frame benchmark ran"
./build/Benchmarks/vantrel_bench_monitor --quick >/dev/null; echo "monitor capture benchmark ran"

echo "== ASan + UBSan =="
bash Scripts/build.sh build-asan -DVANTREL_SANITIZE=address -DVANTREL_BUILD_BENCHMARKS=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j"$jobs" --output-on-failure

echo "== fuzz smoke: every libFuzzer target for 60 s (clang, ASan + UBSan) =="
bash Tests/fuzz/run-fuzzers.sh 60

echo "== TSan =="
bash Scripts/build.sh build-tsan -DVANTREL_SANITIZE=thread -DVANTREL_BUILD_BENCHMARKS=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -j"$jobs" --output-on-failure
