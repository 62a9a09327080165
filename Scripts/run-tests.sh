#!/usr/bin/env bash
# Sets everything up on a fresh Debian machine, builds, and runs the test stages:
#   format plain demo asan fuzz tsan consume packages windows readme
# (README's stage table says what each runs). With no argument every stage runs, as CI does;
# names pick stages, which run in that order whatever order they are given in:
#   Scripts/run-tests.sh plain consume
# -n (or --dry-run) prints what would be installed and run, and does nothing.
# Only what the chosen stages need is installed.
# VANTREL_QUICK=1 builds the plain tree and runs only the unit tests, and stops after the plain
# stage (the clean-clone check uses it, so CI does not build everything twice).
set -euo pipefail
cd "$(dirname "$0")/.."

all_stages=(format plain demo asan fuzz tsan consume packages windows readme)
usage() {
  echo "usage: Scripts/run-tests.sh [-n] [STAGE...]   stages: ${all_stages[*]} (default: all)" >&2
}
dry_run=0
declare -A chosen=()
for arg in "$@"; do
  case "$arg" in
    -h | --help) usage; exit 0 ;;
    -n | --dry-run) dry_run=1; continue ;;
  esac
  if [[ " ${all_stages[*]} " != *" $arg "* ]]; then
    echo "unknown stage '$arg'" >&2
    usage
    exit 2
  fi
  chosen[$arg]=1
done
stages=()
for s in "${all_stages[@]}"; do
  if ((${#chosen[@]} == 0)) || [[ -n "${chosen[$s]:-}" ]]; then stages+=("$s"); fi
  # Quick mode ends with the plain stage.
  if [ "${VANTREL_QUICK:-0}" = 1 ] && [ "$s" = plain ]; then break; fi
done
if ((${#stages[@]} == 0)); then
  echo "quick mode (VANTREL_QUICK=1) runs no stage after plain: nothing to run" >&2
  exit 2
fi

# What each stage needs installed (Scripts/install-deps.sh's purposes).
groups=()
for s in "${stages[@]}"; do
  case "$s" in
    format) groups+=(format) ;;
    plain | demo | asan | tsan) groups+=(test) ;;
    fuzz) groups+=(fuzz) ;;
    consume) groups+=(example) ;;
    packages) groups+=(packages) ;;
    windows) groups+=(windows) ;;
    readme) ;; # its two commands install for themselves
  esac
done
mapfile -t groups < <(printf '%s\n' "${groups[@]}" | sort -u | sed '/^$/d')
if ((dry_run)); then
  echo "would install: ${groups[*]:-(nothing)}"
  echo "would run: ${stages[*]}"
  exit 0
fi
if ((${#groups[@]})); then bash Scripts/install-deps.sh "${groups[@]}"; fi
echo "stages: ${stages[*]}"
jobs="$(nproc)"

stage_format() {
  echo "== format =="
  bash Scripts/check-format.sh
}

stage_plain() {
  echo "== plain build =="
  if [ "${VANTREL_QUICK:-0}" = 1 ]; then
    VANTREL_BUILD_TARGET=vantrel_unit_tests bash Scripts/build.sh build
    ctest --test-dir build -L unit -j"$jobs" --output-on-failure --no-tests=error
    return
  fi
  bash Scripts/build.sh build
  ctest --test-dir build -j"$jobs" --output-on-failure --no-tests=error
  ./build/Benchmarks/vantrel_bench_frames --benchmark_min_time=0.01 >/dev/null
  echo "frame benchmark ran"
  ./build/Benchmarks/vantrel_bench_monitor --quick >/dev/null; echo "monitor capture benchmark ran"
  ./build/Benchmarks/vantrel_bench_roundtrip --quick >/dev/null; echo "round-trip benchmark ran"
  ./build/Benchmarks/vantrel_bench_gateway --quick >/dev/null; echo "gateway benchmark ran"
  ./build/Benchmarks/vantrel_bench_tool --quick >/dev/null; echo "tool benchmark ran"
}

stage_demo() {
  echo "== demo window: screenshots under Xvfb, log pane, item map and poll benchmarks (briefly) =="
  # The plain tree, configured as the plain stage configures it when that stage did not run.
  VANTREL_BUILD_TARGET=vantrel_demo_screenshots bash Scripts/build.sh build
  cmake --build build -j"$jobs" --target vantrel_demo_log_benchmark vantrel_demo_item_map_benchmark \
    vantrel_demo_poll_benchmark
  bash Examples/VantrelDemo/screenshots.sh build
  ./build/Examples/VantrelDemo/vantrel_demo_log_benchmark --seconds 1
  QT_QPA_PLATFORM=offscreen ./build/Examples/VantrelDemo/vantrel_demo_item_map_benchmark --quick
  QT_QPA_PLATFORM=offscreen ./build/Examples/VantrelDemo/vantrel_demo_poll_benchmark --quick
}

stage_asan() {
  echo "== ASan + UBSan =="
  bash Scripts/build.sh build-asan -DVANTREL_SANITIZE=address -DVANTREL_BUILD_BENCHMARKS=OFF
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j"$jobs" --output-on-failure --no-tests=error
}

stage_fuzz() {
  echo "== fuzz smoke: every libFuzzer target for 60 s (clang, ASan + UBSan) =="
  bash Tests/fuzz/run-fuzzers.sh 60
}

stage_tsan() {
  echo "== TSan =="
  bash Scripts/build.sh build-tsan -DVANTREL_SANITIZE=thread -DVANTREL_BUILD_BENCHMARKS=OFF
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan -j"$jobs" --output-on-failure --no-tests=error
}

stage_consume() {
  echo "== install, then build programs against the library =="
  bash Tests/consumer/run-consumer.sh
}

stage_packages() {
  echo "== Debian packages: build, lintian, install, the tool and a program against them, remove =="
  JOBS="$jobs" bash Scripts/check-packages.sh
}

stage_windows() {
  echo "== Windows: cross build (mingw-w64); under Wine our client and server against native peers, the unit and engine tests, an installed-library program =="
  JOBS="$jobs" bash Scripts/wine-interop.sh
}

stage_readme() {
  echo "== the README's two commands on a clean clone =="
  bash Scripts/check-readme-commands.sh
}

for s in "${stages[@]}"; do
  "stage_$s"
done
