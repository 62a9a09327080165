#!/usr/bin/env bash
# Configures and builds one build tree: Scripts/build.sh DIR [extra cmake arguments...]
# Every option is stated, so a tree that another script or a person configured otherwise
# comes out as asked; the extra arguments override these.
set -euo pipefail
cd "$(dirname "$0")/.."
if (($# == 0)) || [[ "$1" == -* ]]; then
  echo "usage: Scripts/build.sh DIR [extra cmake arguments...]" >&2
  echo "  configures DIR with every option stated (tests, benchmarks and examples on; RelWithDebInfo)" >&2
  echo "  and builds it; VANTREL_BUILD_TARGET=TARGET builds that target only" >&2
  exit 2
fi
dir="$1"; shift
cmake -S . -B "$dir" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=OFF -DVANTREL_WERROR=ON \
  -DVANTREL_BUILD_TESTS=ON -DVANTREL_BUILD_BENCHMARKS=ON -DVANTREL_BUILD_EXAMPLES=ON \
  -DVANTREL_SANITIZE= -DVANTREL_FUZZ=OFF "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)" ${VANTREL_BUILD_TARGET:+--target "$VANTREL_BUILD_TARGET"}
