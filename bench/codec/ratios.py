#!/usr/bin/env python3
"""Ratios of the codec benchmark against its zlib baselines, from one run's JSON report.

    codec_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
        --benchmark_out=codec.json --benchmark_out_format=json
    bench/codec/ratios.py codec.json
"""
import json
import sys

medians = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        medians[b["run_name"]] = b

def cpu(name):
    return medians[name]["cpu_time"]

xc, z1, z6 = "BM_Compress_Xpress", "BM_Compress_Zlib/1", "BM_Compress_Zlib/6"
xd, zd = "BM_Decompress_Xpress", "BM_Decompress_Zlib"
for name, b in medians.items():
    print(f"{name:36} {b['cpu_time']:9.1f} {b['time_unit']}  ratio {b.get('ratio_pct', 0):6.2f}%")
print(f"compression speed vs zlib -1:   {cpu(z1) / cpu(xc):.2f}x (target >= 0.7x)")
print(f"compressed size vs zlib -6:     {medians[xc]['ratio_pct'] / medians[z6]['ratio_pct']:.3f}x (target <= 1.1x)")
print(f"decompression speed vs inflate: {cpu(zd) / cpu(xd):.2f}x (target >= 2x)")
