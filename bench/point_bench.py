"""PointLayer throughput: kelvo raster renders beside matplotlib Agg, datashader and vispy.

    python bench/point_bench.py [--sizes 100000,1000000] [--repeats 3] [--sides kelvo,matplotlib,datashader,vispy]

(add 10000000 to --sizes for the largest case)

For each size: the same random points, coloured by one value through the Viridis
colormap, drawn into a 1000 x 1000 image that every side ends as PNG bytes:
  - kelvo: one whole `render_py` call (reading the document, whose columns are
    memoryviews of the numpy arrays, uploading, drawing, reading back) plus writing its
    RGBA rows as PNG with Pillow;
  - matplotlib: `scatter` with 1 px markers plus `savefig` to PNG with the Agg backend;
  - datashader: `Canvas.points` aggregating the mean value per pixel, `shade` with
    Viridis, and the image as PNG (the data frame is made before the timing);
  - vispy: `Markers` of 2 px on an offscreen canvas (EGL, surfaceless), `set_data`,
    `render` and the pixels as PNG with Pillow (the canvas is made before the timing).
Each side's first call runs in a fresh process of its own; then all sides take turns in
one more fresh process and the best of the repeats counts. Numbers are printed, never
judged. datashader and vispy are not requirements of kelvo: a side whose package is not
installed is left out, and the bench says so.
"""
import argparse
import os

from bench_support import (agg_png_side, compare_sides, installed_sides, kelvo_png_side, load_average, png_bytes,
                           print_comparison)

# numpy's BLAS threads spin after numpy calls and would take cores from every side.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

SIZE = 1000
RADIUS_PX = 1.0


def make_points(n, seed=1):
    import numpy as np

    rng = np.random.default_rng(seed)
    x = rng.random(n, dtype=np.float32)
    y = rng.random(n, dtype=np.float32)
    value = (x + y) / 2
    return x, y, value


def kelvo_document(n):
    x, y, value = make_points(n)
    column = lambda a: {"dtype": "Float32", "values": memoryview(a)}  # noqa: E731
    layer = {
        "position_x": column(x),
        "position_y": column(y),
        "point_radius": {"size_mode": "UniformSize", "size_params": RADIUS_PX},
        "fill_color": {"color_mode": "Quantitative", "color_params": {"values": column(value), "colormap": "Viridis"}},
    }
    doc = dict(width=SIZE, height=SIZE, aspect_ratio_mode="Ignore", plot_type="LayeredPlot",
               plot_params={"layers": [{"layer_type": "PointLayer", "layer_params": layer}]})
    return doc


def kelvo_side(n):
    doc = kelvo_document(n)
    return kelvo_png_side(SIZE, SIZE, lambda: doc)


def matplotlib_side(n):
    x, y, value = make_points(n)
    # A marker of diameter 2 px is (2 * 72 / dpi) points wide; s is its area in points².
    return agg_png_side(SIZE, SIZE, lambda ax: ax.scatter(x, y, c=value, cmap="viridis",
                                                          s=(2 * RADIUS_PX * 72 / 100) ** 2, linewidths=0))


def datashader_side(n):
    import datashader as ds
    import datashader.transfer_functions as tf
    import pandas as pd
    from matplotlib import colormaps

    x, y, value = make_points(n)
    frame = pd.DataFrame({"x": x, "y": y, "v": value})
    viridis = [tuple(int(255 * c) for c in colormaps["viridis"](i / 255)[:3]) for i in range(256)]

    def run():
        canvas = ds.Canvas(plot_width=SIZE, plot_height=SIZE, x_range=(0, 1), y_range=(0, 1))
        image = tf.shade(canvas.points(frame, "x", "y", agg=ds.mean("v")), cmap=viridis, how="linear")
        return png_bytes(image.to_pil().tobytes(), SIZE, SIZE)

    return run


def vispy_side(n):
    os.environ.setdefault("EGL_PLATFORM", "surfaceless")
    import numpy as np
    import vispy

    vispy.use(app="egl")
    from vispy import scene
    from vispy.color import get_colormap

    x, y, value = make_points(n)
    canvas = scene.SceneCanvas(size=(SIZE, SIZE), show=False, bgcolor=(0, 0, 0, 0))
    view = canvas.central_widget.add_view()
    view.camera = scene.PanZoomCamera(rect=(0, 0, 1, 1))
    markers = scene.visuals.Markers(parent=view.scene)
    viridis = get_colormap("viridis")

    def run():
        markers.set_data(np.stack([x, y], axis=1), size=2 * RADIUS_PX, edge_width=0,
                         face_color=viridis.map(value))
        return png_bytes(canvas.render(alpha=True).tobytes(), SIZE, SIZE)

    return run


SIDES = {"kelvo": kelvo_side, "matplotlib": matplotlib_side, "datashader": datashader_side, "vispy": vispy_side}
# The peers that are not requirements of kelvo: a side whose module is missing is left out.
PEERS = {"datashader": "datashader", "vispy": "vispy"}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--sides", default=",".join(SIDES))
    args = parser.parse_args()
    sides = installed_sides({name: SIDES[name] for name in args.sides.split(",")}, PEERS)

    print(f"{SIZE} x {SIZE} PNG, radius {RADIUS_PX:g} px, Viridis by value; first call in a fresh process per side, "
          f"then best of {args.repeats} with the sides taking turns; {load_average()}")
    for n in (int(s) for s in args.sizes.split(",")):
        print_comparison(f"{n:,} points", compare_sides(sides, (n,), args.repeats))


if __name__ == "__main__":
    main()
