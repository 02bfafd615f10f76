"""Many small filled regions, as a choropleth draws them: kelvo beside matplotlib's
PolyCollection.

    python bench/small_fills_bench.py [--repeats 5] [--columns 40] [--rows 25] [--vertices 200] [--size 1000]

A grid of 40 x 25 simple, star-shaped (not convex) blobs of 200 vertices each, drawn as
one PolygonLayer (kelvo) and as one PolyCollection (matplotlib), filled, without stroke,
into a `--size` square canvas (1000 pixels) over the unit square, both ending at PNG bytes. kelvo's side is a
whole `render_py` call (reading the document, building the layer, triangulating, drawing,
reading back), once with `cache_enabled` on and once with it off; matplotlib's side is the
figure with its collection plus `savefig` with the Agg backend. Warm is the best of the
repeats, sides taking turns in one fresh process; first is each side's first call in a
fresh process of its own (bench_support.compare_sides). Peak is what a call adds to the
resident size it began with, at its highest, for the first call and the one after it, each
side in a fresh process of its own; fresh is the memory the warm call (the one after the
first) faulted in anew from the kernel, zeroed page by page (its minor page faults).
"kelvo no layers" renders the same canvas with no layer at all: what a request costs
before it draws anything (its own GPU device, the render targets, the read-back), the
floor under kelvo's side.
"""
import argparse
import resource

import numpy as np

from bench_support import (compare_sides, in_fresh_process, kelvo_png_side, load_average, peak_bytes,  # bench/ is the script's folder
                           ratio_words, reset_peak, rss_bytes)

SIZE = 1000
COLOR = (31, 119, 180)


def blobs(columns, rows, n):
    """columns x rows blobs of n vertices, each a wobbly disc around its cell's centre: its
    radius varies by up to a third, so it has reflex corners, but every ray from the
    centre leaves it once."""
    rng = np.random.default_rng(3)
    t = 2 * np.pi * np.arange(n) / n
    cell = 1.0 / max(columns, rows)
    rings = []
    for row in range(rows):
        for column in range(columns):
            phase, lobes = rng.uniform(0, 2 * np.pi), rng.integers(3, 8)
            radius = 0.4 * cell * (1 + 0.25 * np.sin(lobes * t + phase) + 0.08 * np.cos(17 * t))
            cx, cy = (column + 0.5) / columns, (row + 0.5) / rows
            rings.append(np.stack([cx + radius * np.cos(t), cy + radius * np.sin(t)], axis=1))
    return rings


def document(shape, cache_enabled, size):
    rings = blobs(*shape)
    offsets = np.cumsum([0] + [len(r) for r in rings]).tolist()
    coordinates = np.ascontiguousarray(np.concatenate(rings), np.float32).ravel()
    params = dict(layer_id="regions", data_unit_mode_x="Data", data_unit_mode_y="Data", filled=True, stroked=False,
                  polygons={"dtype": "Float32", "values": memoryview(coordinates)},
                  polygon_offsets={"dtype": "Uint32", "values": offsets},
                  fill_color={"color_mode": "UniformRgb", "color_params": list(COLOR)},
                  fill_opacity={"opacity_mode": "UniformOpacity", "opacity_params": 1.0})
    return dict(width=size, height=size, aspect_ratio_mode="Ignore", format="Raster", plot_type="LayeredPlot",
                cache_enabled=cache_enabled,
                plot_params={"layers": [{"layer_type": "PolygonLayer", "layer_params": params}]})


def kelvo_memo_on(shape, size):
    doc = document(shape, True, size)
    return kelvo_png_side(size, size, lambda: doc)


def kelvo_memo_off(shape, size):
    doc = document(shape, False, size)
    return kelvo_png_side(size, size, lambda: doc)


def kelvo_no_layers(shape, size):
    doc = document(shape, False, size)
    doc["plot_params"] = {"layers": []}
    return kelvo_png_side(size, size, lambda: doc)


def poly_collection(shape, size):
    from bench_support import agg_png_side
    from matplotlib.collections import PolyCollection

    rings = blobs(*shape)

    def draw(ax):
        ax.add_collection(PolyCollection(rings, closed=True, facecolors=[tuple(c / 255 for c in COLOR)],
                                         edgecolors="none", linewidths=0))

    return agg_png_side(size, size, draw)


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def peaks_of(make, shape, size, queue):
    """[first call's peak, warm call's peak, warm call's fresh bytes]."""
    run = make(shape, size)
    found = []
    for _ in range(2):
        before = rss_bytes()
        reset_peak()
        faults = minor_faults()
        run()
        found.append(peak_bytes() - before)
    found.append((minor_faults() - faults) * resource.getpagesize())
    queue.put(found)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--columns", type=int, default=40)
    parser.add_argument("--rows", type=int, default=25)
    parser.add_argument("--vertices", type=int, default=200)
    parser.add_argument("--size", type=int, default=SIZE)
    args = parser.parse_args()
    shape = (args.columns, args.rows, args.vertices)
    print(f"{args.columns} x {args.rows} filled blobs of {args.vertices} vertices, one layer, {args.size} x {args.size} PNG; "
          f"warm = best of {args.repeats}, sides in turn, first = first call in a fresh process")
    print(load_average())
    sides = {"kelvo memo on": kelvo_memo_on, "kelvo memo off": kelvo_memo_off, "kelvo no layers": kelvo_no_layers,
             "matplotlib": poly_collection}
    t = compare_sides(sides, (shape, args.size), args.repeats)
    peaks = {name: in_fresh_process(peaks_of, make, shape, args.size) for name, make in sides.items()}
    mpl = t["matplotlib"]
    for name in ("kelvo memo on", "kelvo memo off"):
        print(f"    {name:<15} warm {t[name]['best']:7.3f} s   first {t[name]['first']:7.3f} s")
        print(f"        warm:  {ratio_words(t[name]['best'], mpl['best'], 'matplotlib PolyCollection')}")
        print(f"        first: {ratio_words(t[name]['first'], mpl['first'], 'matplotlib PolyCollection')}")
        for i, call in enumerate(("first", "warm")):
            print(f"        {call} peak {peaks[name][i] / 2**20:5.1f} MB, "
                  f"{peaks[name][i] / peaks['matplotlib'][i]:.1f}× matplotlib's")
        print(f"        warm fresh {peaks[name][2] / 2**20:5.1f} MB, {peaks[name][2] / peaks['matplotlib'][2]:.1f}× matplotlib's")
    floor = t["kelvo no layers"]
    print(f"    {'kelvo no layers':<15} warm {floor['best']:7.3f} s   first {floor['first']:7.3f} s   "
          f"warm peak {peaks['kelvo no layers'][1] / 2**20:.1f} MB, fresh {peaks['kelvo no layers'][2] / 2**20:.1f} MB: "
          f"{floor['best'] / mpl['best']:.0%} of matplotlib's warm time")
    print(f"    {'matplotlib':<15} warm {mpl['best']:7.3f} s   first {mpl['first']:7.3f} s   "
          f"peak first {peaks['matplotlib'][0] / 2**20:.1f} MB, warm {peaks['matplotlib'][1] / 2**20:.1f} MB, "
          f"warm fresh {peaks['matplotlib'][2] / 2**20:.1f} MB")
    print(load_average())


if __name__ == "__main__":
    main()
