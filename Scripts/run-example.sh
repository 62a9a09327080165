#!/usr/bin/env bash
# Sets everything up on a fresh Debian machine, builds, and runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash Scripts/install-deps.sh
bash Scripts/build.sh build -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_BENCHMARKS=OFF
./build/Examples/vantrel_example
./build/Examples/vantrel_bus_tour
