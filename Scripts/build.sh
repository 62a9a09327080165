#!/usr/bin/env bash
# Configures and builds one build tree: Scripts/build.sh DIR [extra cmake arguments...]
# Every option is stated, so a tree that another script or a person configured otherwise
# comes out as asked; the extra arguments override these.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="$1"; shift
cmake -S . -B "$dir" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=OFF -DVANTREL_WERROR=ON \
  -DVANTREL_BUILD_TESTS=ON -DVANTREL_BUILD_BENCHMARKS=ON -DVANTREL_BUILD_EXAMPLES=ON \
  -DVANTREL_SANITIZE= -DVANTREL_FUZZ=OFF "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)" ${VANTREL_BUILD_TARGET:+--target "$VANTREL_BUILD_TARGET"}
