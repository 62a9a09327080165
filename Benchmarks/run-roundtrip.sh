#!/usr/bin/env bash
# Builds and runs the round-trip benchmark: every peer on one unpaced line and where our time
# goes, then the paced line, then LINES lines paced at 115200 bit/s polled at once.
# Scripts/build.sh states every option, so the tree comes out the same whoever made it.
#   bash Benchmarks/run-roundtrip.sh            all three
#   bash Benchmarks/run-roundtrip.sh --lines 16 the many-lines part only
set -euo pipefail
cd "$(dirname "$0")/.."
bash Scripts/install-deps.sh
VANTREL_BUILD_TARGET=vantrel_bench_roundtrip bash Scripts/build.sh build
bench=./build/Benchmarks/vantrel_bench_roundtrip
lines="${LINES:-16}"
if [ "${1:-}" = --lines ]; then
  lines="${2:?--lines needs a count}"
else
  "$bench" --transactions "${TRANSACTIONS:-1000}" --runs "${RUNS:-5}"
  "$bench" --transactions "${PACED_TRANSACTIONS:-300}" --paced
fi
"$bench" --lines "$lines" --seconds "${LINE_SECONDS:-20}"
