#!/usr/bin/env bash
# The demo: both programs against the local reference server, from a fresh program folder.
#   1. a sealing key pair is made with trl, and the programs are built to seal to it;
#   2. a release with a stand-in Relaymain.exe is published with mkupdate, signed with an update
#      key made by mkupdate keygen (the programs are built to trust it), and served by devserver;
#   3. an old diagnostic file that cannot be deleted (chattr +i) waits in TRL/PatDiagnostic;
#   4. Bootrelay runs twice: it checks the release's signature, downloads, verifies and starts
#      Relaymain.exe, then finds it current; each run fails to delete the old file and logs its
#      name sealed to the public key; a third run meets the release signed with another key and
#      refuses it, keeping Relaymain.exe as it was;
#   5. a few product logs appear in TRL and Logferry uploads them with Bootrelay's own log;
#   6. what the server received is listed with tvlog, and Bootrelay's log, taken from the received
#      package, is read with trl and the secret key, which opens the sealed file name.
# Usage: bash scripts/demo.sh [--keep]   (--keep leaves the temporary folder and says where)
# Exits non-zero when any step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/serve.sh

keep=0
case "${1:-}" in
  "") ;;
  --keep) keep=1 ;;
  -h | --help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "usage: bash scripts/demo.sh [--keep]" >&2; exit 2 ;;
esac

failures=()
step() { printf '\n== %s\n' "$*"; }
check() {  # check DESCRIPTION COMMAND...: runs the command, records a failure when it fails
  local what="$1"
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures+=("$what"); fi
}

