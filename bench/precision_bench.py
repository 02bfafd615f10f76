"""What placing data relative to the view costs data that lies near it: this build of kelvo
beside a baseline build of it (main's, say), the same documents, side by side.

    python bench/precision_bench.py --baseline DIR [--sizes 1000000] [--repeats 5] [--rounds 3]

DIR holds the baseline's `kelvo_bound` package (for instance what
`pip install --no-deps --target DIR <checkout>` puts there). For each document, drawn
into a 1000 x 1000 raster with no camera, its data in the unit square:
  - scatter: a PointLayer of n points, 1 px squares, one colour, its columns memoryviews
    of Float32 arrays, then of Float64 arrays (kelvo shifts those to the view on the
    CPU, where the baseline narrows them);
  - polyline: a random walk of n vertices as a LineLayer of n - 1 segments, 1 px wide, its
    four columns memoryviews, Float32 then Float64;
  - curve: the same walk as one CurveLayer of `line_to` commands (what
    bench/polyline_bench.py draws);
  - scatter and polyline of Int64 nanoseconds: the same data as whole numbers of a
    microsecond's nanoseconds from 1.7e18 (since 1970) on, framed by a camera, placed whole
    on the CPU (where the baseline may place their nearest doubles).
Each round starts one fresh process per side, the sides taking turns; a process makes its
side, calls it once, then times `repeats` calls. The best call of all rounds counts. The
times include the whole `render_py` call, reading the document, upload, draw and
read-back; numbers are printed, never judged.
"""
import argparse
import os
import sys
import time

from bench_support import in_fresh_process, kelvo_renders, load_average

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

SIZE = 1000


def random_walk(n, seed=1):
    import numpy as np

    xy = np.cumsum(np.random.default_rng(seed).standard_normal((n, 2)), axis=0)
    return (xy - xy.min(0)) / (xy.max(0) - xy.min(0))


T0, SPAN = 1_700_000_000_000_000_000, 1_000_000  # a millisecond of nanoseconds since 1970


def document(kind, n, dtype):
    import numpy as np

    np_type = {"Float32": np.float32, "Float64": np.float64, "Int64": np.int64}[dtype]

    def column(a):
        if dtype == "Int64":
            a = T0 + np.rint(np.asarray(a) * SPAN).astype(np.int64)
        return {"dtype": dtype, "values": memoryview(np.ascontiguousarray(a, np_type))}

    colour = {"color_mode": "UniformRgb", "color_params": [31, 119, 180]}
    width = {"size_mode": "UniformSize", "size_params": 1}
    if kind == "scatter":
        x, y = np.random.default_rng(1).random((2, n))
        layer_type, layer = "PointLayer", {"position_x": column(x), "position_y": column(y), "point_radius": width,
                                           "point_shape_mode": "Square", "fill_color": colour}
    elif kind == "polyline":
        xy = random_walk(n)
        layer_type, layer = "LineLayer", {"source_position_x": column(xy[:-1, 0]), "source_position_y": column(xy[:-1, 1]),
                                          "target_position_x": column(xy[1:, 0]), "target_position_y": column(xy[1:, 1]),
                                          "stroke_width": width, "stroke_color": colour}
    else:
        commands = [{"type": "line_to", "x": x, "y": y} for x, y in random_walk(n).tolist()]
        commands[0]["type"] = "move_to"
        layer_type, layer = "CurveLayer", {"commands": commands, "subdivisions": 1, "stroke_width": width,
                                           "stroke_color": colour}
    doc = dict(width=SIZE, height=SIZE, aspect_ratio_mode="Ignore", plot_type="LayeredPlot",
               plot_params={"layers": [{"layer_type": layer_type, "layer_params": layer}]})
    if dtype == "Int64":
        s = 1 / SPAN  # frames [T0, T0 + SPAN] on both axes
        doc["camera_view"] = [s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, s * (1 - 2 * T0 - SPAN), s * (1 - 2 * T0 - SPAN), 0, 1]
    return doc


def timed_side(baseline, kind, n, dtype, repeats, out):
    """In a fresh process: kelvo from `baseline` (a directory) or as installed; one call,
    then the seconds of each of `repeats` calls."""
    if baseline:
        sys.path.insert(0, baseline)
    import kelvo_bound

    doc = document(kind, n, dtype)
    render = kelvo_renders(lambda: doc)

    def run():
        rgba = render()
        assert len(rgba) == SIZE * SIZE * 4 + 1 and rgba[-1] == 0
        return rgba

    first = run()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        same = run()
        times.append(time.perf_counter() - start)
        assert same == first
    out.put(dict(file=kelvo_bound.__file__, times=times, ink=sum(first[3:-1:4]) // 255))


def ratio(new, old):
    if new <= old:
        return f"kelvo is {old / new:.3f}× faster than the baseline build ({(new / old - 1) * 100:+.1f} %)"
    return f"kelvo is {new / old:.3f}× slower than the baseline build ({(new / old - 1) * 100:+.1f} %)"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--baseline", required=True, help="directory holding the baseline's kelvo_bound package")
    parser.add_argument("--sizes", default="1000000")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--kinds", default="scatter,polyline,curve")
    parser.add_argument("--dtypes", default="Float32,Float64,Int64", help="of the scatter and polyline columns")
    args = parser.parse_args()
    baseline = os.path.abspath(args.baseline)
    print(f"{SIZE} x {SIZE} raster, data in the unit square, no camera; best of {args.rounds} rounds x "
          f"{args.repeats} calls, one fresh process per side and round, the sides taking turns; {load_average()}")
    for n in (int(s) for s in args.sizes.split(",")):
        for kind in args.kinds.split(","):
            for dtype in (args.dtypes.split(",") if kind != "curve" else ["commands"]):
                best = {"kelvo": [], "baseline": []}
                for _ in range(args.rounds):
                    for side, path in (("kelvo", None), ("baseline", baseline)):
                        result = in_fresh_process(timed_side, path, kind, n, dtype, args.repeats)
                        best[side] += result["times"]
                        best[f"{side} ink"] = result["ink"]
                new, old = min(best["kelvo"]), min(best["baseline"])
                ink = best["kelvo ink"], best["baseline ink"]
                if abs(ink[0] - ink[1]) > 1e-3 * max(ink):
                    print(f"  the builds drew different pictures: {ink[0]:,} and {ink[1]:,} pixels of ink")
                print(f"{kind} of {n:,} ({dtype}): kelvo best {new:.3f} s, baseline best {old:.3f} s; {ratio(new, old)} "
                      f"({load_average()})")


if __name__ == "__main__":
    main()
