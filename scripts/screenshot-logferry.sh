#!/usr/bin/env bash
# Takes a picture of Logferry.exe's status window while its worker is busy, for looking at the
# window without a Windows PC.
#
#   scripts/screenshot-logferry.sh LOGFERRY_EXE OUT.png [SECONDS]
#
# Runs a copy of LOGFERRY_EXE under Wine (64-bit only here: take the windows-x86_64 build's
# program, the same code as the 32-bit deliverable) in a throwaway prefix, on a virtual display of
# its own, inside a Wine virtual desktop (so Wine draws the title bar and frame that a window
# manager would otherwise draw), and grabs the screen SECONDS (default 3) after the program's
# window appears. The copy's settings file points at a local port that accepts connections and never
# answers, so the worker is still busy when the picture is taken and the window shows a status
# line of the run, not its final text. Nothing beside LOGFERRY_EXE is read or written.
# The texts are Japanese: without a CJK font (Debian: fonts-noto-cjk) Wine shows them as boxes.
# Needs: wine64, Xvfb (xvfb), import (imagemagick), xwininfo (x11-utils), python3 (the silent
# server).
set -euo pipefail
if [[ $# -lt 2 || $# -gt 3 ]]; then
  echo "usage: $0 LOGFERRY_EXE OUT.png [SECONDS]" >&2
  exit 2
fi
exe="$(realpath "$1")"
out="$(realpath -m "$2")"
seconds="${3:-3}"
[[ -f "$exe" ]] || { echo "screenshot-logferry: no program at $1" >&2; exit 2; }
[[ "$seconds" =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "screenshot-logferry: bad SECONDS" >&2; exit 2; }

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[[ -x "$wineserver" ]] || wineserver="$(command -v wineserver || true)"
missing=()
[[ -x "$wine" ]] || missing+=(wine64)
command -v Xvfb >/dev/null || missing+=(xvfb)
command -v import >/dev/null || missing+=(imagemagick)
command -v xwininfo >/dev/null || missing+=(x11-utils)
command -v python3 >/dev/null || missing+=(python3)
if ((${#missing[@]})); then
  echo "screenshot-logferry: missing Debian packages: ${missing[*]}" >&2
  exit 1
fi
if ! fc-list :lang=ja 2>/dev/null | grep -q .; then
  echo "screenshot-logferry: no Japanese font (fonts-noto-cjk): the texts will show as boxes" >&2
fi

# The screen is the size of the virtual desktop: room for the 500x140 window where Wine puts it.
width=640
height=360
work="$(mktemp -d)"
xvfb_pid=""
server_pid=""
cleanup() {
  if [[ -d "$work/prefix" ]]; then
    WINEPREFIX="$work/prefix" "$wineserver" -k >/dev/null 2>&1 || true
  fi
  local pid
  for pid in "$server_pid" "$xvfb_pid"; do
    if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -nolisten tcp -screen 0 "${width}x${height}x24" 3>"$work/display" \
  </dev/null >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 500); do
  [[ -s "$work/display" ]] && break
  sleep 0.02
done
[[ -s "$work/display" ]] || { echo "screenshot-logferry: Xvfb did not start" >&2; exit 1; }
DISPLAY=":$(tr -d '\n' <"$work/display")"
export DISPLAY

# A server that takes the connection and then says nothing: the kernel completes the handshake
# from the listen backlog, and the program waits for the TLS answer until its own time-out.
python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
print(s.getsockname()[1], flush=True)
time.sleep(3600)
' >"$work/port" &
server_pid=$!
for _ in $(seq 1 500); do
  [[ -s "$work/port" ]] && break
  sleep 0.02
done
port="$(tr -d '\n' <"$work/port")"
[[ -n "$port" ]] || { echo "screenshot-logferry: the silent server did not start" >&2; exit 1; }

# A program folder of its own: the copy makes its TEMP/LogUpload and TRL here.
mkdir -p "$work/program/TRL"
cp "$exe" "$work/program/Logferry.exe"
printf 'server_host = 127.0.0.1\nserver_port = %s\n' "$port" >"$work/program/Logferry.settings"

export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# A Japanese Windows, as the program's users have: Wine then links a Japanese font into the
# system's UI fonts (it needs no Linux locale of that name to do so).
japanese=(env LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8)
"${japanese[@]}" "$wine" wineboot --init >/dev/null 2>&1
program_path="Z:${work//\//\\}\\program\\Logferry.exe"
(cd "$work/program" &&
  exec "${japanese[@]}" "$wine" explorer "/desktop=logferry,${width}x${height}" "$program_path" \
    </dev/null >"$work/wine.log" 2>&1) &

# Each top-level window of the program is an X window inside the desktop's, of the X class
# "logferry.exe"; its status window is the one that is not 1x1 (Wine's IME window is). The worker
# starts once the window is shown.
window=""
for _ in $(seq 1 600); do
  window="$(xwininfo -root -tree 2>/dev/null | grep -i '"logferry.exe"' | grep -v ' 1x1+' |
            head -1 || true)"
  [[ -n "$window" ]] && break
  sleep 0.1
done
if [[ -z "$window" ]]; then
  echo "screenshot-logferry: the program's window did not appear" >&2
  exit 1
fi
sleep "$seconds"
import -display "$DISPLAY" -window root "$out"
echo "screenshot-logferry: $out (${width}x${height}, ${seconds} s after the window appeared)"
