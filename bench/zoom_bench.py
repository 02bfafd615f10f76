"""A long time series zoomed to one day: kelvo draws the zoomed view of the whole series,
beside kelvo drawing only the slice in view, and beside matplotlib drawing the same view.

    python bench/zoom_bench.py [--sizes 1051200,10512000] [--repeats 3] [--rounds 3]
                               [--kinds line,points,curve] [--baseline DIR]

The series: minute data in Unix seconds (Float64; 1,051,200 minutes are two years), a
random walk, drawn into a 1000 x 400 raster whose view is one day in its middle (1,441
samples). For each size and kind:
  - kelvo: the whole series, zoomed by the camera to that day: a LineLayer of one 1-pixel
    segment from each sample to the next, a PointLayer of 1.5-pixel discs, or a CurveLayer
    whose one path goes from sample to sample (a move_to and then a line_to each, 1-pixel
    stroke); one whole `render_py` call, the columns memoryviews, the path a list of
    [name, x, y] commands;
  - slice: the same layer built from the samples in view only (and the one on either side,
    whose segments cross the edges); the picture is checked to be the zoomed one, byte for
    byte;
  - matplotlib: `ax.plot` (line, curve) or `ax.scatter` (points) of the whole series, its
    limits set to the day, saved to a PNG of the same size with the Agg backend.
Then the same layers with nothing out of view, the whole series framed: kelvo's render,
and what leaving out costs there, timed by build/py/bench/cull_bench (the test of the
columns, which leaves nothing out and copies nothing, or the test of each segment of the
path as it is flattened) as a part of that render. With --baseline DIR (a directory
holding another build's `kelvo_bound` package, for instance what `pip install --no-deps
--target DIR <checkout>` puts there) the baseline draws the whole series too, beside this
build.
Each round starts a fresh process per side, the sides taking turns; a process builds its
document, renders once, then times `repeats` renders. Medians over all rounds are printed,
with the ratio in words, and the part of kelvo's time that reads the document (the
library's own timings): copying the columns in, which grows with the series whatever the
view; beside it, the floor of that copy: plain numpy copies of the same columns in the
same process. Numbers are printed, never judged.
"""
import argparse
import os
import statistics
import sys
import time

from bench_support import agg_png_side, in_fresh_process, kelvo_renders, load_average, phase_timings, ratio_words

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

WIDTH, HEIGHT = 1000, 400
T0 = 1_700_000_000.0
MINUTE, DAY = 60.0, 86_400.0
COLOUR = (31, 119, 180)


def series(n):
    import numpy as np

    t = T0 + MINUTE * np.arange(n, dtype=np.float64)
    y = np.cumsum(np.random.default_rng(1).standard_normal(n))
    return t, y


