"""Histograms beside numpy and matplotlib Agg with its default axes, 1000 x 600 PNG:

    python bench/histogram_bench.py [--repeats 3] [--values 10000000]

Cases, each ending as PNG bytes on both sides:
  - `HistogramLayer` over float32 values into 256 bins with `cache_enabled` off (so every
    render counts again), its range given (`data_min`, `data_max`) and found from the data,
    against `numpy.histogram` (with `range=` and without) plus `ax.bar` and `savefig`;
  - the same two with `render_backend` and `compute_backend` "Cpu" (no device: kelvo counts
    on the CPU and writes SVG, which Pillow cannot rasterise, so this side ends at the SVG
    text; the baseline is numpy's min + max + histogram alone, without a figure);
  - a filtered view: the counts of a masked subset as `quantity` over the counts of all
    values as `background_quantity` (`PrecomputedHistogramLayer`), against two overlaid
    `ax.bar`. Both sides count with `numpy.histogram` inside the timing.
kelvo's time is one whole `render_py` call (reading the document, whose values are a
memoryview of the float32 array, counting, drawing, reading back) plus writing its RGBA
rows as PNG with Pillow; matplotlib's is counting, building the figure and `savefig` to
PNG. The values are made outside the timing on both sides. Each side's first call runs in
a fresh process of its own; then the sides take turns in one more fresh process and the
best of the repeats counts.
"""
import argparse
import asyncio

from bench_support import agg_png_side, compare_sides, kelvo_png_side, load_average, print_comparison

WIDTH, HEIGHT = 1000, 600
MARGINS = dict(margin_left=70, margin_right=20, margin_top=20, margin_bottom=60)
BINS = 256


def make_values(n, seed=4):
    import numpy as np

    rng = np.random.default_rng(seed)
    return (rng.standard_normal(n, dtype=np.float32) * 0.12 + 0.5).astype(np.float32)


def mask_of(values):
    return values > 0.55


def camera(x_range, y_range):
    """Shows data x in x_range and y in y_range on the whole plot area (aspect Ignore)."""
    (a, b), (c, d) = x_range, y_range
    sx, sy = 1 / (b - a), 1 / (d - c)
    return [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, -1 - sx * (2 * a - 1), -1 - sy * (2 * c - 1), 0, 1]


def kelvo_document(case, values):
    import numpy as np

    lo, hi = float(values.min()), float(values.max())
    # Only to place the camera: the counts' height is known before the timing starts.
    top = float(np.histogram(values, bins=BINS, range=(lo, hi))[0].max()) * 1.05
    view = dict(width=WIDTH, height=HEIGHT, aspect_ratio_mode="Ignore", cache_enabled=False,
                camera_view=camera((lo, hi), (0, top)), plot_type="LayeredPlot", **MARGINS)
    if case == "filtered":
        return view, lo, hi, top
    params = dict(layer_id="hist", orientation="Vertical", data=memoryview(values), num_bins=BINS,
                  fill_color=[31, 119, 180])
    if case in ("given", "cpu given"):
        params.update(data_min=lo, data_max=hi)
    view["plot_params"] = {"layers": [{"layer_type": "HistogramLayer", "layer_params": params}]}
    return view, lo, hi, top


def kelvo_side(case, n):
    import kelvo_bound._internal as kelvo
    import numpy as np

    values = make_values(n)
    doc, lo, hi, top = kelvo_document(case, values)
    mask = mask_of(values)

    def filtered_document():
        # The counting is the caller's here, as the Zarr histogram would hand it over.
        all_counts = np.histogram(values, bins=BINS, range=(lo, hi))[0]
        subset = np.histogram(values[mask], bins=BINS, range=(lo, hi))[0]
        params = dict(layer_id="filtered", bin_min=lo, bin_max=hi, num_bins=BINS, quantity_max=float(all_counts.max()),
                      quantity=memoryview(subset.astype(np.float32)),
                      background_quantity=memoryview(all_counts.astype(np.float32)), fill_color=[31, 119, 180])
        return dict(doc, plot_params={"layers": [{"layer_type": "PrecomputedHistogramLayer", "layer_params": params}]})

    if case.startswith("cpu"):
        loop = asyncio.new_event_loop()
        cpu_doc = dict(doc, render_backend="Cpu", compute_backend="Cpu", format="Vector")

        async def render():
            return await kelvo.render_py(**cpu_doc)

        def run():
            svg = loop.run_until_complete(render())
            assert svg[-1] == 0
            return svg[:-1]

        return run
    return kelvo_png_side(WIDTH, HEIGHT, filtered_document if case == "filtered" else lambda: doc)


def matplotlib_side(case, n):
    import numpy as np

    values = make_values(n)
    lo, hi = float(values.min()), float(values.max())
    mask = mask_of(values)

    if case.startswith("cpu"):
        def run():
            if case == "cpu found":
                low, high = values.min(), values.max()
                counts = np.histogram(values, bins=BINS, range=(float(low), float(high)))[0]
            else:
                counts = np.histogram(values, bins=BINS, range=(lo, hi))[0]
            return counts.tobytes()

        return run

    def draw(ax):
        if case == "found":
            counts, edges = np.histogram(values, bins=BINS)
        else:
            counts, edges = np.histogram(values, bins=BINS, range=(lo, hi))
        widths = np.diff(edges)
        if case == "filtered":
            subset = np.histogram(values[mask], bins=edges)[0]
            ax.bar(edges[:-1], counts, width=widths, align="edge", color=(200 / 255,) * 3)
            ax.bar(edges[:-1], subset, width=widths, align="edge", color="C0")
        else:
            ax.bar(edges[:-1], counts, width=widths, align="edge", color="C0")

    return agg_png_side(WIDTH, HEIGHT, draw, default_axes=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--values", type=int, default=10_000_000)
    args = parser.parse_args()

    n = args.values
    print(f"{WIDTH} x {HEIGHT} PNG with axes, {n:,} float32 values, {BINS} bins, cache_enabled off; first call in a "
          f"fresh process per side, then best of {args.repeats} with the sides taking turns; {load_average()}")
    cases = [("given", "histogram, range given", "numpy.histogram(range=) + ax.bar"),
             ("found", "histogram, range found", "numpy.histogram + ax.bar"),
             ("cpu given", "histogram on the CPU (SVG), range given", "numpy.histogram(range=)"),
             ("cpu found", "histogram on the CPU (SVG), range found", "numpy min + max + histogram"),
             ("filtered", "filtered view (subset over all counts)", "numpy.histogram x2 + two ax.bar")]
    for case, title, baseline in cases:
        sides = {"kelvo": kelvo_side, baseline: matplotlib_side}
        print_comparison(title, compare_sides(sides, (case, n), args.repeats))


if __name__ == "__main__":
    main()
