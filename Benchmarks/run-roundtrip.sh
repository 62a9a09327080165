#!/usr/bin/env bash
# Builds and runs the round-trip benchmark: unpaced (median of several runs), then paced.
# Scripts/build.sh states every option, so the tree comes out the same whoever made it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash Scripts/install-deps.sh
VANTREL_BUILD_TARGET=vantrel_bench_roundtrip bash Scripts/build.sh build
./build/Benchmarks/vantrel_bench_roundtrip --transactions "${TRANSACTIONS:-2000}" --runs "${RUNS:-5}"
./build/Benchmarks/vantrel_bench_roundtrip --transactions "${PACED_TRANSACTIONS:-300}" --paced
