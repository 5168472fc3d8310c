#!/usr/bin/env bash
# Runs a Windows program under Wine (64-bit) in the test run's Wine prefix: the
# CMAKE_CROSSCOMPILING_EMULATOR of the windows-x86_64 preset, and the way scripts run Windows
# programs. The prefix is TV_WINE_PREFIX (scripts/wine-prefix.sh makes it); its virtual display
# is used when no DISPLAY is set. Exits with the program's exit code.
#   TV_WINE_PREFIX=DIR scripts/wine-run.sh PROGRAM.exe [ARGS...]
set -euo pipefail
: "${TV_WINE_PREFIX:?TV_WINE_PREFIX must name the Wine prefix (scripts/wine-prefix.sh create)}"
export WINEPREFIX="$TV_WINE_PREFIX"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installers
if [[ -z "${DISPLAY:-}" && -f "$TV_WINE_PREFIX.display" ]]; then
  DISPLAY="$(cat "$TV_WINE_PREFIX.display")"
  export DISPLAY
fi
exec /usr/lib/wine/wine64 "$@"
