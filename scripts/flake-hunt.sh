#!/usr/bin/env bash
# Looks for tests that pass or fail by chance, before CI meets them: runs the Windows suite under
# Wine and the linux-asan suite, each test up to REPEATS times until it fails
# (ctest --repeat until-fail), at CI's parallelism, while stress-ng keeps every core busy.
# Exits non-zero when a test failed in any repetition; ctest's summary names it.
#   bash scripts/flake-hunt.sh [REPEATS]     (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
repeats="${1:-3}"
jobs="$(nproc)"

bash scripts/setup.sh
for preset in windows-x86_64 linux-asan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

stress-ng --cpu "$jobs" --timeout 4h --quiet &
load=$!
trap 'kill "$load" 2>/dev/null || true' EXIT

status=0
for preset in windows-x86_64 linux-asan; do
  echo "flake-hunt: $preset, each test up to $repeats times, -j $jobs, $jobs busy CPU workers"
  ctest --preset "$preset" -j "$jobs" --repeat until-fail:"$repeats" || status=1
done
exit "$status"
