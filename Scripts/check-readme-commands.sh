#!/usr/bin/env bash
# The README's two commands on a clean clone of this checkout (committed files only): the
# example, then the tests, then both again, so each follows the other. The test command runs
# in quick mode; a run that ends without tests, or with a test failing, fails this check.
set -euo pipefail
cd "$(dirname "$0")/.."

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
git clone -q "$PWD" "$tmp/clone"
cd "$tmp/clone"

tests_ran() {
  local log="$1"
  if ! grep -Eq "^100% tests passed, 0 tests failed out of [1-9][0-9]*$" "$log"; then
    echo "FAIL: the test command ran no test ($log):"
    tail -n 20 "$log"
    return 1
  fi
  echo "ok   $(grep -E '^100% tests passed' "$log")"
}

for round in 1 2; do
  echo "-- round $round: bash Scripts/run-example.sh"
  # No display, as in CI: the example then takes pictures of the demo instead of starting it.
  env -u DISPLAY -u WAYLAND_DISPLAY bash Scripts/run-example.sh >"$tmp/example-$round.log" 2>&1 || { tail -n 40 "$tmp/example-$round.log"; exit 1; }
  echo "-- round $round: bash Scripts/run-tests.sh (quick)"
  VANTREL_QUICK=1 bash Scripts/run-tests.sh >"$tmp/tests-$round.log" 2>&1 || { tail -n 40 "$tmp/tests-$round.log"; exit 1; }
  tests_ran "$tmp/tests-$round.log"
done
