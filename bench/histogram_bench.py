"""Histograms beside numpy and matplotlib Agg with its default axes, 1000 x 600 PNG:

    python bench/histogram_bench.py [--repeats 3] [--values 10000000]

Each case runs on each side in a fresh process; the best of the repeats after a first call.
  - `HistogramLayer` over float32 values into 256 bins with `cache_enabled` off (so every
    render counts again), its range given (`data_min`, `data_max`) and found from the data,
    against `numpy.histogram` (with `range=` and without) plus `ax.bar` and `savefig`;
  - a filtered view: the counts of a masked subset as `quantity` over the counts of all
    values as `background_quantity` (`PrecomputedHistogramLayer`), against two overlaid
    `ax.bar`. Both sides count with `numpy.histogram` inside the timing.
kelvo's time is one whole `render_py` call (reading the document, with its values as a
Python list, counting on the GPU, drawing, reading back) plus writing its RGBA rows as
PNG with Pillow; matplotlib's is counting, building the figure and `savefig` to PNG. The
float32 values are made outside the timing on both sides (kelvo's as a list of floats).
"""
import argparse
import io
import time

from bench_support import in_fresh_process, ratio_words, time_kelvo_png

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
    params = dict(layer_id="hist", orientation="Vertical", data=values.tolist(), num_bins=BINS,
                  fill_color=[31, 119, 180])
    if case == "given":
        params.update(data_min=lo, data_max=hi)
    view["plot_params"] = {"layers": [{"layer_type": "HistogramLayer", "layer_params": params}]}
    return view, lo, hi, top


def kelvo_run(case, n, repeats, out):
    import numpy as np

    values = make_values(n)
    doc, lo, hi, top = kelvo_document(case, values)
    mask = mask_of(values)

    def filtered_document():
        # The counting is the caller's here, as the Zarr histogram would hand it over.
        all_counts = np.histogram(values, bins=BINS, range=(lo, hi))[0]
        subset = np.histogram(values[mask], bins=BINS, range=(lo, hi))[0]
        params = dict(layer_id="filtered", bin_min=lo, bin_max=hi, num_bins=BINS, quantity_max=float(all_counts.max()),
                      quantity=subset.astype(np.float32).tolist(),
                      background_quantity=all_counts.astype(np.float32).tolist(), fill_color=[31, 119, 180])
        return dict(doc, plot_params={"layers": [{"layer_type": "PrecomputedHistogramLayer", "layer_params": params}]})

    document = filtered_document if case == "filtered" else lambda: doc
    out.put(time_kelvo_png(WIDTH, HEIGHT, repeats, document))


def matplotlib_run(case, n, repeats, out):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np

    values = make_values(n)
    lo, hi = float(values.min()), float(values.max())
    mask = mask_of(values)

    def figure():
        if case == "found":
            counts, edges = np.histogram(values, bins=BINS)
        else:
            counts, edges = np.histogram(values, bins=BINS, range=(lo, hi))
        fig = plt.figure(figsize=(WIDTH / 100, HEIGHT / 100), dpi=100)
        ax = fig.add_subplot()
        widths = np.diff(edges)
        if case == "filtered":
            subset = np.histogram(values[mask], bins=edges)[0]
            ax.bar(edges[:-1], counts, width=widths, align="edge", color=(200 / 255,) * 3)
            ax.bar(edges[:-1], subset, width=widths, align="edge", color="C0")
        else:
            ax.bar(edges[:-1], counts, width=widths, align="edge", color="C0")
        fig.savefig(io.BytesIO(), format="png", dpi=100)
        plt.close(fig)

    times = []
    for _ in range(repeats + 1):
        start = time.perf_counter()
        figure()
        times.append(time.perf_counter() - start)
    out.put(dict(first=times[0], repeat=min(times[1:])))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--values", type=int, default=10_000_000)
    args = parser.parse_args()

    n = args.values
    print(f"{WIDTH} x {HEIGHT} PNG with axes, {n:,} float32 values, {BINS} bins, cache_enabled off; "
          f"each side in a fresh process; repeat = best of {args.repeats}")
    cases = [("given", "histogram, range given", "numpy.histogram(range=) + ax.bar"),
             ("found", "histogram, range found", "numpy.histogram + ax.bar"),
             ("filtered", "filtered view (subset over all counts)", "numpy.histogram x2 + two ax.bar")]
    for case, title, baseline in cases:
        k = in_fresh_process(kelvo_run, case, n, args.repeats)
        m = in_fresh_process(matplotlib_run, case, n, args.repeats)
        print(f"{title}: kelvo first {k['first']:.3f} s, repeat {k['repeat']:.3f} s; "
              f"{baseline} + savefig first {m['first']:.3f} s, repeat {m['repeat']:.3f} s")
        print(f"  first render: {ratio_words(k['first'], m['first'], 'numpy + matplotlib Agg')}")
        print(f"  repeat:       {ratio_words(k['repeat'], m['repeat'], 'numpy + matplotlib Agg')}")


if __name__ == "__main__":
    main()
