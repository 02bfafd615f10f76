"""Times numpy's min, max and 256-bin histogram on the float32 values that
reduce_bench wrote, and on its int64 timestamps when their file is given too,
printing one "name seconds" line per measurement (best of a few runs), in the same
form as the C++ benchmark."""

import sys
import time

import numpy as np


def best_seconds(repeats, f):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    values = np.fromfile(sys.argv[1], dtype="<f4")
    lo, hi = float(np.min(values)), float(np.max(values))
    extent_s = best_seconds(3, lambda: (np.min(values), np.max(values)))
    histogram_s = best_seconds(3, lambda: np.histogram(values, bins=256, range=(lo, hi)))
    print(f"numpy_extent {extent_s:.6f}")
    print(f"numpy_histogram {histogram_s:.6f}")
    if len(sys.argv) > 2:
        stamps = np.fromfile(sys.argv[2], dtype="<i8")
        extent_s = best_seconds(3, lambda: (np.min(stamps), np.max(stamps)))
        histogram_s = best_seconds(3, lambda: np.histogram(stamps, bins=256))
        print(f"numpy_int64_extent {extent_s:.6f}")
        print(f"numpy_int64_histogram {histogram_s:.6f}")


if __name__ == "__main__":
    main()
