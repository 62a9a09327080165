#!/usr/bin/env bash
# Sets everything up on a fresh Debian machine, builds, and runs every test: plainly, under
# AddressSanitizer + UndefinedBehaviorSanitizer, the fuzz targets briefly, and under
# ThreadSanitizer; then installs the library and builds programs against it, and runs the
# README's two commands on a clean clone.
# VANTREL_QUICK=1 builds the plain tree and runs only the unit tests (the clean-clone check
# uses it, so CI does not build everything twice).
set -euo pipefail
cd "$(dirname "$0")/.."
bash Scripts/install-deps.sh
echo "== format =="
bash Scripts/check-format.sh
jobs="$(nproc)"

echo "== plain build =="
if [ "${VANTREL_QUICK:-0}" = 1 ]; then
  VANTREL_BUILD_TARGET=vantrel_unit_tests bash Scripts/build.sh build
  ctest --test-dir build -L unit -j"$jobs" --output-on-failure --no-tests=error
  exit 0
fi
bash Scripts/build.sh build
ctest --test-dir build -j"$jobs" --output-on-failure --no-tests=error
./build/Benchmarks/vantrel_bench_frames --benchmark_min_time=0.01 >/dev/null
echo "frame benchmark ran"
./build/Benchmarks/vantrel_bench_monitor --quick >/dev/null; echo "monitor capture benchmark ran"
./build/Benchmarks/vantrel_bench_roundtrip --quick >/dev/null; echo "round-trip benchmark ran"

echo "== demo window: screenshots under Xvfb, log pane benchmark (briefly) =="
cmake --build build -j"$jobs" --target vantrel_demo_screenshots vantrel_demo_log_benchmark
bash Examples/VantrelDemo/screenshots.sh build
./build/Examples/VantrelDemo/vantrel_demo_log_benchmark --seconds 1

echo "== ASan + UBSan =="
bash Scripts/build.sh build-asan -DVANTREL_SANITIZE=address -DVANTREL_BUILD_BENCHMARKS=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j"$jobs" --output-on-failure --no-tests=error

echo "== fuzz smoke: every libFuzzer target for 60 s (clang, ASan + UBSan) =="
bash Tests/fuzz/run-fuzzers.sh 60

echo "== TSan =="
bash Scripts/build.sh build-tsan -DVANTREL_SANITIZE=thread -DVANTREL_BUILD_BENCHMARKS=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -j"$jobs" --output-on-failure --no-tests=error

echo "== install, then build programs against the library =="
bash Tests/consumer/run-consumer.sh

echo "== Windows: cross build (mingw-w64); under Wine our client and server against native peers, the unit and engine tests, an installed-library program =="
JOBS="$jobs" bash Scripts/wine-interop.sh

echo "== the README's two commands on a clean clone =="
bash Scripts/check-readme-commands.sh
