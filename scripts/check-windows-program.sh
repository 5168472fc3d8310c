#!/usr/bin/env bash
# Checks a Windows program of the build without running it:
#   - a 32-bit (i686) or 64-bit (x86_64) PE GUI program;
#   - it imports only the functions on its list (scripts/windows-imports/<program>.txt: system
#     DLLs' functions that Windows 7 SP1 has; the C and C++ runtimes, the thread library and
#     libsodium are linked in, so no MinGW DLL has to travel beside it);
#   - ASLR and DEP: the DYNAMIC_BASE and NX_COMPAT DLL characteristics, with base relocations
#     (without them the loader cannot move the image and DYNAMIC_BASE is void);
#   - its embedded application manifest asks for the program's execution level: Bootrelay
#     requireAdministrator, Logferry asInvoker (and, as a DPI-unaware program, no DPI setting);
#   - Bootrelay carries its version resource (file and product version 1.1.9.513); Logferry
#     carries icon group 1 with its 16x16, 32x32 and 48x48 images and no version resource.
# The program is told by its file name (Bootrelay.exe, Logferry.exe, any case) unless named as
# the third argument.
# Usage: scripts/check-windows-program.sh EXE i686|x86_64 [bootrelay|logferry]
# Needs only binutils of mingw-w64 and coreutils.
set -euo pipefail
if [[ $# -lt 2 || $# -gt 3 ]]; then
  echo "usage: $0 EXE i686|x86_64 [bootrelay|logferry]" >&2
  exit 2
fi
exe="$1"
arch="$2"
case "$arch" in
  i686) objdump=i686-w64-mingw32-objdump format=pei-i386 magic=010b ;;
  x86_64) objdump=x86_64-w64-mingw32-objdump format=pei-x86-64 magic=020b ;;
  *) echo "check-windows-program: unknown architecture $arch" >&2; exit 2 ;;
esac
program="${3:-}"
if [[ -z "$program" ]]; then
  name="$(basename "$exe")"
  case "${name,,}" in
    bootrelay.exe) program=bootrelay ;;
    logferry.exe) program=logferry ;;
    *)
      echo "check-windows-program: cannot tell which program $exe is; name it (bootrelay or" \
        "logferry) as the third argument" >&2
      exit 2
      ;;
  esac
fi
case "$program" in
  bootrelay) level=requireAdministrator ;;
  logferry) level=asInvoker ;;
  *) echo "check-windows-program: unknown program $program" >&2; exit 2 ;;
esac
bootrelay_version=1.1.9.513

failures=0
fail() {
  echo "check-windows-program: $exe: $*" >&2
  failures=$((failures + 1))
}
if ! headers="$("$objdump" -p "$exe" 2>&1)" || ! sections="$("$objdump" -h "$exe" 2>&1)"; then
  fail "not a $format program ($(tail -1 <<<"$headers"))"
  exit 1
fi

grep -q "file format $format" <<<"$headers" || fail "not a $format program"
grep -Eq "^Magic[[:space:]]+$magic" <<<"$headers" || fail "optional header magic is not $magic"
grep -Eq "^Subsystem[[:space:]]+00000002" <<<"$headers" || fail "not a Windows GUI program"

# Imports: each function the program imports must be on its list in the repository
# (scripts/windows-imports/<program>.txt, "dll!function" lines for both architectures), which
# holds only functions of system DLLs that Windows 7 SP1 has. A new import is a deliberate
# change of that list; anything newer is reached through GetProcAddress with a fallback, and
# anything outside the system (a MinGW runtime DLL, the UCRT's api-ms-win-* forwarders, a library
# DLL) would have to travel with the program.
import_list="$(dirname "$0")/windows-imports/$program.txt"
dlls="$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")"
imports="$(awk '/^[[:space:]]*DLL Name:/ { dll = tolower($3) }
                /^\t[0-9a-f]+\t/ && dll != "" { print dll "!" $NF }' <<<"$headers" | sort -u)"
[[ -n "$imports" ]] || fail "no imported function could be read"
if [[ ! -r "$import_list" ]]; then
  fail "the list of what it may import, $import_list, is missing"
