#!/usr/bin/env bash
# Sets everything up on a fresh Debian machine, builds, and runs the example. Its own build
# tree, so the test script never inherits its options. Then the demo: on a display it starts,
# talking to a server over a virtual null-modem; without one its screenshots are taken instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash Scripts/install-deps.sh example
bash Scripts/build.sh build-example -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_BENCHMARKS=OFF
./build-example/Examples/vantrel_example
./build-example/Examples/vantrel_bus_tour
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  bash Examples/VantrelDemo/run-demo.sh build-example
else
  echo "No display: taking pictures of the demo under Xvfb instead."
  bash Examples/VantrelDemo/screenshots.sh build-example
  echo "The demo's pictures are in build-example/Examples/VantrelDemo/screenshots/"
fi
