"""The fixed cost of a request: an empty 800 x 600 raster render through kelvo, beside
matplotlib's Agg savefig of an empty figure of the same size, with kelvo's parts from
bench/render_bench.

Run after ./scripts/setup:  python3 bench/render_empty.py [repeats]

Sides:
  - kelvo: one whole `render_py` call of a `LayeredPlot` without layers, ending at its
    RGBA rows (the GPU device, the passes, the read-back);
  - matplotlib Agg, raw RGBA: an empty figure and `savefig(format="raw")`;
  - matplotlib Agg, PNG: the same with `savefig(format="png")`.
Each side's first call runs in a fresh process of its own (for kelvo that call also
makes the process's GPU instance and adapter); then the sides take turns in one more
fresh process and the best of the repeats counts.
"""
import os
import subprocess
import sys

from bench_support import compare_sides, print_comparison

WIDTH, HEIGHT = 800, 600


def kelvo_side():
    import asyncio

    import kelvo_bound._internal as kelvo

    loop = asyncio.new_event_loop()
    doc = dict(width=WIDTH, height=HEIGHT, plot_type="LayeredPlot", plot_params={"layers": []})

    async def render():
        return await kelvo.render_py(**doc)

    def run():
        out = loop.run_until_complete(render())
        assert len(out) == WIDTH * HEIGHT * 4 + 1
        return out

    return run


def agg_side(fmt):
    import io

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    def run():
        fig = plt.figure(figsize=(WIDTH / 100, HEIGHT / 100), dpi=100)
        buffer = io.BytesIO()
        fig.savefig(buffer, format=fmt)
        plt.close(fig)
        return buffer.getvalue()

    return run


def agg_raw_side():
    return agg_side("raw")


def agg_png_side():
    return agg_side("png")


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    sides = {"kelvo": kelvo_side, "matplotlib Agg raw RGBA": agg_raw_side, "matplotlib Agg PNG": agg_png_side}
    print_comparison(f"empty {WIDTH} x {HEIGHT} raster, best of {repeats}", compare_sides(sides, (), repeats))
    parts = os.path.join(os.path.dirname(__file__), "..", "build", "py", "bench", "render_bench")
    if os.path.exists(parts):
        out = subprocess.run([parts, str(repeats), str(WIDTH), str(HEIGHT)], capture_output=True, text=True,
                             check=True).stdout
        print("  kelvo parts (median):")
        for line in out.splitlines():
            name, ms = line.split()
            print(f"    {name:24s} {float(ms):9.2f} ms")


if __name__ == "__main__":
    main()
