"""A stroked random walk: kelvo raster renders beside matplotlib Agg `plot()`.

    python bench/stroke_bench.py [--sizes 10000,100000,1000000] [--repeats 3] [--shape curve|ring]
                                 [--against OTHER_BUILD/bench/stroke_bench]

For each size: one random walk of that many vertices, scaled into the unit square, drawn
as one 1.5-pixel line into a 1000 x 1000 raster. kelvo's times are one whole `render_py`
call (reading the document, building the layer, drawing, reading back) and the draw alone
(bench/stroke_bench: the layer built in C++, then its raster render, beside an empty
one). With the shape "curve" the walk is an open curve: "CurveLayer" when the shipped
module has it, else the test-only "TestStrokedCurveLayer" of the same primitive, against
matplotlib's `plot`. With "ring" it is the closed outline of one polygon, every vertex a
join: an unfilled "PolygonLayer" against an unfilled matplotlib `Polygon` patch.
matplotlib's time is drawing plus `savefig` to PNG with the Agg backend. `--against`
names the stroke_bench program of another build (say, of the commit before a change):
its draw alone is timed in turn with this build's, under the same load, and compared in
words. Every measurement runs in a fresh process.
"""
import argparse
import asyncio
import multiprocessing as mp
import os
import statistics
import subprocess
import sys
import time

from bench_support import in_fresh_process, load_average, ratio_words, time_agg_png  # bench/ is the script's folder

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


def kelvo_run(n, repeats, shape, out):
    style = {"stroke_width": {"size_mode": "UniformSize", "size_params": WIDTH_PX},
             "stroke_color": {"color_mode": "UniformRgb", "color_params": [31, 119, 180]}}
    if shape == "ring":
        import kelvo_bound._internal as kelvo
        import numpy as np

        layer_type = "PolygonLayer"
        layer = dict(style, polygons={"dtype": "Float32", "values": memoryview(random_walk(n).reshape(-1))},
                     polygon_offsets={"dtype": "Uint32", "values": memoryview(np.array([0, n], np.uint32))})
    else:
        kelvo, layer_type = kelvo_module()
        xy = random_walk(n).tolist()
        commands = [{"type": "move_to" if i == 0 else "line_to", "x": x, "y": y} for i, (x, y) in enumerate(xy)]
        layer = dict(style, commands=commands, subdivisions=1)
    doc = dict(width=SIZE, height=SIZE, aspect_ratio_mode="Ignore", plot_type="LayeredPlot",
               plot_params={"layers": [{"layer_type": layer_type, "layer_params": layer}]})

    async def render():
        start = time.perf_counter()
        result = await kelvo.render_py(**doc)
        elapsed = time.perf_counter() - start
        assert len(result) == SIZE * SIZE * 4 + 1 and result[-1] == 0
        return elapsed

    out.put(dict(times=[asyncio.run(render()) for _ in range(repeats)], layer_type=layer_type))


def matplotlib_run(n, repeats, shape, out):
    xy = random_walk(n)
    linewidth = WIDTH_PX * 72 / 100  # points at 100 dpi
    if shape == "ring":
        from matplotlib.patches import Polygon

        draw = lambda ax: ax.add_patch(Polygon(xy, closed=True, fill=False, linewidth=linewidth))
    else:
        draw = lambda ax: ax.plot(xy[:, 0], xy[:, 1], linewidth=linewidth)
    out.put(dict(times=time_agg_png(SIZE, repeats, draw)))


THIS_BUILD = os.path.join(ROOT, "build", "py", "bench", "stroke_bench")


def draw_alone(n, repeats, shape, exe=THIS_BUILD):
    text = subprocess.run([exe, str(n), str(repeats), str(SIZE), shape], check=True, capture_output=True,
                          text=True).stdout
    return {name: float(ms) / 1000 for name, ms in (line.split() for line in text.splitlines())}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="10000,100000,1000000")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--shape", choices=["curve", "ring"], default="curve")
    parser.add_argument("--against", help="the stroke_bench program of another build, timed in turn with this one")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    baseline = "matplotlib Polygon patch + savefig PNG" if args.shape == "ring" else "matplotlib plot + savefig PNG"

    print(f"random walk as {'one closed ring' if args.shape == 'ring' else 'an open curve'}, {WIDTH_PX} px line, "
          f"{SIZE} x {SIZE} raster; median of {args.repeats}, fresh process per case; {load_average()}")
    rows = []
    for n in sizes:
        k = in_fresh_process(kelvo_run, n, args.repeats, args.shape)
        whole = statistics.median(k["times"])
        alone = draw_alone(n, args.repeats, args.shape)
        mpl = statistics.median(in_fresh_process(matplotlib_run, n, args.repeats, args.shape)["times"])
        rows.append((n, whole, alone["render_with_layer"]))
        print(f"{n:>10,} vertices ({k['layer_type']})")
        print(f"    whole request   {whole:8.3f} s   {ratio_words(whole, mpl, baseline)}")
        print(f"    draw alone      {alone['render_with_layer']:8.3f} s   "
              f"{ratio_words(alone['render_with_layer'], mpl, baseline)}"
              f"   (empty render {alone['render_empty'] * 1000:.1f} ms, layer built in {alone['build_layer'] * 1000:.1f} ms)")
        print(f"    matplotlib      {mpl:8.3f} s")
        if args.against:
            # The two builds in turn, round after round, so that the load falls on both alike.
            ours, theirs = [], []
            for _ in range(args.repeats):
                ours.append(draw_alone(n, 1, args.shape)["render_with_layer"])
                theirs.append(draw_alone(n, 1, args.shape, args.against)["render_with_layer"])
            ours, theirs = statistics.median(ours), statistics.median(theirs)
            print(f"    draw alone, in turn with the other build: {ours:.3f} s against {theirs:.3f} s   "
                  f"{ratio_words(ours, theirs, 'the other build')}   ({load_average()})")
    if len(rows) > 1:
        (n0, w0, d0), (n1, w1, d1) = rows[0], rows[-1]
        print(f"scaling {n0:,} -> {n1:,} vertices ({n1 / n0:.0f}x): whole request x{w1 / w0:.1f}, draw alone x{d1 / d0:.1f}; "
              f"{d1 / n1 * 1e9:.0f} ns per segment drawn at {n1:,}")


if __name__ == "__main__":
    main()
