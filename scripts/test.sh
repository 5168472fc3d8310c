#!/usr/bin/env bash
# Installs what is missing, builds and runs every test with ctest. Exits non-zero on any failure.
#   1. the concurrent diagnostic-log tests under ThreadSanitizer (linux-tsan);
#   2. the linux-release build with the benchmarks, built only, so that its -O3 warnings stay
#      errors that CI sees;
#   3. the demo (scripts/demo.sh), so it cannot rot;
#   4. every test of the linux-debug build (unit, contract and end-to-end tests), whose summary
#      ends the output.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

bash scripts/setup.sh

cmake --preset linux-tsan >/dev/null
cmake --build --preset linux-tsan -j "$jobs" --target bootrelay_tests
ctest --preset linux-tsan -j "$jobs" -R '^(LogFileTest|LogWriterFlushTest|SealingTest|PurgeTest)\.'

cmake --preset linux-release >/dev/null
cmake --build --preset linux-release -j "$jobs"

bash scripts/demo.sh > build/demo.log 2>&1 || { cat build/demo.log; exit 1; }
echo "demo: every step succeeded (output in build/demo.log)"

cmake --preset linux-debug >/dev/null
cmake --build --preset linux-debug -j "$jobs"
ctest --preset linux-debug -j "$jobs"
