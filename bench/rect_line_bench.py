"""RectLayer and LineLayer throughput: kelvo raster renders beside matplotlib Agg.

    python bench/rect_line_bench.py [--sizes 100000,1000000] [--kinds rect,line] [--repeats 3]

(add 10000000 to --sizes for the largest case; it needs several GB for the Python document)

For each kind and size: the same random rectangles (PolyCollection of 4-vertex polygons)
or segments (LineCollection), coloured by one value through the Viridis colormap, drawn
into a 1000 x 1000 raster. kelvo's time is one whole `render_py` call (reading the
document, uploading, drawing, reading back); matplotlib's is building the collection plus
`savefig` to PNG with the Agg backend. Every measurement runs in a fresh process.
"""
import argparse
import asyncio
import statistics
import time

from bench_support import in_fresh_process, ratio_words, time_agg_png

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


def kelvo_run(kind, n, repeats, out):
    import kelvo_bound._internal as kelvo

    x0, y0, x1, y1, value = make_elements(kind, n)
    column = lambda a: {"dtype": "Float32", "values": a.tolist()}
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
    del x0, y0, x1, y1, value

    async def render():
        start = time.perf_counter()
        result = await kelvo.render_py(**doc)
        elapsed = time.perf_counter() - start
        assert len(result) == SIZE * SIZE * 4 + 1
        return elapsed

    out.put(dict(times=[asyncio.run(render()) for _ in range(repeats)]))


def matplotlib_run(kind, n, repeats, out):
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

    out.put(dict(times=time_agg_png(SIZE, repeats, draw)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--kinds", default="rect,line")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    names = {"rect": ("rectangles", "PolyCollection"), "line": ("segments", "LineCollection")}

    print(f"{SIZE} x {SIZE} raster, Quantitative Viridis colour; median of {args.repeats}, each case in a fresh process")
    for kind in args.kinds.split(","):
        what, collection = names[kind]
        print(f"\n{what}: kelvo {'RectLayer' if kind == 'rect' else 'LineLayer'} vs matplotlib Agg {collection}")
        print(f"{what:>12} {'kelvo s':>10} {'mpl s':>10}  ratio")
        rows = []
        for n in sizes:
            kt = statistics.median(in_fresh_process(kelvo_run, kind, n, args.repeats)["times"])
            mt = statistics.median(in_fresh_process(matplotlib_run, kind, n, args.repeats)["times"])
            rows.append((n, kt, mt))
            print(f"{n:>12,} {kt:>10.3f} {mt:>10.3f}  {ratio_words(kt, mt, 'matplotlib')}")
        if len(rows) > 1:
            (n0, k0, m0), (n1, k1, m1) = rows[0], rows[-1]
            print(f"scaling {n0:,} -> {n1:,} {what} ({n1 / n0:.0f}x): kelvo time x{k1 / k0:.1f} "
                  f"({k1 / n1 * 1e9:.0f} ns each), matplotlib x{m1 / m0:.1f} ({m1 / n1 * 1e9:.0f} ns each)")


if __name__ == "__main__":
    main()
