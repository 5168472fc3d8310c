#!/usr/bin/env bash
# Checks a Windows program of the build without running it: a 32-bit (i686) or 64-bit (x86_64)
# PE GUI program that needs no MinGW runtime DLL, with an embedded application manifest that asks
# for administrator rights.
# Usage: scripts/check-windows-program.sh EXE i686|x86_64
set -euo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: $0 EXE i686|x86_64" >&2
  exit 2
fi
exe="$1"
arch="$2"
case "$arch" in
  i686) objdump=i686-w64-mingw32-objdump format=pei-i386 magic=010b ;;
  x86_64) objdump=x86_64-w64-mingw32-objdump format=pei-x86-64 magic=020b ;;
  *) echo "check-windows-program: unknown architecture $arch" >&2; exit 2 ;;
esac
headers="$("$objdump" -p "$exe")"
failures=0
fail() {
  echo "check-windows-program: $exe: $*" >&2
  failures=$((failures + 1))
}

grep -q "file format $format" <<<"$headers" || fail "not a $format program"
grep -Eq "^Magic[[:space:]]+$magic" <<<"$headers" || fail "optional header magic is not $magic"
grep -Eq "^Subsystem[[:space:]]+00000002" <<<"$headers" || fail "not a Windows GUI program"

# Only system DLLs: the C and C++ runtimes and the thread library are linked in.
dlls="$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")"
while read -r dll; do
  [[ -z "$dll" ]] && continue
  case "${dll,,}" in
    libgcc*|libstdc++*|libwinpthread*|libssp*|libgomp*|libsodium*|*mingw*)
      fail "imports the MinGW runtime DLL $dll" ;;
  esac
done <<<"$dlls"

# The manifest: a resource of type 24 (RT_MANIFEST) holding requestedExecutionLevel
# requireAdministrator.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"${objdump%objdump}objcopy" -O binary --only-section=.rsrc "$exe" "$work/rsrc" 2>/dev/null ||
  fail "has no resource section"
grep -Eq "Type: 24|Type: MANIFEST|ID: 0x0*18" <<<"$headers" || fail "has no RT_MANIFEST resource"
if [[ -f "$work/rsrc" ]]; then
  grep -aq 'requestedExecutionLevel level="requireAdministrator"' "$work/rsrc" ||
    fail "its manifest does not require administrator rights"
fi

if ((failures)); then
  exit 1
fi
echo "check-windows-program: $exe: $format GUI program, system DLLs only ($(tr '\n' ' ' <<<"$dlls")), manifest requires administrator"
