#!/usr/bin/env bash
# A temporary Wine prefix for one test run of the Windows build.
#   scripts/wine-prefix.sh create PREFIX CA_DIR HELPER_EXE [WINDOWS_VERSION]
#       Makes a fresh 64-bit prefix at PREFIX that reports WINDOWS_VERSION (winecfg's name: win7,
#       win10, ...; default win10), a virtual display for it (PREFIX.display names it)
#       unless DISPLAY is set, and two throwaway test CAs (scripts/make-test-ca.sh):
#       CA_DIR/trusted, whose CA goes into the prefix's machine root store (HELPER_EXE
#       trust-root, as an administrator installs a CA), and CA_DIR/untrusted, which stays out.
#       PREFIX.helper names HELPER_EXE for scripts/wine-run.sh --timeout.
#       Keeps the prefix's wineserver running until remove. Says "ready" only once the prefix
#       has finished booting (no boot left running or pending) and the trusted CA reads back from
#       the machine root store; otherwise it exits 1 with the reason, so ctest's fixture fails
#       and no test runs in a prefix that is not ready.
#   scripts/wine-prefix.sh remove PREFIX CA_DIR
#       Stops the prefix's wineserver and display and deletes PREFIX and CA_DIR.
# Only one prefix per PREFIX path; Wine itself takes about half a minute to make one.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
command="${1:-}"
prefix="$(realpath -m "${2:?prefix}")"
ca_dir="$(realpath -m "${3:?CA folder}")"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
wine_inf=/usr/share/wine/wine.inf  # from Debian's wine64 and libwine
wineserver=/usr/lib/wine/wineserver64
[[ -x "$wineserver" ]] || wineserver="$(command -v wineserver)"

boot_seconds=180

stop() {
  if [[ -d "$prefix" ]]; then
    "$wineserver" -k >/dev/null 2>&1 || true
  fi
  if [[ -f "$prefix.xvfb-pid" ]]; then
    kill "$(cat "$prefix.xvfb-pid")" 2>/dev/null || true
  fi
  rm -rf "$prefix" "$prefix.display" "$prefix.xvfb-pid" "$prefix.create.log" "$prefix.helper" \
    "$ca_dir"
}

# Ends the fixture with the reason: the tests behind it then fail as not run, never on a TLS error.
fail() {
  [[ -f "${log:-}" ]] && tail -n 20 "$log" >&2
  echo "wine prefix $prefix not ready: $*" >&2
  exit 1
}

case "$command" in
  create)
    helper="${4:?helper program}"
    windows_version="${5:-win10}"
    stop
    mkdir -p "$prefix" "$ca_dir"
    if [[ -z "${DISPLAY:-}" ]]; then
      # A display of its own for the run: windows and message boxes need one, and every Wine
      # process of the prefix must use the same one.
      Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$prefix.display.tmp" \
        </dev/null >/dev/null 2>&1 &
      echo $! >"$prefix.xvfb-pid"
      for _ in $(seq 1 500); do
        [[ -s "$prefix.display.tmp" ]] && break
        sleep 0.02
      done
      echo ":$(tr -d '\n' <"$prefix.display.tmp")" >"$prefix.display"
      rm -f "$prefix.display.tmp"
      DISPLAY="$(cat "$prefix.display")"
      export DISPLAY
    fi
    # Wine's output goes to a log: the prefix's services, started by the first program, inherit
    # it and live until remove, so an output they kept would hold the caller's pipe open.
    log="$prefix.create.log"
    wine_logged() { "$wine" "$@" </dev/null >>"$log" 2>&1; }
    # wineboot returns while the boot it started still runs (a second services.exe and
    # plugplay.exe, the registry being filled from wine.inf): anything started meanwhile races
    # it, and a CA added then can be lost. The boot is over when the prefix's wineserver has
    # ended with its last process, and no second boot is pending when the prefix records the
    # wine.inf it was made from.
    wine_logged wineboot --init || fail "wineboot --init failed"
    timeout "$boot_seconds" "$wineserver" -w ||
      fail "the prefix was still booting after $boot_seconds s"
    [[ "$(tr -d '\r\n' <"$prefix/.update-timestamp" 2>/dev/null)" == "$(stat -c %Y "$wine_inf")" ]] ||
      fail "the prefix's boot did not finish: another boot would run on its next start"
    wine_logged winecfg -v "$windows_version" || fail "winecfg -v $windows_version failed"
    timeout "$boot_seconds" "$wineserver" -w ||
      fail "the prefix was still busy after $boot_seconds s setting its Windows version"
    # Runs until remove, so the test programs do not each wait for a new one.
    "$wineserver" -p </dev/null >/dev/null 2>&1
    bash "$here/make-test-ca.sh" "$ca_dir/trusted" >/dev/null
    bash "$here/make-test-ca.sh" "$ca_dir/untrusted" >/dev/null
    ca="Z:${ca_dir//\//\\}\\trusted\\ca.pem"
    wine_logged "$helper" trust-root "$ca" || fail "the test CA could not be added"
    # Read back by a process of its own, as the programs under test will see the store.
    wine_logged "$helper" is-trusted-root "$ca" ||
      fail "the test CA is not in the machine's root store when read back"
    realpath "$helper" >"$prefix.helper"  # wine-run.sh --timeout reads and closes windows with it
    echo "wine prefix $prefix ready ($windows_version, display ${DISPLAY:-none})"
    ;;
  remove)
    stop
    ;;
  *)
    echo "usage: $0 create PREFIX CA_DIR HELPER_EXE [WINDOWS_VERSION] | remove PREFIX CA_DIR" >&2
    exit 2
    ;;
esac
