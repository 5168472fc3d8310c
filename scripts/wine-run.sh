#!/usr/bin/env bash
# Runs a Windows program under Wine (64-bit) in the test run's Wine prefix: the
# CMAKE_CROSSCOMPILING_EMULATOR of the windows-x86_64 preset, and the way scripts run Windows
# programs. The prefix is TV_WINE_PREFIX (scripts/wine-prefix.sh makes it); its virtual display
# is used when no DISPLAY is set. Exits with the program's exit code.
#   TV_WINE_PREFIX=DIR scripts/wine-run.sh [--timeout SECONDS] PROGRAM.exe [ARGS...]
# With --timeout, a program still running after SECONDS (a window nobody can see waits for ever
# for its close box) has each open window's last text printed, its windows closed as a user
# would, and is ended if that does not end it; the script then exits 124.
set -euo pipefail
: "${TV_WINE_PREFIX:?TV_WINE_PREFIX must name the Wine prefix (scripts/wine-prefix.sh create)}"
export WINEPREFIX="$TV_WINE_PREFIX"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installers
if [[ -z "${DISPLAY:-}" && -f "$TV_WINE_PREFIX.display" ]]; then
  DISPLAY="$(cat "$TV_WINE_PREFIX.display")"
  export DISPLAY
fi
wine=/usr/lib/wine/wine64

limit=""
if [[ "${1:-}" == --timeout ]]; then
  limit="${2:-}"
  [[ "$limit" =~ ^[1-9][0-9]*$ ]] || { echo "wine-run: --timeout takes whole seconds" >&2; exit 2; }
  shift 2
fi
# Without a limit the program replaces the script, so a signal sent to it reaches the program.
[[ -n "$limit" ]] || exec "$wine" "$@"

"$wine" "$@" &
program=$!
sleep "$limit" &
timer=$!
trap 'kill "$program" "$timer" 2>/dev/null' INT TERM
finished=""
status=0
wait -n -p finished "$program" "$timer" || status=$?
if [[ "$finished" == "$program" ]]; then
  kill "$timer" 2>/dev/null || true
  exit "$status"
fi

name="$(basename "$1")"
echo "wine-run: $name still runs after $limit s; its windows:" >&2
helper="$(cat "$TV_WINE_PREFIX.helper" 2>/dev/null || true)"
if [[ -n "$helper" ]] && "$wine" "$helper" close-windows </dev/null >&2; then
  echo "wine-run: closed them, as a user clicking the close box would" >&2
else
  echo "wine-run: (none could be read and closed)" >&2
fi
for _ in $(seq 1 50); do
  kill -0 "$program" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$program" 2>/dev/null; then
  kill "$program" 2>/dev/null || true
  echo "wine-run: ended $name" >&2
fi
echo "wine-run: to see its window and close it yourself, set DISPLAY before" \
  "scripts/wine-prefix.sh create" >&2
wait "$program" 2>/dev/null || true
exit 124
