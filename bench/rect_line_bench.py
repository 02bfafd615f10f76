"""RectLayer and LineLayer throughput: kelvo raster renders beside matplotlib Agg and,
for segments, datashader.

    python bench/rect_line_bench.py [--sizes 100000,1000000] [--kinds rect,line] [--repeats 3]

(add 10000000 to --sizes for the largest case; it needs several GB)

For each kind and size: the same random rectangles or segments, coloured by one value
through the Viridis colormap, drawn into a 1000 x 1000 image that every side ends as PNG
bytes:
  - kelvo: one whole `render_py` call (reading the document, whose columns are
    memoryviews of the numpy arrays, uploading, drawing, reading back) plus writing its
    RGBA rows as PNG with Pillow;
  - matplotlib: building a PolyCollection of 4-vertex polygons or a LineCollection plus
    `savefig` to PNG with the Agg backend;
  - datashader (segments only): `Canvas.line` over the segments' end points (one row per
    segment), the mean value per pixel, `shade` with Viridis, and the image as PNG.
Each side's first call runs in a fresh process of its own; then the sides take turns in
one more fresh process and the best of the repeats counts. datashader is not a
requirement of kelvo: where it is not installed, its side is left out, and the bench says
so.
"""
import argparse
import os

from bench_support import (agg_png_side, compare_sides, installed_sides, kelvo_png_side, load_average, png_bytes,
                           print_comparison)

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

SIZE = 1000
LINE_WIDTH_PX = 1.0
RECT_SIDE = 0.004  # about 4 px


def make_elements(kind, n, seed=1):
    import numpy as np

    rng = np.random.default_rng(seed)
    x0 = rng.random(n, dtype=np.float32)
    y0 = rng.random(n, dtype=np.float32)
    if kind == "rect":
        x1 = x0 + np.float32(RECT_SIDE)
        y1 = y0 + np.float32(RECT_SIDE)
    else:
        x1 = x0 + (rng.random(n, dtype=np.float32) - 0.5) * np.float32(0.02)
        y1 = y0 + (rng.random(n, dtype=np.float32) - 0.5) * np.float32(0.02)
    value = (x0 + y0) / 2
    return x0, y0, x1, y1, value


def kelvo_document(kind, n):
    x0, y0, x1, y1, value = make_elements(kind, n)
    column = lambda a: {"dtype": "Float32", "values": memoryview(a)}  # noqa: E731
    colors = {"color_mode": "Quantitative", "color_params": {"values": column(value), "colormap": "Viridis"}}
    if kind == "rect":
        layer_type = "RectLayer"
        layer = {"position_x0": column(x0), "position_y0": column(y0), "position_x1": column(x1),
                 "position_y1": column(y1), "fill_color": colors}
    else:
        layer_type = "LineLayer"
        layer = {"source_position_x": column(x0), "source_position_y": column(y0), "target_position_x": column(x1),
                 "target_position_y": column(y1), "stroke_color": colors,
                 "stroke_width": {"size_mode": "UniformSize", "size_params": LINE_WIDTH_PX}}
    doc = dict(width=SIZE, height=SIZE, aspect_ratio_mode="Ignore", plot_type="LayeredPlot",
               plot_params={"layers": [{"layer_type": layer_type, "layer_params": layer}]})
    return doc


def kelvo_side(kind, n):
    doc = kelvo_document(kind, n)
    return kelvo_png_side(SIZE, SIZE, lambda: doc)


def matplotlib_side(kind, n):
    import numpy as np
    from matplotlib.collections import LineCollection, PolyCollection

    x0, y0, x1, y1, value = make_elements(kind, n)

    def draw(ax):
        if kind == "rect":
            corners = [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]
            verts = np.stack([np.stack(c, 1) for c in corners], 1)
            collection = PolyCollection(verts, array=value, cmap="viridis", linewidths=0)
        else:
            segments = np.stack([np.stack([x0, y0], 1), np.stack([x1, y1], 1)], 1)
            # A width of 1 px is 72 / dpi points.
            collection = LineCollection(segments, array=value, cmap="viridis", linewidths=LINE_WIDTH_PX * 72 / 100)
        ax.add_collection(collection)

    return agg_png_side(SIZE, SIZE, draw)


def datashader_side(kind, n):
    import datashader as ds
    import datashader.transfer_functions as tf
    import pandas as pd
    from matplotlib import colormaps

    x0, y0, x1, y1, value = make_elements(kind, n)
    frame = pd.DataFrame({"x0": x0, "y0": y0, "x1": x1, "y1": y1, "v": value})
    viridis = [tuple(int(255 * c) for c in colormaps["viridis"](i / 255)[:3]) for i in range(256)]

    def run():
        canvas = ds.Canvas(plot_width=SIZE, plot_height=SIZE, x_range=(0, 1), y_range=(0, 1))
        agg = canvas.line(frame, x=["x0", "x1"], y=["y0", "y1"], axis=1, agg=ds.mean("v"))
        return png_bytes(tf.shade(agg, cmap=viridis, how="linear").to_pil().tobytes(), SIZE, SIZE)

    return run


SIDES = {"rect": {"kelvo": kelvo_side, "matplotlib": matplotlib_side},
         "line": {"kelvo": kelvo_side, "matplotlib": matplotlib_side, "datashader": datashader_side}}
# datashader is not a requirement of kelvo: where it is missing, its side is left out.
PEERS = {"datashader": "datashader"}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--kinds", default="rect,line")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    names = {"rect": "rectangles (RectLayer, PolyCollection)", "line": "segments (LineLayer, LineCollection, Canvas.line)"}

    print(f"{SIZE} x {SIZE} PNG, Viridis by value; first call in a fresh process per side, then best of "
          f"{args.repeats} with the sides taking turns; {load_average()}")
    for kind in args.kinds.split(","):
        sides = installed_sides(SIDES[kind], PEERS)
        for n in (int(s) for s in args.sizes.split(",")):
            print_comparison(f"{n:,} {names[kind]}", compare_sides(sides, (kind, n), args.repeats))


if __name__ == "__main__":
    main()
