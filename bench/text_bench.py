"""TextLayer throughput: 10,000 labels on a 1000 x 1000 raster, beside matplotlib Agg.

    python bench/text_bench.py [--labels 10000] [--sizes 12,24] [--repeats 5]

For each text size, both sides ending as PNG bytes: kelvo's `render_py` (parsing the
face, laying out and rasterising every glyph, packing the atlas, drawing, reading back;
the positions are memoryviews of the float32 arrays) plus writing its RGBA rows as PNG
with Pillow, whose repeats the per-thread memo serves with glyph data when the request
lands on the worker thread that built it; and matplotlib drawing the same labels with
`ax.text` and saving the figure to PNG with the Agg backend. Each side's first call runs
in a fresh process of its own; then the sides take turns in one more fresh process and
the best of the repeats counts. Labels are eight characters at random positions; sizes
are in pixels (points x 100 / 72 for matplotlib).
"""
import argparse

from bench_support import agg_png_side, compare_sides, kelvo_png_side, load_average, print_comparison

SIDE = 1000


def make_labels(n, seed=3):
    import numpy as np

    rng = np.random.default_rng(seed)
    x = rng.random(n, dtype=np.float32) * 0.9
    y = rng.random(n, dtype=np.float32) * 0.95
    texts = [f"L{i:07d}" for i in range(n)]
    return x, y, texts


def kelvo_side(n, size):
    x, y, texts = make_labels(n)
    layer = {
        "layer_id": "labels",
        "position_x": {"dtype": "Float32", "values": memoryview(x)},
        "position_y": {"dtype": "Float32", "values": memoryview(y)},
        "text_vec": texts,
        "text_size": size,
        "data_unit_mode_x": "Normalized",
        "data_unit_mode_y": "Normalized",
    }
    doc = dict(width=SIDE, height=SIDE, aspect_ratio_mode="Ignore", plot_type="LayeredPlot",
               plot_params={"layers": [{"layer_type": "TextLayer", "layer_params": layer}]})
    return kelvo_png_side(SIDE, SIDE, lambda: doc)


def matplotlib_side(n, size):
    x, y, texts = make_labels(n)

    def draw(ax):
        for xi, yi, t in zip(x.tolist(), y.tolist(), texts):
            ax.text(xi, yi, t, fontsize=size * 72 / 100, family="sans-serif")

    return agg_png_side(SIDE, SIDE, draw)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--labels", type=int, default=10000)
    parser.add_argument("--sizes", default="12,24")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    print(f"{args.labels:,} eight-character labels on {SIDE} x {SIDE} PNG; first call in a fresh process per side, "
          f"then best of {args.repeats} with the sides taking turns; {load_average()}")
    sides = {"kelvo": kelvo_side, "matplotlib Agg": matplotlib_side}
    for size in [float(s) for s in args.sizes.split(",")]:
        print_comparison(f"size {size:g} px", compare_sides(sides, (args.labels, size), args.repeats))


if __name__ == "__main__":
    main()
