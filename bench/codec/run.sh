#!/usr/bin/env bash
# Our XPRESS Huffman codec against wimlib's XPRESS compressor (levels 20 and 50), zlib and
# libdeflate, on three corpora any Debian machine can make, in one run; prints the ratios.
#   varlog      this machine's text logs under /var/log (rotated .gz logs decompressed)
#   changelogs  the installed packages' changelogs, decompressed (the first 16 MiB)
#   headers     the C and C++ headers under /usr/include (the first 16 MiB)
# CODEC_BASELINE=<a checkout of an earlier commit> times that commit's codec too, as "before"
# (git worktree add /tmp/codec-base <commit>). BENCH_RUNS sets the repetitions (default 5);
# CODEC_CORPORA the corpora's folder, made on the first run and kept (default /tmp/tv-codec-corpora).
# Repetitions run interleaved in random order: a burst of load on a shared machine spreads over
# every codec instead of skewing one ratio. Speeds are per CPU second; the table is in
# build/linux-release/bench/codec/last-run.json too.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build/linux-release
cmake --preset linux-release -DTV_CODEC_BASELINE_DIR="${CODEC_BASELINE:-}" > /dev/null
cmake --build --preset linux-release -j "$(nproc)" --target codec_bench > /dev/null

corpora="${CODEC_CORPORA:-/tmp/tv-codec-corpora}"
if [[ ! -d "$corpora" ]]; then
  mkdir -p "$corpora.tmp"
  cap=$((16 << 20))
  find /var/log -type f | LC_ALL=C sort | while read -r f; do
    case "$f" in
      *.gz) gzip -dc "$f" 2> /dev/null || true ;;
      *) if grep -Iq . "$f" 2> /dev/null; then cat "$f"; fi ;;
    esac
  done > "$corpora.tmp/varlog"
  find /usr/share/doc -path '*/changelog*.gz' -type f | LC_ALL=C sort | xargs gzip -dc 2> /dev/null |
    head -c "$cap" > "$corpora.tmp/changelogs" || true
  find /usr/include -type f \( -name '*.h' -o -name '*.hpp' -o -path '*/c++/*' \) | LC_ALL=C sort |
    xargs cat 2> /dev/null | head -c "$cap" > "$corpora.tmp/headers" || true
  mv "$corpora.tmp" "$corpora"
fi
ls -l "$corpora"

out="$build/bench/codec/last-run.json"
TV_CODEC_CORPORA="$corpora" "$build/bench/codec/codec_bench" \
  --benchmark_repetitions="${BENCH_RUNS:-5}" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json > /dev/null
python3 bench/codec/ratios.py "$out"
