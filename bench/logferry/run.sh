#!/usr/bin/env bash
# Logferry against its parts and the standard tools, in one run on this machine:
#   - a whole Logferry run sending 200 MiB of log text in 10000 files to devserver over loopback
#     HTTPS, against the sum of our XPRESS Huffman codec compressing the same files and
#     `curl -T` uploading the packages Logferry made to the same devserver (hyperfine, medians);
#   - Logferry's peak resident memory on that run (/usr/bin/time -v);
#   - collect_logs of 100000 files against `find TRL -type f -printf '%s %T@ %P\n'`.
# The machine may be shared: the figures are medians, and ratios compare runs of this script only.
# LOGFERRY_BASELINE=<another Logferry binary> times that one too, on the same logs in the same run
# (for before/after figures of a change).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/serve.sh

bash scripts/setup.sh > /dev/null
cmake --preset linux-release > /dev/null
cmake --build --preset linux-release -j "$(nproc)" --target logferry devserver logferry_bench_tool \
  > /dev/null
build=build/linux-release
tool="$build/bench/logferry/logferry_bench_tool"
runs="${BENCH_RUNS:-5}"

work="$(mktemp -d /tmp/torvane-bench-XXXXXX)"
cleanup() {
  [[ -n "${TV_DEVSERVER_PID:-}" ]] && kill "$TV_DEVSERVER_PID" 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT
bash scripts/make-test-ca.sh "$work/ca" > /dev/null
median_ms() { python3 -c "import json,sys; print(round(json.load(open(sys.argv[1]))['results'][${2:-0}]['median']*1000))" "$1"; }

echo "== 200 MiB of logs in 10000 files"
"$tool" make-logs "$work/logs" 200 10000
tv_start_devserver "$build" "$work/ca" "" "$work" --upload-dir "$work/uploads"
program="$work/program"
mkdir -p "$program"
cp "$build/logferry/Logferry" "$program/"
printf 'server_host = 127.0.0.1\nserver_port = %s\nextra_ca_file = %s\n' "$TV_DEVSERVER_PORT" \
  "$work/ca/ca.pem" > "$program/Logferry.settings"
# Each run sends and deletes the logs: put them back before each one (not timed).
restore="rm -rf '$program/TRL' '$program/TEMP' && cp -r '$work/logs' '$program/TRL'"
eval "$restore"
"$program/Logferry" > "$work/first-run.txt"
mkdir -p "$work/packages"
mv "$work/uploads/"*.tvlog "$work/packages/"
packages=("$work/packages/"*.tvlog)
echo "Logferry made ${#packages[@]} packages, $(du -cb "${packages[@]}" | tail -1 | cut -f1) bytes"

url="https://127.0.0.1:$TV_DEVSERVER_PORT/lgLogUpload/v1"
curl_command="curl -sS --fail --cacert '$work/ca/ca.pem' -H 'Content-Type: application/octet-stream'"
curl_command+=" -H 'X-Legacy-Created: 20250101000000' -H 'X-Legacy-ID: bench'"
for package in "${packages[@]}"; do
  curl_command+=" -T '$package' -o /dev/null '$url/$(basename "$package" .tvlog)'"
done

baseline=()
if [[ -n "${LOGFERRY_BASELINE:-}" ]]; then
  mkdir -p "$work/baseline"
  cp "$LOGFERRY_BASELINE" "$work/baseline/Logferry"
  cp "$program/Logferry.settings" "$work/baseline/"
  restore_baseline="rm -rf '$work/baseline/TRL' '$work/baseline/TEMP' && cp -r '$work/logs' '$work/baseline/TRL'"
  baseline=(-n logferry-baseline --prepare "$restore_baseline" "'$work/baseline/Logferry' > /dev/null")
fi
hyperfine --runs "$runs" --warmup 1 --export-json "$work/run.json" \
  -n logferry --prepare "$restore" "'$program/Logferry' > /dev/null" \
  -n codec --prepare true "'$tool' compress '$work/logs'" \
  -n curl-upload --prepare true "$curl_command" "${baseline[@]}"
logferry_ms="$(median_ms "$work/run.json" 0)"
codec_ms="$(median_ms "$work/run.json" 1)"
curl_ms="$(median_ms "$work/run.json" 2)"
if [[ -n "${LOGFERRY_BASELINE:-}" ]]; then
  baseline_ms="$(median_ms "$work/run.json" 3)"
  echo "baseline Logferry $baseline_ms ms; this Logferry $logferry_ms ms:" \
    "$(python3 -c "print(f'{$logferry_ms/$baseline_ms:.2f}x')") the baseline"
fi

echo "== peak resident memory"
eval "$restore"
/usr/bin/time -v "$program/Logferry" > /dev/null 2> "$work/time.txt"
rss_kib="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")"
echo "logferry, 200 MiB in 10000 files: peak RSS $(( rss_kib / 1024 )) MiB ($rss_kib KiB)"

echo "== collect_logs of 100000 files"
"$tool" make-logs "$work/collect/TRL" 10 100000
hyperfine --runs "$runs" --warmup 2 --export-json "$work/collect.json" \
  -n find "find '$work/collect/TRL' -type f -printf '%s %T@ %P\n' > /dev/null" \
  -n collect_logs "'$tool' collect '$work/collect'"
find_ms="$(median_ms "$work/collect.json" 0)"
collect_ms="$(median_ms "$work/collect.json" 1)"

echo
echo "== summary (medians of $runs runs)"
python3 - "$logferry_ms" "$codec_ms" "$curl_ms" "$rss_kib" "$find_ms" "$collect_ms" <<'PY'
import sys
logferry, codec, curl, rss, find, collect = map(float, sys.argv[1:])
parts = codec + curl
print(f"200 MiB in 10000 files: logferry {logferry:.0f} ms; codec {codec:.0f} ms + curl -T "
      f"{curl:.0f} ms = {parts:.0f} ms; logferry/(codec+curl) {logferry/parts:.2f}x (target <= 1.3x)")
print(f"peak RSS {rss/1024:.1f} MiB (target <= 150 MiB)")
print(f"collect 100000 files: find {find:.0f} ms, collect_logs {collect:.0f} ms; "
      f"collect_logs/find {collect/find:.2f}x (target <= 2x)")
PY
