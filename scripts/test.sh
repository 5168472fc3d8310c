#!/usr/bin/env bash
# Installs what is missing, checks the layout of the C++ lines changed (scripts/check-format.sh),
# builds and runs every test with ctest. Exits non-zero on any failure.
#   1. the tests of every piece that runs threads under ThreadSanitizer (linux-tsan): the
#      diagnostic log writer, the HTTP client and its loopback servers, the status window, the
#      package writer and Logferry's worker with its status sinks;
#   2. the Windows build: windows-x86_64 with its tests, run under Wine (64-bit) in a temporary
#      Wine prefix (ctest's fixture makes and removes it), and the deliverable windows-i686
#      Bootrelay.exe and Logferry.exe, built and checked (PE32 GUI programs, system DLLs only,
#      ASLR and NX, manifest, resources) but not run;
#   3. the linux-release build with the benchmarks, built only, so that its -O3 warnings stay
#      errors that CI sees;
#   4. the demo (scripts/demo.sh), so it cannot rot;
#   5. every test of the linux-asan build (clang, AddressSanitizer and UndefinedBehaviorSanitizer:
#      unit, contract and end-to-end tests, among them Bootrelay.exe of step 2 under Wine against
#      devserver, and a 10-second smoke run of each fuzz target on its seeds), whose summary ends
#      the output.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

# ctest with a preset; on failure the failed assertions are printed again last, where a
# reader of only the output's end still sees them.
run_ctest() {
  local preset="$1"
  shift
  ctest --preset "$preset" "$@" && return 0
  echo "--- failed assertions ($preset):"
  grep -h -A3 -E ': Failure$|^\[  FAILED  \] [A-Za-z_]' "build/$preset/Testing/Temporary/LastTest.log" |
    grep -v -E '^--$|^\[  FAILED  \] [0-9]+ test' | tail -n 24 || true
  return 1
}

bash scripts/setup.sh
bash scripts/check-format.sh

cmake --preset linux-tsan >/dev/null
cmake --build --preset linux-tsan -j "$jobs" --target bootrelay_tests platform_tests logferry_tests \
  logferry_package_tests
threaded='LogFileTest|LogWriterFlushTest|SealingTest|PurgeTest'                  # the log writer
threaded+='|HttpClientTest|HttpClientPosixTest|StatusWindowTest'                # platform
threaded+='|PackageTest'                                                         # package writer
threaded+='|WorkerTest|WorkerStatusTest|ProgramEntryTest|EnvironmentReportsSystemTest'  # Logferry
TSAN_OPTIONS="suppressions=$PWD/scripts/tsan-suppressions.txt" \
  run_ctest linux-tsan -j "$jobs" -R "^($threaded)\\."

cmake --preset windows-x86_64 >/dev/null
cmake --build --preset windows-x86_64 -j "$jobs"
run_ctest windows-x86_64 -j "$jobs"
# The deliverable preset refuses the test sealing key; CI's build is checked, never shipped.
cmake --preset windows-i686 -DTV_ALLOW_TEST_SEALING_KEY_IN_DELIVERABLE=ON >/dev/null
cmake --build --preset windows-i686 -j "$jobs" --target bootrelay logferry
bash scripts/check-windows-program.sh build/windows-i686/bootrelay/Bootrelay.exe i686
bash scripts/check-windows-program.sh build/windows-i686/logferry/Logferry.exe i686

cmake --preset linux-release >/dev/null
cmake --build --preset linux-release -j "$jobs"

bash scripts/demo.sh > build/demo.log 2>&1 || { cat build/demo.log; exit 1; }
echo "demo: every step succeeded (output in build/demo.log)"

cmake --preset linux-asan >/dev/null
cmake --build --preset linux-asan -j "$jobs"
run_ctest linux-asan -j "$jobs"
