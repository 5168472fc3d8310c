#!/usr/bin/env bash
# Kill trials in full: each program is killed (SIGKILL) at seeded moments of real runs against
# devserver, COUNT trials each (seeds 1 to COUNT), and the figures are printed: trials, failures,
# time and where the kills landed. Bootrelay is killed while it downloads, checks and moves a large
# Relaymain.exe; Logferry while it collects, stages, uploads and deletes. CI runs a few fixed seeds
# of the same tests (ctest -R KillTrials); a failed seed is replayed with
#   TV_KILL_SEED=N build/linux-debug/tests/e2e/bootrelay_kill_tests   (or logferry_kill_tests)
# Bootrelay takes machine-wide named locks: its trials run under the lock file
# /tmp/tv-bootrelay-e2e.lock, so no other Bootrelay test runs meanwhile.
# Usage: bash scripts/kill-trials.sh [COUNT]   (default 50; builds what it needs in linux-debug)
# Exits non-zero when any trial failed.
set -euo pipefail
cd "$(dirname "$0")/.."

count="${1:-50}"
case "$count" in
  -h | --help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *[!0-9]* | "" | 0) echo "usage: bash scripts/kill-trials.sh [COUNT]" >&2; exit 2 ;;
esac

cmake --preset linux-debug >/dev/null
cmake --build --preset linux-debug -j "$(nproc)" --target bootrelay_kill_tests logferry_kill_tests
tests=build/linux-debug/tests/e2e
log_dir="$(mktemp -d "${TMPDIR:-/tmp}/kill-trials-XXXXXX")"

status=0
run() {  # run NAME COMMAND...: the trials of one program, their output in the log folder
  local name="$1"
  shift
  local start=$SECONDS
  if TV_KILL_TRIALS="$count" "$@" > "$log_dir/$name.log" 2>&1; then
    echo "$name: passed in $((SECONDS - start)) s"
  else
    echo "$name: FAILED in $((SECONDS - start)) s (output: $log_dir/$name.log)"
    grep -E 'FAILED; replay|Failure|Expected|Which is|Value of' "$log_dir/$name.log" | head -40
    status=1
  fi
}
run bootrelay flock /tmp/tv-bootrelay-e2e.lock "$tests/bootrelay_kill_tests"
run logferry "$tests/logferry_kill_tests"

echo
echo "== figures ($count trials per program)"
grep -h -E '^(a paced .* run takes|kill trials:)' "$log_dir/bootrelay.log" "$log_dir/logferry.log"
[ "$status" -ne 0 ] || rm -rf "$log_dir"
exit "$status"
