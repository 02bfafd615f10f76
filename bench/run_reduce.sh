#!/usr/bin/env bash
# Runs the reduction benchmark and numpy on the same 10 M float32 values and prints the
# timings side by side, with each path's time relative to numpy's. Nothing is asserted.
# Usage: bench/run_reduce.sh BUILD_DIR   (a build that has built reduce_bench)
set -euo pipefail

build_dir=${1:?usage: run_reduce.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
data=$(mktemp /tmp/reduce_bench.XXXXXX)
trap 'rm -f "$data"' EXIT

bench=$(find "$build_dir" -name reduce_bench -type f -perm -u+x | head -n 1)
[ -n "$bench" ] || { echo "reduce_bench not found below $build_dir" >&2; exit 1; }

{ "$bench" "$data"; python3 "$here/reduce_numpy.py" "$data"; } | awk '
    { t[$1] = $2 }
    END {
        printf "%-10s %12s %12s %12s %10s %10s\n", "reduction", "gpu (s)", "cpu (s)", "numpy (s)", "gpu/numpy", "cpu/numpy"
        n = split("extent histogram", names, " ")
        for (k = 1; k <= n; k++) {
            r = names[k]; g = t["gpu_" r]; c = t["cpu_" r]; p = t["numpy_" r]
            printf "%-10s %12s %12s %12s %10s %10s\n", r, (g == "" ? "-" : g), c, p,
                   (g == "" || p == 0 ? "-" : sprintf("%.2f", g / p)), (p == 0 ? "-" : sprintf("%.2f", c / p))
        }
    }'
