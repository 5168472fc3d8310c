#!/usr/bin/env python3
"""The codec benchmark's table from one run's JSON report (bench/codec/run.sh runs both):

    codec_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
        --benchmark_out=codec.json --benchmark_out_format=json
    bench/codec/ratios.py codec.json

Speeds are medians of CPU time; sizes count every byte each codec needs to decompress.
"""
import json
import sys

medians = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        medians[b["run_name"]] = b
    elif b.get("run_type") == "iteration":  # a run of one repetition has no aggregates
        medians.setdefault(b["run_name"], b)

corpora = sorted({name.split("/")[1] for name in medians})
# The report lists the benchmarks in the order they ran, which interleaving shuffles: ours first,
# then the baseline, then the others, each group by name.
codecs = sorted({name.split("/")[2] for name in medians},
                key=lambda c: (not c.startswith("ours-"), c != "before", c))


def row(kind, corpus, codec):
    return medians.get(f"{kind}/{corpus}/{codec}")


def mb_per_s(b):
    return b["bytes_per_second"] / 1e6  # per second of CPU time


for corpus in corpora:
    print(f"\n{corpus}")
    print(f"  {'codec':24} {'size %':>8} {'compress MB/s':>14} {'decompress MB/s':>16}")
    for codec in codecs:
        c, d = row("Compress", corpus, codec), row("Decompress", corpus, codec)
        if c and d:
            print(f"  {codec:24} {c['ratio_pct']:8.2f} {mb_per_s(c):14.1f} {mb_per_s(d):16.1f}")

# Ours against wimlib: size (at most 1x), compression speed (at least 1x) and decompression speed
# (at least 1.5x), each as ours / wimlib's.
pairs = [("ours-default", "wimlib-50"), ("ours-fast", "wimlib-20"), ("before", "wimlib-50")]
failed = False
print(f"\n{'corpus':12} {'ours / wimlib':26} {'size':>7} {'compress':>9} {'decompress':>11}")
for corpus in corpora:
    for ours, theirs in pairs:
        oc, od = row("Compress", corpus, ours), row("Decompress", corpus, ours)
        tc, td = row("Compress", corpus, theirs), row("Decompress", corpus, theirs)
        if not (oc and od and tc and td):
            continue
        size = oc["ratio_pct"] / tc["ratio_pct"]
        compress = tc["cpu_time"] / oc["cpu_time"]
        decompress = td["cpu_time"] / od["cpu_time"]
        goal = ours != "before"
        met = size <= 1 and compress >= 1 and decompress >= 1.5
        failed |= goal and not met
        mark = ("met" if met else "MISSED") if goal else ""
        print(f"{corpus:12} {ours + ' / ' + theirs:26} {size:6.3f}x {compress:8.2f}x "
              f"{decompress:10.2f}x  {mark}")
# The two decoders on the same bytes (wimlib-50's streams): how much of the decompression ratio
# is the decoder's, apart from the shape of the stream each encoder writes.
print(f"\n{'corpus':12} {'decoding wimlib-50 streams':26} {'ours / wimlib':>13}")
for corpus in corpora:
    ours = row("Decompress", corpus, "ours-decoding-wimlib-50")
    theirs = row("Decompress", corpus, "wimlib-50")
    if ours and theirs:
        print(f"{corpus:12} {'':26} {theirs['cpu_time'] / ours['cpu_time']:12.2f}x")
print("\ngoals: size <= 1x, compress >= 1x, decompress >= 1.5x")
sys.exit(1 if failed else 0)
