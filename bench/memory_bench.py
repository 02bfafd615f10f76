"""Resident memory over many renders and after a burst of concurrent renders.

    python bench/memory_bench.py [--renders 100] [--points 100000] [--burst 8] [--burst-points 1000000]
                                 [--distinct 20000]

Each case runs in a fresh process, with the point columns made before the first render:
  - `--renders` raster renders of one `PointLayer` of `--points` points, one after the
    other: the resident size after the first, after the fifth and after the last render,
    and what the renders after the fifth added;
  - `--burst` renders of `--burst-points` points at once (asyncio.gather): the resident
    size before, its peak, and what stays resident once all of them have returned.
  - `--distinct` SVG renders of a `HistogramLayer` of 1,000 values into 50 bins, each
    with a layer id of its own (as for distinct data sets) and `cache_enabled` on, on the
    CPU: the resident size after each quarter of them. Every render adds memo entries
    (the range, the counts, the axes' glyphs), which level off at the memo's limits.
Resident sizes come from /proc/self/statm; numbers are printed, never judged.
"""
import argparse
import asyncio

from bench_support import in_fresh_process, load_average, peak_bytes, reset_peak, rss_bytes

SIZE = 1000
MB = 1024 * 1024


def document(n):
    import numpy as np

    rng = np.random.default_rng(3)
    x, y, v = (rng.random(n, dtype=np.float32) for _ in range(3))
    column = lambda a: {"dtype": "Float32", "values": memoryview(a)}  # noqa: E731
    params = {
        "position_x": column(x),
        "position_y": column(y),
        "point_radius": {"size_mode": "UniformSize", "size_params": 1.0},
        "fill_color": {"color_mode": "Quantitative", "color_params": {"values": column(v), "colormap": "Viridis"}},
    }
    return dict(width=SIZE, height=SIZE, aspect_ratio_mode="Ignore", plot_type="LayeredPlot",
                plot_params={"layers": [{"layer_type": "PointLayer", "layer_params": params}]})


def sequential(n, renders, out):
    import kelvo_bound._internal as kelvo

    doc = document(n)
    after = {}

    async def run():
        for r in range(1, renders + 1):
            rgba = await kelvo.render_py(**doc)
            assert rgba[-1] == 0
            del rgba
            if r in (1, 5, renders):
                after[r] = rss_bytes()

    asyncio.run(run())
    out.put(after)


def burst(n, count, out):
    import kelvo_bound._internal as kelvo

    doc = document(n)

    async def run():
        results = await asyncio.gather(*(kelvo.render_py(**doc) for _ in range(count)))
        assert all(r[-1] == 0 for r in results)

    before = rss_bytes()
    reset_peak()
    asyncio.run(run())
    out.put(dict(before=before, peak=peak_bytes(), after=rss_bytes()))


def distinct_ids(renders, out):
    import kelvo_bound._internal as kelvo

    data = [float(i % 97) for i in range(1000)]
    after = {}

    async def run():
        for r in range(1, renders + 1):
            params = dict(layer_id=f"h{r}", orientation="Vertical", data=data, num_bins=50)
            svg = await kelvo.render_py(width=200, height=150, format="Vector", render_backend="Cpu",
                                        compute_backend="Cpu", margin_left=30, margin_bottom=30,
                                        plot_type="LayeredPlot",
                                        plot_params={"layers": [{"layer_type": "HistogramLayer", "layer_params": params}]})
            assert svg[-1] == 0
            if r % max(1, renders // 4) == 0:
                after[r] = rss_bytes()

    asyncio.run(run())
    out.put(after)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--renders", type=int, default=100)
    parser.add_argument("--points", type=int, default=100_000)
    parser.add_argument("--burst", type=int, default=8)
    parser.add_argument("--burst-points", type=int, default=1_000_000)
    parser.add_argument("--distinct", type=int, default=20_000)
    args = parser.parse_args()
    print(f"{load_average()} at the start")

    s = in_fresh_process(sequential, args.points, args.renders)
    last = args.renders
    print(f"{args.renders} renders of {args.points:,} points, one after the other: resident after render 1 "
          f"{s[1] / MB:.0f} MB, after render 5 {s[5] / MB:.0f} MB, after render {last} {s[last] / MB:.0f} MB; "
          f"renders 6 to {last} added {(s[last] - s[5]) / MB:.0f} MB")

    b = in_fresh_process(burst, args.burst_points, args.burst)
    print(f"{args.burst} concurrent renders of {args.burst_points:,} points: resident before {b['before'] / MB:.0f} MB, "
          f"peak {b['peak'] / MB:.0f} MB, after {b['after'] / MB:.0f} MB "
          f"({(b['after'] - b['before']) / MB:.0f} MB kept)")

    d = in_fresh_process(distinct_ids, args.distinct)
    print(f"{args.distinct} histograms with layer ids of their own, one after the other: resident "
          + ", ".join(f"after {r} {v / MB:.0f} MB" for r, v in sorted(d.items())))


if __name__ == "__main__":
    main()
