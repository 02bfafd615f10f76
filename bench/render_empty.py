"""An empty 1000 x 1000 raster render through kelvo, beside matplotlib's Agg savefig of an
empty figure of the same size, with kelvo's parts from bench/render_bench.

Run after ./scripts/setup:  python3 bench/render_empty.py [repeats]
"""
import asyncio
import io
import os
import subprocess
import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import kelvo_bound._internal as kelvo  # noqa: E402

SIDE = 1000


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


async def kelvo_times(repeats):
    doc = dict(width=SIDE, height=SIDE, plot_type="LayeredPlot", plot_params={"layers": []})
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        out = await kelvo.render_py(**doc)
        times.append(time.perf_counter() - start)
        assert len(out) == SIDE * SIDE * 4 + 1
    return times


def matplotlib_times(repeats, fmt):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fig = plt.figure(figsize=(SIDE / 100, SIDE / 100), dpi=100)
        buffer = io.BytesIO()
        fig.savefig(buffer, format=fmt)
        plt.close(fig)
        times.append(time.perf_counter() - start)
    return times


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    k = median(asyncio.run(kelvo_times(repeats))) * 1000
    raw = median(matplotlib_times(repeats, "raw")) * 1000
    png = median(matplotlib_times(repeats, "png")) * 1000
    print(f"empty {SIDE}x{SIDE} raster, median of {repeats}")
    print(f"  kelvo render_py (RGBA bytes)      {k:9.2f} ms")
    print(f"  matplotlib Agg savefig raw RGBA   {raw:9.2f} ms   kelvo/matplotlib = {k / raw:6.2f}")
    print(f"  matplotlib Agg savefig PNG        {png:9.2f} ms   kelvo/matplotlib = {k / png:6.2f}")
    parts = os.path.join(os.path.dirname(__file__), "..", "build", "py", "bench", "render_bench")
    if os.path.exists(parts):
        out = subprocess.run([parts, str(repeats), str(SIDE)], capture_output=True, text=True, check=True).stdout
        print("  kelvo parts:")
        for line in out.splitlines():
            name, ms = line.split()
            print(f"    {name:24s} {float(ms):9.2f} ms")


if __name__ == "__main__":
    main()