def day_view(t, y):
    """The day in the middle of the series, its y range, and the slice of samples that
    draw in it (one more on either side, whose segments cross its edges)."""
    import numpy as np

    x0 = t[len(t) // 2]
    x1 = x0 + DAY
    lo, hi = np.searchsorted(t, x0), np.searchsorted(t, x1, side="right")
    lo, hi = max(lo - 1, 0), min(hi + 1, len(t))
    y0, y1 = float(y[lo:hi].min()) - 1, float(y[lo:hi].max()) + 1
    return (x0, y0, x1, y1), slice(lo, hi)


def camera_view(x0, y0, x1, y1):
    sx, sy = 1 / (x1 - x0), 1 / (y1 - y0)
    return [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, sx * (1 - x0 - x1), sy * (1 - y0 - y1), 0, 1]


def path(t, y):
    """The samples as one path of [name, x, y] commands, made without the collector's pauses
    and then kept out of its way: a full collection would otherwise walk the million lists
    now and then in the middle of a timed render."""
    import gc

    gc.disable()
    try:
        xs, ys = t.tolist(), y.tolist()
        commands = [["line_to", a, b] for a, b in zip(xs, ys)]
        commands[0][0] = "move_to"
    finally:
        gc.enable()
    gc.freeze()
    return commands


def document(kind, t, y, view, width=1):
    """The series as one layer of `kind`, its strokes `width` pixels wide, framed by `view`."""
    import numpy as np

    column = lambda a: {"dtype": "Float64", "values": memoryview(np.ascontiguousarray(a))}  # noqa: E731
    colour = {"color_mode": "UniformRgb", "color_params": list(COLOUR)}
    if kind == "curve":
        layer_type, layer = "CurveLayer", {"commands": path(t, y), "subdivisions": 1,
                                           "stroke_width": {"size_mode": "UniformSize", "size_params": width},
                                           "stroke_color": colour}
    elif kind == "line":
        layer_type, layer = "LineLayer", {"source_position_x": column(t[:-1]), "source_position_y": column(y[:-1]),
                                          "target_position_x": column(t[1:]), "target_position_y": column(y[1:]),
                                          "stroke_width": {"size_mode": "UniformSize", "size_params": width},
                                          "stroke_color": colour}
    else:
        layer_type, layer = "PointLayer", {"position_x": column(t), "position_y": column(y),
                                           "point_radius": {"size_mode": "UniformSize", "size_params": 1.5},
                                           "fill_color": colour}
    return dict(width=WIDTH, height=HEIGHT, aspect_ratio_mode="Ignore", camera_view=camera_view(*view),
                plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": layer_type, "layer_params": layer}]})


def kelvo_side(side, kind, n, baseline, repeats, out):
    """In a fresh process: one side's render, once untimed, then `repeats` timed calls."""
    if baseline:
        sys.path.insert(0, baseline)
    t, y = series(n)
    view, in_view = day_view(t, y)
    if side == "slice":
        t, y = t[in_view], y[in_view]
    if side.startswith("whole"):  # nothing out of view: the whole series framed
        view = (float(t[0]), float(y.min()) - 1, float(t[-1]), float(y.max()) + 1)
    doc = document(kind, t, y, view)
    phases = phase_timings("document read")
    render = kelvo_renders(lambda: doc)
    first = render()
    assert len(first) == WIDTH * HEIGHT * 4 + 1 and first[-1] == 0
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        render()
        times.append(time.perf_counter() - start)
    out.put(dict(times=times, read=phases["document read"][-repeats:], copy=numpy_copies(doc, repeats),
                 rgba=first if side in ("kelvo", "slice") else None))


def numpy_copies(doc, repeats):
    """Seconds of each of `repeats` plain numpy copies of the document's columns, the bytes
    the document read copies in (none for a path of commands): what moving them costs in
    this process, the floor of the read."""
    import numpy as np

    layer = doc["plot_params"]["layers"][0]["layer_params"]
    arrays = [np.asarray(v["values"]) for v in layer.values() if isinstance(v, dict) and isinstance(v.get("values"), memoryview)]
    if not arrays:
        return []
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        copies = [a.copy() for a in arrays]
        times.append(time.perf_counter() - start)
        del copies
    return times


def matplotlib_side(kind, n, repeats, out):
    t, y = series(n)
    (x0, y0, x1, y1), _ = day_view(t, y)
    colour = tuple(c / 255 for c in COLOUR)

    def draw(ax):
        if kind in ("line", "curve"):
            ax.plot(t, y, linewidth=72 / 100, color=colour)  # 1 px at 100 dpi
        else:
            ax.scatter(t, y, s=(2 * 1.5 * 72 / 100) ** 2, color=colour, linewidths=0)  # a 3 px disc
        ax.set_xlim(x0, x1)
        ax.set_ylim(y0, y1)

    run = agg_png_side(WIDTH, HEIGHT, draw)
    run()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    out.put(dict(times=times))


def measure(sides, rounds):
    """Every side in a fresh process per round, the sides taking turns: name -> results."""
    results = {name: [] for name in sides}
    for _ in range(rounds):
        for name, (target, args) in sides.items():
            results[name].append(in_fresh_process(target, *args))
    return results


def cull_timings(program):
    """{"line_in_view_1051200": seconds, ...} from cull_bench, or nothing where it is not built."""
    if not os.path.exists(program):
        print(f"({program} is not built: the cull's own time is not shown)")
        return {}
    import subprocess

    done = subprocess.run([program], capture_output=True, text=True, check=True)
    return {name: float(ms) / 1000 for name, ms in (line.split() for line in done.stdout.splitlines())}


def median(results, key="times"):
    return statistics.median(t for r in results for t in r[key])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="1051200,10512000")
    parser.add_argument("--kinds", default="line,points,curve")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--baseline", help="directory holding another build's kelvo_bound package")
    parser.add_argument("--cull-bench", default=os.path.join(os.path.dirname(__file__), "..", "build", "py", "bench",
                                                             "cull_bench"))
    args = parser.parse_args()
    baseline = os.path.abspath(args.baseline) if args.baseline else None
    culls = cull_timings(args.cull_bench)
    print(f"{WIDTH} x {HEIGHT} raster, one day of minute data in view; medians of {args.rounds} rounds x "
          f"{args.repeats} calls, a fresh process per side and round, the sides taking turns; {load_average()}")
    for n in (int(s) for s in args.sizes.split(",")):
        for kind in args.kinds.split(","):
            r = measure({"kelvo": (kelvo_side, ("kelvo", kind, n, None, args.repeats)),
                         "slice": (kelvo_side, ("slice", kind, n, None, args.repeats)),
                         "matplotlib": (matplotlib_side, (kind, n, args.repeats))}, args.rounds)
            same = r["kelvo"][0]["rgba"] == r["slice"][0]["rgba"]
            k, s, m = median(r["kelvo"]), median(r["slice"]), median(r["matplotlib"])
            read = median(r["kelvo"], "read")
            floor = f", a numpy copy of its columns {median(r['kelvo'], 'copy'):.3f} s" if r["kelvo"][0]["copy"] else ""
            print(f"{n:,} samples, {kind}, zoomed to a day: kelvo {k:.3f} s (reading the document {read:.3f} s{floor}), "
                  f"the slice in view {s:.3f} s (pictures {'identical' if same else 'DIFFERENT'}), matplotlib {m:.3f} s "
                  f"({load_average()})")
            print(f"  {ratio_words(k, s, 'the slice in view')}")
            print(f"  {ratio_words(k, m, 'matplotlib')}")
            sides = {"whole": (kelvo_side, ("whole", kind, n, None, args.repeats))}
            if baseline:
                sides["whole baseline"] = (kelvo_side, ("whole baseline", kind, n, baseline, args.repeats))
            w = measure(sides, args.rounds)
            whole = median(w["whole"])
            cull = culls.get(f"{kind}_in_view_{n}")
            part = f", of which leaving out nothing {cull * 1000:.1f} ms ({cull / whole * 100:.2f} %)" if cull is not None else ""
            print(f"  nothing out of view, the whole series framed: kelvo {whole:.3f} s{part}")
            if baseline:
                old = median(w["whole baseline"])
                print(f"  the baseline build {old:.3f} s: {ratio_words(whole, old, 'the baseline build')} "
                      f"({(whole / old - 1) * 100:+.1f} %)")


if __name__ == "__main__":
    main()
