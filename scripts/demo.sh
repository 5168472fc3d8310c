#!/usr/bin/env bash
# Demo: Bootrelay brings its second stage up to date from the local reference server.
#   1. a release with a new Relaymain.exe is published and devserver serves it over HTTPS;
#   2. Bootrelay runs from a fresh program folder: it downloads, verifies and starts Relaymain.exe;
#   3. Bootrelay runs again: Relaymain.exe is current, so it is only started.
# Prints each run's exit code, its diagnostic log and what the second stage recorded.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/serve.sh

bash scripts/setup.sh > /dev/null
cmake --preset linux-release > /dev/null
cmake --build --preset linux-release -j "$(nproc)" --target bootrelay devserver mkupdate > /dev/null
build=build/linux-release

work="$(mktemp -d /tmp/torvane-demo-XXXXXX)"
cleanup() { [[ -n "${TV_DEVSERVER_PID:-}" ]] && kill "$TV_DEVSERVER_PID" 2> /dev/null; }
trap cleanup EXIT

bash scripts/make-test-ca.sh "$work/ca" > /dev/null
mkdir "$work/release"
printf '#!/bin/sh\necho "Relaymain.exe started in $(pwd)" >> relaymain_started.txt\n' \
  > "$work/release/Relaymain.exe"
"$build/tools/mkupdate/mkupdate" "$work/release" "$work/published"
tv_start_devserver "$build" "$work/ca" "$work/published" "$work"
echo "devserver: https://127.0.0.1:$TV_DEVSERVER_PORT (release in $work/published)"
tv_program_folder "$build" "$work/program" "$TV_DEVSERVER_PORT" "$work/ca/ca.pem"

for run in 1 2; do
  echo
  echo "== Bootrelay run $run"
  status=0
  "$work/program/Bootrelay" || status=$?
  echo "exit code: $status"
  sleep 0.5  # the second stage runs on its own after Bootrelay exits
done

echo
echo "== diagnostic log ($work/program/TRL)"
cat "$work"/program/TRL/*.trl
echo
echo "== second stage"
cat "$work/program/relaymain_started.txt"
cmp "$work/program/Relaymain.exe" "$work/published/data/Relaymain.exe" &&
  echo "Relaymain.exe in the program folder is the published one"
