"""A long time series: one random walk drawn as one 1-pixel line, kelvo's CurveLayer
beside matplotlib's `ax.plot`.

    python bench/polyline_bench.py [--sizes 100000,1000000] [--repeats 3]

For each size: a random walk of that many vertices scaled into the unit square, drawn as
one stroke 1 pixel wide into a 1000 x 1000 image that both sides end as PNG bytes:
  - kelvo: one whole `render_py` call (reading the document of one `move_to` and
    `line_to` commands, flattening, drawing, reading back) plus writing its RGBA rows as
    PNG with Pillow;
  - matplotlib: `ax.plot` of the same points with a line width of 1 pixel, then `savefig`
    to PNG with the Agg backend.
Each side's first call runs in a fresh process of its own; then the sides take turns in
one more fresh process and the best of the repeats counts.
"""
import argparse
import os

from bench_support import agg_png_side, compare_sides, kelvo_png_side, load_average, print_comparison

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

SIZE = 1000
WIDTH_PX = 1.0


def random_walk(n, seed=1):
    import numpy as np

    xy = np.cumsum(np.random.default_rng(seed).standard_normal((n, 2)), axis=0)
    return (xy - xy.min(0)) / (xy.max(0) - xy.min(0))


def kelvo_side(n):
    xy = random_walk(n).tolist()
    commands = [{"type": "line_to", "x": x, "y": y} for x, y in xy]
    commands[0]["type"] = "move_to"
    layer = {"commands": commands, "subdivisions": 1,
             "stroke_width": {"size_mode": "UniformSize", "size_params": WIDTH_PX},
             "stroke_color": {"color_mode": "UniformRgb", "color_params": [31, 119, 180]}}
    doc = dict(width=SIZE, height=SIZE, aspect_ratio_mode="Ignore", plot_type="LayeredPlot",
               plot_params={"layers": [{"layer_type": "CurveLayer", "layer_params": layer}]})
    return kelvo_png_side(SIZE, SIZE, lambda: doc)


def matplotlib_side(n):
    xy = random_walk(n)

    def draw(ax):
        # A width of 1 px is 72 / dpi points.
        ax.plot(xy[:, 0], xy[:, 1], linewidth=WIDTH_PX * 72 / 100, color=(31 / 255, 119 / 255, 180 / 255))

    return agg_png_side(SIZE, SIZE, draw)


SIDES = {"kelvo": kelvo_side, "matplotlib": matplotlib_side}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    print(f"{SIZE} x {SIZE} PNG, one line {WIDTH_PX:g} px wide; first call in a fresh process per side, then best "
          f"of {args.repeats} with the sides taking turns; {load_average()}")
    for n in (int(s) for s in args.sizes.split(",")):
        print_comparison(f"{n:,}-vertex random walk (CurveLayer, ax.plot)", compare_sides(SIDES, (n,), args.repeats))


if __name__ == "__main__":
    main()
