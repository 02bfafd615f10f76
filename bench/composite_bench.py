"""Composite layers beside matplotlib Agg with its default axes, 1000 x 800 PNG:

    python bench/composite_bench.py [--repeats 3] [--stars 100000] [--curve-points 100000]

Three charts, each ending as PNG bytes on both sides:
  - 1,000 bars with their linear and band axes (`BarPlotLayer`) against `ax.bar`;
  - 10-vertex stars, filled and stroked (`PolygonLayer`), with a linear axis along the
    bottom and the left, against a `PolyCollection`;
  - a random-walk curve (`CurveLayer`) with the same two axes, against `ax.plot`.
kelvo's time is one whole `render_py` call (columns as memoryviews of the arrays, path
commands as the dicts a user writes) plus writing its RGBA rows as PNG with Pillow;
matplotlib's is building the figure plus `savefig` to PNG. Each side's first call runs in
a fresh process of its own; then the sides take turns in one more fresh process and the
best of the repeats counts. Then the ear-clipping time of single rings of 100 k and 1 M
vertices, from build/py/bench/triangulate_bench.
"""
import argparse
import os
import subprocess

from bench_support import agg_png_side, compare_sides, kelvo_png_side, load_average, print_comparison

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
    column = lambda a, dtype="Float32": {"dtype": dtype, "values": memoryview(a.ravel())}  # noqa: E731
    if case == "bars":
        names, q = make_bars()
        layers = [{"layer_type": "BarPlotLayer", "layer_params": {
            "layer_id": "bars", "data_unit_mode_for_identifier_dim": "Pixels",
            "data_unit_mode_for_quantity_dim": "Data", "orientation": "Vertical",
            "identifier": names, "quantity": memoryview(q),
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
        commands = [{"type": "move_to" if i == 0 else "line_to", "x": x, "y": y}
                    for i, (x, y) in enumerate(walk.tolist())]
        layers = [{"layer_type": "CurveLayer", "layer_params": {
            "layer_id": "walk", "commands": commands, "subdivisions": 1,
            "stroke_color": {"color_mode": "UniformRgb", "color_params": [31, 119, 180]}}}] + axes()
    return dict(width=WIDTH, height=HEIGHT, aspect_ratio_mode="Ignore", plot_type="LayeredPlot",
                plot_params={"layers": layers}, **MARGINS)


def kelvo_side(case, size):
    doc = kelvo_document(case, size)
    return kelvo_png_side(WIDTH, HEIGHT, lambda: doc)


def matplotlib_side(case, size):
    from matplotlib.collections import PolyCollection

    if case == "bars":
        names, q = make_bars()
        draw = lambda ax: ax.bar(range(len(q)), q)  # noqa: E731
    elif case == "stars":
        stars = make_stars(size)

        def draw(ax):
            ax.add_collection(PolyCollection(stars, facecolors="C0", edgecolors="black", linewidths=1))
            ax.autoscale_view()
    else:
        walk = make_walk(size)
        draw = lambda ax: ax.plot(walk[:, 0], walk[:, 1])  # noqa: E731
    return agg_png_side(WIDTH, HEIGHT, draw, default_axes=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--stars", type=int, default=100_000)
    parser.add_argument("--curve-points", type=int, default=100_000)
    args = parser.parse_args()

    print(f"{WIDTH} x {HEIGHT} PNG; first call in a fresh process per side, then best of {args.repeats} with the "
          f"sides taking turns; {load_average()}")
    cases = [("bars", 1000, "1,000 bars with axes", "ax.bar"),
             ("stars", args.stars, f"{args.stars:,} filled and stroked 10-vertex stars with two axes",
              "PolyCollection"),
             ("curve", args.curve_points, f"a {args.curve_points:,}-point curve with two axes", "ax.plot")]
    for case, size, title, baseline in cases:
        sides = {"kelvo": kelvo_side, f"matplotlib Agg ({baseline})": matplotlib_side}
        print_comparison(title, compare_sides(sides, (case, size), args.repeats))

    here = os.path.dirname(os.path.abspath(__file__))
    binary = os.path.join(here, "..", "build", "py", "bench", "triangulate_bench")
    if os.path.exists(binary):
        print(subprocess.run([binary, "100000", "1000000"], check=True, capture_output=True, text=True).stdout, end="")
    else:
        print(f"(no {binary}: run ./scripts/setup for the triangulation times)")


if __name__ == "__main__":
    main()
