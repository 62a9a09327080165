#!/usr/bin/env bash
# Sets everything up on a fresh Debian machine, builds, and runs the example. Its own build
# tree, so the test script never inherits its options.
set -euo pipefail
cd "$(dirname "$0")/.."
bash Scripts/install-deps.sh
bash Scripts/build.sh build-example -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_BENCHMARKS=OFF
./build-example/Examples/vantrel_example
./build-example/Examples/vantrel_bus_tour
