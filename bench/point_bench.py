"""PointLayer throughput: kelvo raster renders beside matplotlib Agg, where the time goes,
and the memory each point costs.

    python bench/point_bench.py [--sizes 100000,1000000,10000000] [--repeats 3] [--skip-matplotlib]

For each size: the same random points, coloured by one value through the Viridis
colormap, drawn into a 1000 x 1000 raster. kelvo's time is one whole `render_py` call
(reading the document, uploading, drawing, reading back), with the columns handed over as
Python lists (`array.tolist()`) and as memoryviews of the numpy arrays; matplotlib's is
`scatter` plus `savefig` to PNG with the Agg backend. Each (size, input) case runs in a
fresh process. The phase table comes from the library's own debug timings (the logger
"kelvo_core.timings"); the memory is the render's peak resident size above the process
with its Python document built. Numbers are printed, never judged.
"""
import argparse
import asyncio
import logging
import os
import re
import statistics
import time

from bench_support import in_fresh_process, peak_bytes, ratio_words, reset_peak, rss_bytes, time_agg_png

# numpy's BLAS threads spin after numpy calls and would take cores from both sides.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

SIZE = 1000
RADIUS_PX = 1.0
PHASES = ["document read", "layer build", "device", "prepare", "encode", "gpu", "readback", "release"]


def make_points(n, seed=1):
    import numpy as np

    rng = np.random.default_rng(seed)
    x = rng.random(n, dtype=np.float32)
    y = rng.random(n, dtype=np.float32)
    value = (x + y) / 2
    return x, y, value


def kelvo_run(n, repeats, form, out):
    import kelvo_bound._internal as kelvo

    phases = []

    class Timings(logging.Handler):
        def emit(self, record):
            for name, ms in re.findall(r"([a-z ]+) ([0-9.]+) ms", record.getMessage()):
                phases[-1][name.strip()] = float(ms)

    logger = logging.getLogger("kelvo_core.timings")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(Timings())

    before_doc = rss_bytes()
    arrays = make_points(n)
    column = (lambda a: {"dtype": "Float32", "values": a.tolist()}) if form == "list" else \
        (lambda a: {"dtype": "Float32", "values": memoryview(a)})
    x, y, value = (column(a) for a in arrays)
    layer = {
        "position_x": x,
        "position_y": y,
        "point_radius": {"size_mode": "UniformSize", "size_params": RADIUS_PX},
        "fill_color": {"color_mode": "Quantitative", "color_params": {"values": value, "colormap": "Viridis"}},
    }
    doc = dict(width=SIZE, height=SIZE, aspect_ratio_mode="Ignore", plot_type="LayeredPlot",
               plot_params={"layers": [{"layer_type": "PointLayer", "layer_params": layer}]})
    if form == "list":
        del arrays  # the lists are the document; the memoryviews keep their arrays
    doc_rss = rss_bytes()

    async def render():
        phases.append({})
        reset_peak()
        start = time.perf_counter()
        result = await kelvo.render_py(**doc)
        elapsed = time.perf_counter() - start
        assert len(result) == SIZE * SIZE * 4 + 1
        return elapsed, peak_bytes() - doc_rss

    runs = [asyncio.run(render()) for _ in range(repeats)]
    out.put(dict(times=[t for t, _ in runs], peaks=[p for _, p in runs], doc_bytes=doc_rss - before_doc,
                 phases=phases))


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

    print(f"{SIZE} x {SIZE} raster, radius {RADIUS_PX:g} px, Quantitative Viridis fill; median of {args.repeats} "
          f"renders, each case in a fresh process")
    print(f"load average at start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print()
    print(f"{'points':>12} {'input':>11} {'kelvo s':>9} {'matplotlib s':>13}  ratio")
    results = []
    for n in sizes:
        mpl = None if args.skip_matplotlib else statistics.median(in_fresh_process(matplotlib_run, n, args.repeats)["times"])
        for form in ("list", "memoryview"):
            k = in_fresh_process(kelvo_run, n, args.repeats, form)
            kt = statistics.median(k["times"])
            results.append((n, form, k))
            words = "" if mpl is None else ratio_words(kt, mpl, "matplotlib")
            mpl_text = "-" if mpl is None else f"{mpl:.3f}"
            print(f"{n:>12,} {form:>11} {kt:>9.3f} {mpl_text:>13}  {words}", flush=True)

    print()
    print("phases of the median render, ms (the library's own timings):")
    print(f"{'points':>12} {'input':>11} " + " ".join(f"{p:>13}" for p in PHASES))
    for n, form, k in results:
        median_index = sorted(range(len(k["times"])), key=k["times"].__getitem__)[len(k["times"]) // 2]
        phase = k["phases"][median_index]
        print(f"{n:>12,} {form:>11} " + " ".join(f"{phase.get(p, float('nan')):>13.1f}" for p in PHASES))

    print()
    print("memory, bytes per point: the Python document, and each render's peak above it (median and largest;")
    print("it includes about 130 MB of device, driver and compiler that any render takes)")
    print(f"{'points':>12} {'input':>11} {'document':>10} {'render peak':>12} {'largest':>10}")
    for n, form, k in results:
        print(f"{n:>12,} {form:>11} {k['doc_bytes'] / n:>10.1f} {statistics.median(k['peaks']) / n:>12.1f} "
              f"{max(k['peaks']) / n:>10.1f}")


if __name__ == "__main__":
    main()
