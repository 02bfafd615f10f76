"""A stroked random walk: kelvo raster renders beside matplotlib Agg `plot()`.

    python bench/stroke_bench.py [--sizes 10000,100000,1000000] [--repeats 3]

For each size: one random walk of that many vertices, scaled into the unit square, drawn
as one 1.5-pixel line into a 1000 x 1000 raster. kelvo's times are one whole `render_py`
call (reading the document of path commands, building the layer, drawing, reading back)
and the draw alone (bench/stroke_bench: the layer built in C++, then its raster render,
beside an empty one). The layer is "CurveLayer" when the shipped module has it, else the
test-only "TestStrokedCurveLayer" of the same primitive. matplotlib's time is `plot` plus
`savefig` to PNG with the Agg backend. Every measurement runs in a fresh process.
"""
import argparse
import asyncio
import multiprocessing as mp
import os
import statistics
import subprocess
import sys
import time

from bench_support import in_fresh_process, ratio_words, time_agg_png  # bench/ is the script's folder

SIZE = 1000
WIDTH_PX = 1.5
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def random_walk(n, seed=1):
    import numpy as np

    xy = np.cumsum(np.random.default_rng(seed).standard_normal((n, 2)), axis=0)
    return ((xy - xy.min(0)) / (xy.max(0) - xy.min(0))).astype(np.float32)


def kelvo_module():
    """The shipped module when it registers CurveLayer, else the test-only build."""
    import kelvo_bound._internal as kelvo

    async def probe():
        doc = dict(plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": "CurveLayer", "layer_params": {}}]})
        await kelvo.render_py(**doc)

    # The library reports a failed request on stderr too; the probe's failure is expected.
    saved, quiet = os.dup(2), os.open(os.devnull, os.O_WRONLY)
    os.dup2(quiet, 2)
    try:
        asyncio.run(probe())
        return kelvo, "CurveLayer"
    except kelvo.TaskPanicError:
        sys.path.insert(0, os.path.join(ROOT, "build", "py", "testing"))
        import kelvo_testing._internal as testing

        return testing, "TestStrokedCurveLayer"
    finally:
        os.dup2(saved, 2)
        os.close(quiet)
        os.close(saved)


def kelvo_run(n, repeats, out):
    kelvo, layer_type = kelvo_module()
    xy = random_walk(n).tolist()
    commands = [{"type": "move_to" if i == 0 else "line_to", "x": x, "y": y} for i, (x, y) in enumerate(xy)]
    layer = {"commands": commands, "subdivisions": 1,
             "stroke_width": {"size_mode": "UniformSize", "size_params": WIDTH_PX},
             "stroke_color": {"color_mode": "UniformRgb", "color_params": [31, 119, 180]}}
    doc = dict(width=SIZE, height=SIZE, aspect_ratio_mode="Ignore", plot_type="LayeredPlot",
               plot_params={"layers": [{"layer_type": layer_type, "layer_params": layer}]})

    async def render():
        start = time.perf_counter()
        result = await kelvo.render_py(**doc)
        elapsed = time.perf_counter() - start
        assert len(result) == SIZE * SIZE * 4 + 1 and result[-1] == 0
        return elapsed

    out.put(dict(times=[asyncio.run(render()) for _ in range(repeats)], layer_type=layer_type))


def matplotlib_run(n, repeats, out):
    xy = random_walk(n)
    draw = lambda ax: ax.plot(xy[:, 0], xy[:, 1], linewidth=WIDTH_PX * 72 / 100)  # points at 100 dpi
    out.put(dict(times=time_agg_png(SIZE, repeats, draw)))


def draw_alone(n, repeats):
    exe = os.path.join(ROOT, "build", "py", "bench", "stroke_bench")
    text = subprocess.run([exe, str(n), str(repeats), str(SIZE)], check=True, capture_output=True, text=True).stdout
    return {name: float(ms) / 1000 for name, ms in (line.split() for line in text.splitlines())}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="10000,100000,1000000")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]

    print(f"random walk, {WIDTH_PX} px line, {SIZE} x {SIZE} raster; median of {args.repeats}, fresh process per case")
    rows = []
    for n in sizes:
        k = in_fresh_process(kelvo_run, n, args.repeats)
        whole = statistics.median(k["times"])
        alone = draw_alone(n, args.repeats)
        mpl = statistics.median(in_fresh_process(matplotlib_run, n, args.repeats)["times"])
        rows.append((n, whole, alone["render_with_layer"]))
        print(f"{n:>10,} vertices ({k['layer_type']})")
        print(f"    whole request   {whole:8.3f} s   {ratio_words(whole, mpl, 'matplotlib plot + savefig PNG')}")
        print(f"    draw alone      {alone['render_with_layer']:8.3f} s   "
              f"{ratio_words(alone['render_with_layer'], mpl, 'matplotlib plot + savefig PNG')}"
              f"   (empty render {alone['render_empty'] * 1000:.1f} ms, layer built in {alone['build_layer'] * 1000:.1f} ms)")
        print(f"    matplotlib      {mpl:8.3f} s")
    if len(rows) > 1:
        (n0, w0, d0), (n1, w1, d1) = rows[0], rows[-1]
        print(f"scaling {n0:,} -> {n1:,} vertices ({n1 / n0:.0f}x): whole request x{w1 / w0:.1f}, draw alone x{d1 / d0:.1f}; "
              f"{d1 / n1 * 1e9:.0f} ns per segment drawn at {n1:,}")


if __name__ == "__main__":
    main()
