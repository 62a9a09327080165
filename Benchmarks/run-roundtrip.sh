#!/usr/bin/env bash
# Builds and runs the round-trip benchmark: every peer on one unpaced line and where our time
# goes, then the paced line, then LINES simulated lines paced at 115200 bit/s polled at once,
# and one simulated line's latency against the least a client keeping the t3.5 can have.
# Scripts/build.sh states every option, so the tree comes out the same whoever made it.
#   bash Benchmarks/run-roundtrip.sh            all of it
#   bash Benchmarks/run-roundtrip.sh --lines 64 the many-lines part and the one line at the bound
# BASELINE=OTHER-BUILD's-benchmark adds another build of ours to the peers' runs (--baseline).
set -euo pipefail
cd "$(dirname "$0")/.."
bash Scripts/install-deps.sh
VANTREL_BUILD_TARGET=vantrel_bench_roundtrip bash Scripts/build.sh build
bench=./build/Benchmarks/vantrel_bench_roundtrip
lines="${LINES:-16}"
if [ "${1:-}" = --lines ]; then
  lines="${2:?--lines needs a count}"
else
  "$bench" --transactions "${TRANSACTIONS:-1000}" --runs "${RUNS:-5}" ${BASELINE:+--baseline "$BASELINE"}
  "$bench" --transactions "${PACED_TRANSACTIONS:-300}" --paced
fi
status=0
"$bench" --lines "$lines" --seconds "${LINE_SECONDS:-20}" || status=$?
"$bench" --bound --transactions "${BOUND_TRANSACTIONS:-300}" --runs "${BOUND_RUNS:-3}" || status=$?
exit "$status"
