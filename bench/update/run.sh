#!/usr/bin/env bash
# Bootrelay's download and hashing against the standard tools, in one run on this machine:
#   - a 256 MiB Relaymain.exe downloaded and verified by Bootrelay over loopback HTTPS, against
#     `curl -o /dev/null` fetching the same URL from the same devserver (hyperfine, medians), and
#     against curl writing the file and syncing it to disk, which is the work Bootrelay must do
#     besides hashing;
#   - Bootrelay's peak resident memory for a 16 MiB and a 256 MiB program (/usr/bin/time -v);
#   - ComputeFileSha256 of a 256 MiB file against sha256sum (hyperfine, warm cache).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/serve.sh

bash scripts/setup.sh > /dev/null
cmake --preset linux-release > /dev/null
cmake --build --preset linux-release -j "$(nproc)" --target bootrelay devserver mkupdate compute_file_sha256 > /dev/null
build=build/linux-release
runs="${BENCH_RUNS:-5}"

work="$(mktemp -d /tmp/torvane-bench-XXXXXX)"
cleanup() {
  [[ -n "${TV_DEVSERVER_PID:-}" ]] && kill "$TV_DEVSERVER_PID" 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT
bash scripts/make-test-ca.sh "$work/ca" > /dev/null

# A program of the given size that runs and exits at once: a shell script padded with random bytes.
make_program() {
  printf '#!/bin/sh\nexit 0\n' > "$1"
  head -c "$(( $2 * 1024 * 1024 - 18 ))" /dev/urandom >> "$1"
}

median_ms() { python3 -c "import json,sys; print(round(json.load(open(sys.argv[1]))['results'][${2:-0}]['median']*1000))" "$1"; }

for mib in 16 256; do
  mkdir "$work/source-$mib"
  make_program "$work/source-$mib/Relaymain.exe" "$mib"
  "$build/tools/mkupdate/mkupdate" "$work/source-$mib" "$work/release-$mib" > /dev/null
done

echo "== download and verify, 256 MiB"
tv_start_devserver "$build" "$work/ca" "$work/release-256" "$work"
tv_program_folder "$build" "$work/program" "$TV_DEVSERVER_PORT" "$work/ca/ca.pem"
url="https://127.0.0.1:$TV_DEVSERVER_PORT/lgdwn/fdl/Main/REL0001/data/Relaymain.exe"
rm -rf "$work/program/TRL"
hyperfine --runs "$runs" --warmup 1 --export-json "$work/download.json" \
  --prepare "rm -f '$work/program/Relaymain.exe'" \
  -n curl "curl -sS --cacert '$work/ca/ca.pem' -o /dev/null '$url'" \
  -n curl-to-disk "curl -sS --cacert '$work/ca/ca.pem' -o '$work/curl.out' '$url' && sync '$work/curl.out'" \
  -n bootrelay "'$work/program/Bootrelay'"
curl_ms="$(median_ms "$work/download.json" 0)"
curl_disk_ms="$(median_ms "$work/download.json" 1)"
bootrelay_ms="$(median_ms "$work/download.json" 2)"
cmp "$work/program/Relaymain.exe" "$work/release-256/data/Relaymain.exe"
# The program's own download step, from its log: from the entry event of its download (the third
# download of the run) to the "updated" event, i.e. one request, the body, hashing, write, flush
# and rename; median over the runs.
step_ms="$(python3 - "$work"/program/TRL/*.trl <<'PY'
import statistics, sys
steps, downloads, start = [], 0, None
for line in open(sys.argv[1]):
    f = line.strip().split(",")
    if line.startswith("# Start"):
        downloads, start = 0, None
    elif f[0] == "R" and f[3:6] == ["26", "28", "1"]:
        downloads += 1
        if downloads == 3:
            start = int(f[1])
    elif f[0] == "R" and f[3:6] == ["62", "1", "2"] and start is not None:
        steps.append(int(f[1]) - start)
print(statistics.median(steps))
PY
)"

echo "== peak resident memory"
for mib in 16 256; do
  kill "$TV_DEVSERVER_PID"; wait "$TV_DEVSERVER_PID" 2> /dev/null || true
  tv_start_devserver "$build" "$work/ca" "$work/release-$mib" "$work"
  tv_program_folder "$build" "$work/program" "$TV_DEVSERVER_PORT" "$work/ca/ca.pem"
  rm -f "$work/program/Relaymain.exe"
  /usr/bin/time -v "$work/program/Bootrelay" 2> "$work/time-$mib.txt"
  rss_kib="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time-$mib.txt")"
  echo "bootrelay, $mib MiB program: peak RSS $(( rss_kib / 1024 )) MiB ($rss_kib KiB)"
  eval "rss_$mib=$rss_kib"
done

echo "== SHA-256 of a 256 MiB file"
hyperfine --runs "$runs" --warmup 2 --export-json "$work/sha.json" \
  -n sha256sum "sha256sum '$work/source-256/Relaymain.exe'" \
  -n ComputeFileSha256 "'$build/bench/update/compute_file_sha256' '$work/source-256/Relaymain.exe'"
sha_tool_ms="$(median_ms "$work/sha.json" 0)"
sha_ours_ms="$(median_ms "$work/sha.json" 1)"

echo
echo "== summary (medians of $runs runs)"
python3 - "$curl_ms" "$bootrelay_ms" "$sha_tool_ms" "$sha_ours_ms" "$rss_16" "$rss_256" "$step_ms" "$curl_disk_ms" <<'PY'
import sys
curl, ours, sha_tool, sha_ours, rss16, rss256, step, curl_disk = map(float, sys.argv[1:])
mib = 256
print(f"download 256 MiB: curl {curl:.0f} ms ({mib/curl*1000:.0f} MiB/s), bootrelay {ours:.0f} ms "
      f"({mib/ours*1000:.0f} MiB/s, whole run: 2 status queries, 2 lists, the program); "
      f"bootrelay/curl throughput {curl/ours:.2f}x")
print(f"download step of the program alone (request, body, SHA-256, write, flush, rename): {step:.0f} ms "
      f"({mib/step*1000:.0f} MiB/s); bootrelay/curl throughput {curl/step:.2f}x (target >= 0.9x)")
print(f"like for like, curl writing the file and syncing it: {curl_disk:.0f} ms; "
      f"bootrelay download step / curl-to-disk throughput {curl_disk/step:.2f}x, whole run {curl_disk/ours:.2f}x")
print(f"peak RSS: 16 MiB program {rss16/1024:.1f} MiB, 256 MiB program {rss256/1024:.1f} MiB (target <= 32 MiB)")
print(f"SHA-256 256 MiB: sha256sum {sha_tool:.0f} ms, ComputeFileSha256 {sha_ours:.0f} ms; "
      f"throughput ratio {sha_tool/sha_ours:.2f}x (target >= 0.9x)")
PY
