"""Composite layers beside matplotlib Agg with its default axes, 1000 x 800 PNG:

    python bench/composite_bench.py [--repeats 3] [--stars 100000] [--curve-points 100000]

Three charts, each side in a fresh process, the best of the repeats after a first call:
  - 1,000 bars with their linear and band axes (`BarPlotLayer`) against `ax.bar`;
  - 10-vertex stars, filled and stroked (`PolygonLayer`), with a linear axis along the
    bottom and the left, against a `PolyCollection`;
  - a random-walk curve (`CurveLayer`) with the same two axes, against `ax.plot`.
kelvo's time is one whole `render_py` call plus writing its RGBA rows as PNG with
Pillow; matplotlib's is building the figure plus `savefig` to PNG. Then the ear-clipping
time of single rings of 100 k and 1 M vertices, from build/py/bench/triangulate_bench.
"""
import argparse
import os
import subprocess

from bench_support import in_fresh_process, ratio_words, time_agg_png, time_kelvo_png

WIDTH, HEIGHT = 1000, 800
MARGINS = dict(margin_left=70, margin_right=20, margin_top=20, margin_bottom=60)


def make_bars(n=1000, seed=1):
    import numpy as np

    rng = np.random.default_rng(seed)
    return [f"c{i:04d}" for i in range(n)], rng.random(n, dtype=np.float32) * 0.9


def make_stars(n, seed=2):
    """n stars of 5 points (10 vertices each) as an (n, 10, 2) array in 0..1."""
    import numpy as np

    rng = np.random.default_rng(seed)
    centres = rng.random((n, 1, 2)) * 0.96 + 0.02
    size = rng.random((n, 1, 1)) * 0.004 + 0.002
    t = np.arange(10) * np.pi / 5
    radius = np.where(np.arange(10) % 2 == 0, 1.0, 0.45)
    unit = np.stack([radius * np.cos(t), radius * np.sin(t)], axis=-1)[None]
    return (centres + size * unit).astype(np.float32)


def make_walk(n, seed=3):
    import numpy as np

    rng = np.random.default_rng(seed)
    steps = rng.normal(size=(n, 2))
    walk = np.cumsum(steps, axis=0)
    walk -= walk.min(axis=0)
    walk /= walk.max(axis=0)
    return (walk * 0.9 + 0.05).astype(np.float32)


def axes():
    return [{"layer_type": "AxisLinearLayer", "layer_params": {"layer_id": "x", "position": "Bottom"}},
            {"layer_type": "AxisLinearLayer", "layer_params": {"layer_id": "y", "position": "Left"}}]


def kelvo_document(case, size):
    column = lambda a, dtype="Float32": {"dtype": dtype, "values": a.ravel().tolist()}
    if case == "bars":
        names, q = make_bars()
        layers = [{"layer_type": "BarPlotLayer", "layer_params": {
            "layer_id": "bars", "data_unit_mode_for_identifier_dim": "Pixels",
            "data_unit_mode_for_quantity_dim": "Data", "orientation": "Vertical",
            "identifier": names, "quantity": q.tolist(),
            "fill_color": {"color_mode": "UniformRgb", "color_params": [31, 119, 180]}}}]
    elif case == "stars":
        import numpy as np

        stars = make_stars(size)
        layers = [{"layer_type": "PolygonLayer", "layer_params": {
            "layer_id": "stars", "polygons": column(stars),
            "polygon_offsets": column(np.arange(0, 10 * size + 1, 10, dtype=np.uint32), "Uint32"),
            "filled": True, "stroked": True,
            "fill_color": {"color_mode": "UniformRgb", "color_params": [31, 119, 180]},
            "stroke_color": {"color_mode": "UniformRgb", "color_params": [0, 0, 0]}}}] + axes()
    else:
        walk = make_walk(size)
        commands = [["move_to", float(walk[0, 0]), float(walk[0, 1])]]
        commands += [["line_to", float(x), float(y)] for x, y in walk[1:].tolist()]
        layers = [{"layer_type": "CurveLayer", "layer_params": {
            "layer_id": "walk", "commands": commands, "subdivisions": 1,
            "stroke_color": {"color_mode": "UniformRgb", "color_params": [31, 119, 180]}}}] + axes()
    return dict(width=WIDTH, height=HEIGHT, aspect_ratio_mode="Ignore", plot_type="LayeredPlot",
                plot_params={"layers": layers}, **MARGINS)


def kelvo_run(case, size, repeats, out):
    doc = kelvo_document(case, size)
    out.put(time_kelvo_png(WIDTH, HEIGHT, repeats, lambda: doc))


def matplotlib_run(case, size, repeats, out):
    from matplotlib.collections import PolyCollection

    if case == "bars":
        names, q = make_bars()
        draw = lambda ax: ax.bar(range(len(q)), q)
    elif case == "stars":
        stars = make_stars(size)

        def draw(ax):
            ax.add_collection(PolyCollection(stars, facecolors="C0", edgecolors="black", linewidths=1))
            ax.autoscale_view()
    else:
        walk = make_walk(size)
        draw = lambda ax: ax.plot(walk[:, 0], walk[:, 1])
    times = time_agg_png(WIDTH, repeats + 1, draw, height=HEIGHT, default_axes=True)
    out.put(dict(first=times[0], repeat=min(times[1:])))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--stars", type=int, default=100_000)
    parser.add_argument("--curve-points", type=int, default=100_000)
    args = parser.parse_args()

    print(f"{WIDTH} x {HEIGHT} PNG; each side in a fresh process; repeat = best of {args.repeats}")
    cases = [("bars", 1000, "1,000 bars with axes", "ax.bar"),
             ("stars", args.stars, f"{args.stars:,} filled and stroked 10-vertex stars with two axes",
              "PolyCollection"),
             ("curve", args.curve_points, f"a {args.curve_points:,}-point curve with two axes", "ax.plot")]
    for case, size, title, baseline in cases:
        k = in_fresh_process(kelvo_run, case, size, args.repeats)
        m = in_fresh_process(matplotlib_run, case, size, args.repeats)
        print(f"{title}: kelvo first {k['first']:.3f} s, repeat {k['repeat']:.3f} s; "
              f"matplotlib Agg ({baseline}) first {m['first']:.3f} s, repeat {m['repeat']:.3f} s")
        print(f"  first render: {ratio_words(k['first'], m['first'], 'matplotlib Agg')}")
        print(f"  repeat:       {ratio_words(k['repeat'], m['repeat'], 'matplotlib Agg')}")

    here = os.path.dirname(os.path.abspath(__file__))
    binary = os.path.join(here, "..", "build", "py", "bench", "triangulate_bench")
    if os.path.exists(binary):
        print(subprocess.run([binary, "100000", "1000000"], check=True, capture_output=True, text=True).stdout, end="")
    else:
        print(f"(no {binary}: run ./scripts/setup for the triangulation times)")


if __name__ == "__main__":
    main()