work="$(mktemp -d /tmp/torvane-demo-XXXXXX)"
undeletable=""  # the file made immutable, until the flag is removed again
shows_sealed=0  # 1 when Bootrelay's log must hold a sealed value
cleanup() {
  if [[ -n "$undeletable" ]]; then chattr -i "$undeletable" || true; fi
  if [[ -n "${TV_DEVSERVER_PID:-}" ]]; then kill "$TV_DEVSERVER_PID" 2> /dev/null || true; fi
  if ((keep)); then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT  # so that the cleanup runs when the demo is interrupted too
trap 'exit 143' TERM

step "Installing what is missing (Debian packages; needs root or sudo)"
bash scripts/setup.sh demo

build=build/demo
jobs="$(nproc)"
step "Building the tools (release build in $build)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTV_BUILD_TESTS=OFF > /dev/null
cmake --build "$build" -j "$jobs" --target trl mkupdate tvlog devserver

step "Making a sealing key pair; the programs seal their sensitive log values to its public half"
public_key="$("$build/tools/trl/trl" keygen "$work/sealing.key")"
echo "public key: $public_key (secret key in $work/sealing.key, readable by its owner only)"

step "Making an update key pair; Bootrelay installs only releases signed with it"
# A demo key, unencrypted; a publisher's is made with --password-file and kept offline.
update_key="$("$build/tools/mkupdate/mkupdate" keygen "$work/update.key" --no-password)"
echo "update key: $update_key (secret key in $work/update.key)"

step "Building Bootrelay and Logferry with those keys"
cmake -S . -B "$build" -DBOOTRELAY_SEALING_PUBLIC_KEY="$public_key" \
  -DBOOTRELAY_UPDATE_KEYS="$update_key" > /dev/null
cmake --build "$build" -j "$jobs" --target bootrelay logferry
"$build/bootrelay/Bootrelay" --version

step "Publishing and signing a release and starting the reference server"
bash scripts/make-test-ca.sh "$work/ca" > /dev/null
mkdir "$work/release"
printf '#!/bin/sh\necho "Relaymain.exe started in $(pwd)" >> relaymain_started.txt\n' \
  > "$work/release/Relaymain.exe"
"$build/tools/mkupdate/mkupdate" "$work/release" "$work/published"
"$build/tools/mkupdate/mkupdate" sign --key "$work/update.key" --counter 2027010401 \
  "$work/published"
tv_start_devserver "$build" "$work/ca" "$work/published" "$work" --upload-dir "$work/uploads"
echo "devserver: https://127.0.0.1:$TV_DEVSERVER_PORT (release in $work/published," \
  "uploads in $work/uploads)"
program="$work/program"
tv_program_folder "$build" "$program" "$TV_DEVSERVER_PORT" "$work/ca/ca.pem"
cp "$build/logferry/Logferry" "$program/"
cp "$program/Bootrelay.settings" "$program/Logferry.settings"
echo "program folder: $program"

step "An old diagnostic file that cannot be deleted"
# Bootrelay deletes ".patdiag" files older than 30 days from TRL/PatDiagnostic when it starts, and
# logs the name of one it cannot delete sealed: its only sealed value. The immutable flag makes
# the delete fail even for root.
old_name="old_report_demo.patdiag"
old_file="$program/TRL/PatDiagnostic/$old_name"
mkdir -p "$(dirname "$old_file")"
echo "a diagnostic report from two months ago" > "$old_file"
touch -d '60 days ago' "$old_file"
if chattr_error="$(chattr +i "$old_file" 2>&1)"; then
  undeletable="$old_file"
  shows_sealed=1
  echo "$old_file"
  echo "last changed 60 days ago, made undeletable with chattr +i"
else
  echo "chattr +i failed: ${chattr_error:-no reason given}"
  echo "The file cannot be made undeletable here (chattr +i needs root and a file system with that"
  echo "flag), so the demo cannot show a sealed value on this machine. It goes on without one."
fi

for run in 1 2; do
  step "Bootrelay, run $run"
  status=0
  "$program/Bootrelay" || status=$?
  echo "exit code: $status"
  check "Bootrelay run $run exits 0" test "$status" -eq 0
  sleep 0.5  # the second stage runs on its own after Bootrelay exits
done
check "Relaymain.exe in the program folder is the published one" \
  cmp -s "$program/Relaymain.exe" "$work/published/data/Relaymain.exe"
check "the second stage was started twice" \
  test "$(wc -l < "$program/relaymain_started.txt" 2> /dev/null || echo 0)" -eq 2
check "Bootrelay kept the state of the signed release it accepted" \
  grep -q '^tvstate1 key=.* counter=2027010401 ' "$program/Bootrelay.updstate"

step "Bootrelay, run 3: the release re-signed with a key it does not trust"
"$build/tools/mkupdate/mkupdate" keygen "$work/stolen.key" --no-password > /dev/null
"$build/tools/mkupdate/mkupdate" sign --key "$work/stolen.key" --counter 2027010402 \
  "$work/published"
status=0
"$program/Bootrelay" || status=$?
echo "exit code: $status"
check "Bootrelay run 3 refuses the release (exit 255)" test "$status" -eq 255
check "Relaymain.exe is still the one installed, and was not started again" \
  test "$(wc -l < "$program/relaymain_started.txt")" -eq 2

if [[ -n "$undeletable" ]]; then
  check "the old diagnostic file is still there (Bootrelay could not delete it)" test -f "$old_file"
  chattr -i "$old_file"
  undeletable=""
  rm "$old_file"
  echo "The old diagnostic file was made deletable again and removed; its part in the demo is done."
fi

step "The product writes some logs"
mkdir -p "$program/TRL/Main" "$program/TRD/demo-user"
touch "$program/TRD/demo-user/user.trd"
for day in 14 15 16; do
  for line in $(seq 1 2000); do echo "2026-12-$day 10:00:00 race $line odds updated"; done \
    > "$program/TRL/Main/main_202612$day.log"
done
ls -l "$program/TRL" "$program/TRL/Main"

step "Logferry uploads them (each status text on its own line)"
status=0
"$program/Logferry" || status=$?
echo "exit code: $status"
check "Logferry exits 0" test "$status" -eq 0
check "the delivered logs left TRL" test -z "$(find "$program/TRL" -type f)"

step "What devserver served and received (request log)"
cat "$work/devserver.log"
packages=("$work"/uploads/*.tvlog)
check "the server stored one package" test "${#packages[@]}" -eq 1 -a -f "${packages[0]}"

step "The received package (tvlog list)"
"$build/tools/tvlog/tvlog" list "${packages[0]}"
check "the package verifies" "$build/tools/tvlog/tvlog" verify "${packages[0]}"

step "Bootrelay's log as it arrived, read with the secret key (trl read --key)"
"$build/tools/tvlog/tvlog" extract "${packages[0]}" "$work/received" > /dev/null
trl_log="$(find "$work/received" -name 'Bootrelay_*.trl' | head -n 1)"
check "Bootrelay's log is in the package" test -n "$trl_log"
if [[ -n "$trl_log" ]]; then
  status=0
  readable="$("$build/tools/trl/trl" read "$trl_log" --key "$work/sealing.key")" || status=$?
  echo "$readable"
  check "trl opens every sealed value with the key" test "$status" -eq 0
  echo
  if ((shows_sealed)); then
    echo "What you see in the \"(file name)\" lines: the name of the old file Bootrelay could not"
    echo "delete, which the log keeps sealed, opened with the secret key. In the log file it reads"
    grep -m 1 '^D,' "$trl_log" | sed 's/^/    /' || true
    echo "and trl read --key shows it as"
    grep -m 1 ' (file name): ' <<< "$readable" | sed 's/^/    /' || true
    check "the opened value is the file's name" grep -qF "(file name): \"$old_name\"" <<< "$readable"
  else
    echo "No sealed value to show: the old file could not be made undeletable (see above)."
  fi
fi

step "Summary"
cat << EOF
Bootrelay asked devserver for the current release, checked the header list's signature against
the update key it was built with, downloaded and verified the update lists and Relaymain.exe, put
it in place and started it; on its second run it found Relaymain.exe current, and on its third it
refused the same release signed with a key it does not trust.
Logferry then packed the three product logs, Bootrelay's diagnostic log and three reports on the
PC into one verified package, uploaded it with HTTPS PUT and deleted the delivered logs. The
package the server stored is listed above, and Bootrelay's log from it was read with the secret
key that only the support engineer holds.
EOF
if ((shows_sealed)); then
  cat << EOF
Each Bootrelay run failed to delete an old diagnostic file and logged its name sealed; only that
secret key opened it.
EOF
fi
if ((${#failures[@]})); then
  printf '\ndemo: %d step(s) failed:\n' "${#failures[@]}"
  printf '  %s\n' "${failures[@]}"
  exit 1
fi
echo
echo "demo: every step succeeded"
