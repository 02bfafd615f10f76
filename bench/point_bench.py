"""PointLayer throughput: kelvo raster renders beside matplotlib Agg, and memory per point.

    python bench/point_bench.py [--sizes 100000,1000000,10000000] [--repeats 3]

For each size: the same random points, coloured by one value through the Viridis
colormap, drawn into a 1000 x 1000 raster. kelvo's time is one whole `render_py` call
(reading the document, uploading, drawing, reading back); matplotlib's is `scatter`
plus `savefig` to PNG with the Agg backend. Every measurement runs in a fresh process,
so the peak resident memory it reports belongs to that size alone. Numbers are printed,
never judged.
"""
import argparse
import asyncio
import resource
import statistics
import time

from bench_support import in_fresh_process, time_agg_png

SIZE = 1000
RADIUS_PX = 1.0


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


def peak_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def make_points(n, seed=1):
    import numpy as np

    rng = np.random.default_rng(seed)
    x = rng.random(n, dtype=np.float32)
    y = rng.random(n, dtype=np.float32)
    value = (x + y) / 2
    return x, y, value


def kelvo_run(n, repeats, out):
    import kelvo_bound._internal as kelvo

    x, y, value = make_points(n)
    before_doc = rss_bytes()
    column = lambda a: {"dtype": "Float32", "values": a.tolist()}
    layer = {
        "position_x": column(x),
        "position_y": column(y),
        "point_radius": {"size_mode": "UniformSize", "size_params": RADIUS_PX},
        "fill_color": {"color_mode": "Quantitative", "color_params": {"values": column(value), "colormap": "Viridis"}},
    }
    doc = dict(width=SIZE, height=SIZE, aspect_ratio_mode="Ignore", plot_type="LayeredPlot",
               plot_params={"layers": [{"layer_type": "PointLayer", "layer_params": layer}]})
    del x, y, value
    doc_rss = rss_bytes()
    peak_before = peak_bytes()

    async def render():
        start = time.perf_counter()
        result = await kelvo.render_py(**doc)
        elapsed = time.perf_counter() - start
        assert len(result) == SIZE * SIZE * 4 + 1
        return elapsed

    times = [asyncio.run(render()) for _ in range(repeats)]
    out.put(dict(times=times, doc_bytes=doc_rss - before_doc, render_peak=peak_bytes() - doc_rss,
                 peak_grew=peak_bytes() > peak_before))


def matplotlib_run(n, repeats, out):
    x, y, value = make_points(n)
    # A marker of diameter 2 px is (2 * 72 / dpi) points wide; s is its area in points².
    draw = lambda ax: ax.scatter(x, y, c=value, cmap="viridis", s=(2 * RADIUS_PX * 72 / 100) ** 2, linewidths=0)
    out.put(dict(times=time_agg_png(SIZE, repeats, draw)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="100000,1000000,10000000")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--skip-matplotlib", action="store_true")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]

    print(f"{SIZE} x {SIZE} raster, radius {RADIUS_PX} px, Quantitative Viridis fill; median of {args.repeats}")
    header = f"{'points':>12} {'kelvo s':>10} {'mpl s':>10} {'mpl/kelvo':>10} {'doc B/pt':>10} {'render B/pt':>12}"
    print(header)
    rows = []
    for n in sizes:
        k = in_fresh_process(kelvo_run, n, args.repeats)
        kt = statistics.median(k["times"])
        if args.skip_matplotlib:
            mt, ratio = float("nan"), float("nan")
        else:
            mt = statistics.median(in_fresh_process(matplotlib_run, n, args.repeats)["times"])
            ratio = mt / kt
        render_per_point = k["render_peak"] / n if k["peak_grew"] else 0.0
        rows.append((n, kt))
        print(f"{n:>12,} {kt:>10.3f} {mt:>10.3f} {ratio:>10.1f} {k['doc_bytes'] / n:>10.1f} {render_per_point:>12.1f}")

    if len(rows) > 1:
        (n0, t0), (n1, t1) = rows[0], rows[-1]
        print(f"scaling {n0:,} -> {n1:,} points ({n1 / n0:.0f}x): time x{t1 / t0:.1f}, "
              f"{t1 / n1 * 1e9:.0f} ns per point at {n1:,}")
    print("doc B/pt: resident bytes of the Python document per point; render B/pt: peak resident bytes "
          "above it during the renders.")


if __name__ == "__main__":
    main()