else
  allowed="$(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$import_list" | sort -u)"
  while read -r extra; do
    [[ -z "$extra" ]] && continue
    fail "imports $extra, which is not on $import_list (is it on Windows 7 SP1? else reach it" \
      "through GetProcAddress)"
  done < <(comm -23 <(printf '%s\n' "$imports") <(printf '%s\n' "$allowed"))
fi

# ASLR and DEP.
characteristics="$(sed -n 's/^DllCharacteristics[[:space:]]\+\([0-9a-fA-F]\+\).*/\1/p' \
                     <<<"$headers")"
characteristics=$((16#${characteristics:-0}))
((characteristics & 0x40)) || fail "no DYNAMIC_BASE (ASLR) in DllCharacteristics"
((characteristics & 0x100)) || fail "no NX_COMPAT (DEP) in DllCharacteristics"
relocations="$(sed -n 's/^Entry 5 [0-9a-fA-F]\+ \([0-9a-fA-F]\+\) .*/\1/p' <<<"$headers")"
((16#${relocations:-0} > 0)) || fail "has no base relocations, so it cannot be moved for ASLR"

# hex(TEXT): the value of hexadecimal digits, with or without "0x" (awk has no such function of
# its own everywhere).
awk_hex='function hex(text,  value, i) {
  sub(/^0[xX]/, "", text)
  value = 0
  for (i = 1; i <= length(text); i++) {
    value = value * 16 + index("0123456789abcdef", tolower(substr(text, i, 1))) - 1
  }
  return value
}
'

# Resources: objdump lists the resource tree (type, name, language, leaf) by indentation; each
# leaf becomes "TYPE NAME RVA SIZE" (IDs in decimal, named entries as "name").
resources="$(awk "$awk_hex"'
  /^The .rsrc Resource Directory section:/ { inside = 1; next }
  inside && /^ Resources start at/ { inside = 0 }
  inside && match($0, /^[0-9a-f]+ +(Entry|Leaf)/) {
    line = $0
    sub(/^[0-9a-f]+/, "", line)
    depth = match(line, /[^ ]/) - 1
    if (line ~ /Entry: ID:/) {
      id = line
      sub(/.*Entry: ID: 0x/, "", id)
      sub(/,.*/, "", id)
      id = hex(id)
    } else if (line ~ /Entry:/) {
      id = "name"
    }
    if (depth == 3) type = id
    else if (depth == 5) name = id
    else if (line ~ /Leaf:/) {
      split(line, field, /[ ,]+/)
      for (i in field) {
        if (field[i] == "Addr:") rva = field[i + 1]
        if (field[i] == "Size:") size = field[i + 1]
      }
      print type, name, hex(rva), hex(size)
    }
  }' <<<"$headers")"
image_base=$((16#$(sed -n 's/^ImageBase[[:space:]]\+\([0-9a-fA-F]\+\).*/\1/p' <<<"$headers")))

# resource_data TYPE NAME: the bytes of the first resource TYPE/NAME (any language) on stdout;
# fails when there is none.
resource_data() {
  local rva size
  read -r _ _ rva size < <(awk -v t="$1" -v n="$2" '$1 == t && $2 == n { print; exit }' \
                             <<<"$resources") || return 1
  [[ -n "$rva" ]] || return 1
  # The section holding the RVA gives its place in the file.
  local offset
  offset="$(awk -v rva="$rva" -v base="$image_base" "$awk_hex"'
    $1 ~ /^[0-9]+$/ && NF >= 6 {
      start = hex($4) - base
      if (rva >= start && rva < start + hex($3)) {
        print rva - start + hex($6)
        exit
      }
    }' <<<"$sections")"
  [[ -n "$offset" ]] || return 1
  dd if="$exe" iflag=skip_bytes,count_bytes skip="$offset" count="$size" bs=64K status=none
}

# Little-endian unsigned integers of a hex byte dump (od -An -tx1 -v, spaces removed).
u16() { local h="${1:$2*2:4}"; echo $((16#${h:2:2}${h:0:2})); }
u32() { local h="${1:$2*2:8}"; echo $((16#${h:6:2}${h:4:2}${h:2:2}${h:0:2})); }
hex_of() { od -An -tx1 -v | tr -d ' \n'; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The manifest: RT_MANIFEST (24), id 1 (the one the loader reads for a program).
if resource_data 24 1 >"$work/manifest" && [[ -s "$work/manifest" ]]; then
  grep -aq "requestedExecutionLevel level=\"$level\"" "$work/manifest" ||
    fail "its manifest does not ask for requestedExecutionLevel $level"
  if [[ "$program" == logferry ]] && grep -aqi "dpiAware" "$work/manifest"; then
    fail "its manifest sets a DPI awareness; the program is DPI-unaware"
  fi
else
  fail "has no RT_MANIFEST resource with id 1"
fi

has_resource_type() { awk -v t="$1" '$1 == t { found = 1 } END { exit !found }' <<<"$resources"; }

case "$program" in
  bootrelay)
    # RT_VERSION (16): the fixed part starts with the signature 0xFEEF04BD, followed by the
    # structure version and the file and product versions (most, then least significant half).
    if resource_data 16 1 >"$work/version" && [[ -s "$work/version" ]]; then
      version_hex="$(hex_of <"$work/version")"
      signature_at="${version_hex%%bd04effe*}"
      if [[ "$signature_at" == "$version_hex" ]]; then
        fail "its version resource has no fixed file information"
      else
        at=$((${#signature_at} / 2))
        four_numbers() {
          local ms ls
          ms="$(u32 "$version_hex" "$1")"
          ls="$(u32 "$version_hex" "$(($1 + 4))")"
          echo "$((ms >> 16)).$((ms & 0xffff)).$((ls >> 16)).$((ls & 0xffff))"
        }
        file_version="$(four_numbers $((at + 8)))"
        product_version="$(four_numbers $((at + 16)))"
        [[ "$file_version" == "$bootrelay_version" ]] ||
          fail "its file version is $file_version, not $bootrelay_version"
        [[ "$product_version" == "$bootrelay_version" ]] ||
          fail "its product version is $product_version, not $bootrelay_version"
      fi
    else
      fail "has no version resource (RT_VERSION, id 1)"
    fi
    summary="manifest $level, version $bootrelay_version"
    ;;
  logferry)
    has_resource_type 16 && fail "has a version resource; Logferry carries none"
    # RT_GROUP_ICON (14) id 1: a header (reserved, type 1, count) and 14-byte entries (width,
    # height, colours, reserved, planes, bit count, bytes, RT_ICON id).
    if resource_data 14 1 >"$work/group" && [[ -s "$work/group" ]]; then
      group_hex="$(hex_of <"$work/group")"
      count="$(u16 "$group_hex" 4)"
      sizes=()
      for ((i = 0; i < count; i++)); do
        entry=$((6 + 14 * i))
        width=$((16#${group_hex:entry*2:2}))
        ((width == 0)) && width=256
        sizes+=("$width")
        icon_id="$(u16 "$group_hex" $((entry + 12)))"
        if ! resource_data 3 "$icon_id" >"$work/icon" || [[ ! -s "$work/icon" ]]; then
          fail "icon group 1 names image $icon_id, which is missing"
        fi
      done
      [[ "$(printf '%s\n' "${sizes[@]}" | sort -n | tr '\n' ' ')" == "16 32 48 " ]] ||
        fail "icon group 1 holds images of ${sizes[*]:-no} pixels, not 16, 32 and 48"
    else
      fail "has no icon group (RT_GROUP_ICON) with id 1"
    fi
    summary="manifest $level, icon group 1 (16, 32, 48), no version resource"
    ;;
esac

if ((failures)); then
  exit 1
fi
echo "check-windows-program: $exe: $format GUI program, ASLR and DEP, $(wc -l <<<"$imports")" \
  "listed imports from $(tr '\n' ' ' <<<"$dlls" | sed 's/ $//'), $summary"
