#!/usr/bin/env bash
# Runs the reduction benchmark and numpy on the same 10 M float32 values, and on the same
# 10 M int64 timestamps, and prints the timings side by side, with each path's time
# relative to numpy's. Nothing is asserted.
# Usage: bench/run_reduce.sh BUILD_DIR   (a build that has built reduce_bench)
set -euo pipefail

build_dir=${1:?usage: run_reduce.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
data=$(mktemp /tmp/reduce_bench.XXXXXX)
stamps=$(mktemp /tmp/reduce_bench_int64.XXXXXX)
trap 'rm -f "$data" "$stamps"' EXIT

bench=$(find "$build_dir" -name reduce_bench -type f -perm -u+x | head -n 1)
[ -n "$bench" ] || { echo "reduce_bench not found below $build_dir" >&2; exit 1; }

{ "$bench" "$data" "$stamps"; python3 "$here/reduce_numpy.py" "$data" "$stamps"; } | awk '
    function words(a, b) { return a <= b ? sprintf("%.1f× faster than", b / a) : sprintf("%.1f× slower than", a / b) }
    { t[$1] = $2 }
    /^context_extent_of_/ { sizes[++m] = $1 }
    END {
        printf "%-10s %12s %12s %12s %12s %11s %11s\n", "reduction", "shader (s)", "context (s)", "cpu (s)", "numpy (s)",
               "context/np", "cpu/np"
        n = split("extent histogram", names, " ")
        for (k = 1; k <= n; k++) {
            r = names[k]; g = t["shader_" r]; x = t["context_" r]; c = t["cpu_" r]; p = t["numpy_" r]
            printf "%-10s %12s %12s %12s %12s %11s %11s\n", r, (g == "" ? "-" : g), (x == "" ? "-" : x), c, p,
                   (x == "" || p == 0 ? "-" : sprintf("%.2f", x / p)), (p == 0 ? "-" : sprintf("%.2f", c / p))
        }
        for (k = 1; k <= n; k++) {
            r = names[k]; x = t["context_" r]; g = t["shader_" r]; p = t["numpy_" r]
            if (x != "" && p > 0) printf "%s: kelvo through the context is %s numpy\n", r, words(x, p)
            if (x != "" && g != "") printf "%s: kelvo through the context is %s the shader on the device\n", r, words(x, g)
        }
        for (k = 1; k <= n; k++) {
            r = names[k]; x = t["context_int64_" r]; c = t["cpu_int64_" r]; p = t["numpy_int64_" r]
            if (p > 0 && x != "") printf "int64 timestamps, %s: kelvo through the context is %s numpy\n", r, words(x, p)
            if (p > 0 && c != "") printf "int64 timestamps, %s: kelvo without a GPU is %s numpy\n", r, words(c, p)
        }
        for (k = 1; k <= m; k++) {
            size = sizes[k]; sub(/^context_extent_of_/, "", size)
            printf "extent of %s values through the context: %s s\n", size, t[sizes[k]]
        }
    }'
