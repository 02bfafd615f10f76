"""Zarr-backed layers beside zarr-python or tensorstore, numpy and matplotlib on the same stores.

    python bench/zarr_layers_bench.py [--dir /tmp/kelvo-zarr-layers-bench] [--repeats 12] [--only points,histogram]

The stores, written once by zarr-python into --dir (blosc zstd level 5 with byte shuffle,
chunks of 1 M elements):
  - points: 10 M points, x and y float32 uniform over the unit square, codes int64 0..9;
  - histogram: 100 M float32 values (a smooth signal with noise).

Every side runs in a fresh process; the sides take turns, round after round (--rounds),
and the best round counts; the load average is printed before and after each case:
  - ZarrPointLayer, a 1000 x 1000 raster with the automatic radius and opacity, coloured
    by the codes; beside zarr-python reading the three arrays and matplotlib `scatter`
    (Category10 colours, the same radius and opacity) saved to PNG with Agg, and beside
    tensorstore reading them (reads alone: the scatter is the same as zarr-python's);
  - ZarrHistogramLayer, 50 bins in 1000 x 600 with its axes; beside zarr-python and
    beside tensorstore (the zarr3 driver over the file kvstore) reading the array, each
    followed by `numpy.histogram` over its range and matplotlib `bar` saved to PNG.
Both sides end at PNG bytes (kelvo's RGBA rows written by Pillow). kelvo is timed twice
per case: cold (the first request of the process, after one render
of an empty plot has set the GPU up) and memo-warm (the best of --repeats further
requests: the memo is per worker thread, so a request is warm once a thread that already
served one serves it again). Its time is one whole `render_py` call; beside it, a
`pick_py` of the same document (in a process of its own) times the loads and the inner
layer's preparation without the draw, against each reader's reads alone. Numbers are
printed, never judged.
"""
import argparse
import asyncio
import os
import time

from bench_support import best, in_fresh_process, interleaved, load_average, png_bytes, ratio_words

N_POINTS = 10_000_000
N_VALUES = 100_000_000
CHUNK = 1_000_000
BINS = 50
POINTS_SIZE = (1000, 1000)
HISTOGRAM_SIZE = (1000, 600)


def write_stores(directory):
    import numpy as np
    import zarr
    from zarr.codecs import BloscCodec

    blosc = [BloscCodec(cname="zstd", clevel=5, shuffle="shuffle")]
    points = os.path.join(directory, "points")
    if not os.path.exists(os.path.join(points, "codes", "zarr.json")):
        print(f"writing {points} ...", flush=True)
        rng = np.random.default_rng(3)
        g = zarr.open_group(points, mode="w")
        for name, data in [("x", rng.random(N_POINTS, dtype=np.float32)), ("y", rng.random(N_POINTS, dtype=np.float32)),
                           ("codes", rng.integers(0, 10, N_POINTS, dtype=np.int64))]:
            a = g.create_array(name, shape=data.shape, chunks=(CHUNK,), dtype=data.dtype, compressors=blosc)
            a[:] = data
    values = os.path.join(directory, "histogram")
    if not os.path.exists(os.path.join(values, "values", "zarr.json")):
        print(f"writing {values} ...", flush=True)
        g = zarr.open_group(values, mode="w")
        a = g.create_array("values", shape=(N_VALUES,), chunks=(CHUNK,), dtype="float32", compressors=blosc)
        rng = np.random.default_rng(7)
        block = 10_000_000
        for start in range(0, N_VALUES, block):
            t = np.arange(start, start + block, dtype=np.float64)
            a[start : start + block] = (np.sin(t * 1e-5) * 100 + rng.normal(0, 0.05, block)).astype(np.float32)


def layer_doc(layer_type, params, size, **kw):
    width, height = size
    doc = dict(width=width, height=height, stores={"bench": {"store_type": "LocalStore", "store_params": {"path": "-"}}},
               plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": layer_type, "layer_params": params}]})
    doc.update(kw)
    return doc


POINTS_DOC = ("ZarrPointLayer", dict(layer_id="bench_points", x_key="x", y_key="y", color_key="codes"), POINTS_SIZE)
HISTOGRAM_DOC = ("ZarrHistogramLayer", dict(layer_id="bench_histogram", data_key="values", num_bins=BINS),
                 HISTOGRAM_SIZE, dict(margin_left=50, margin_right=20, margin_top=20, margin_bottom=40))


def run_kelvo(store, case, request, repeats, out):
    import kelvo_bound._internal as kelvo
    import PIL.Image  # noqa: F401  png_bytes writes with it: imported before the timings
    from kelvo_bound import zarr as kz

    kz.register_store("bench", store)
    layer_type, params, size, *extra = case
    doc = layer_doc(layer_type, params, size, **(extra[0] if extra else {}))
    empty = dict(width=size[0], height=size[1], plot_type="LayeredPlot", plot_params={"layers": []})

    async def main():
        await kelvo.render_py(**empty)  # the GPU device, created once per process
        times = []
        for _ in range(1 + repeats):
            start = time.perf_counter()
            if request == "pick":
                await kelvo.pick_py(1, 1, **doc)
            else:
                rgba = await kelvo.render_py(**doc)
                if rgba[-1] != 0:
                    raise RuntimeError("the render came back incomplete")
                # The same end product as the baseline's: PNG bytes.
                png_bytes(memoryview(rgba)[:-1], *size)
            times.append(time.perf_counter() - start)
        return {"cold": times[0], "warm": min(times[1:])}

    out.put(asyncio.run(main()))


def array_reader(reader):
    """read(store, names): the whole arrays `names` of the group at `store` in memory, read
    by zarr-python or by tensorstore (all reads issued before the first is awaited). The
    library is imported here, outside the timings, as kelvo's is."""
    if reader == "tensorstore":
        import tensorstore as ts

        def read(store, names):
            def array_at(name):
                return {"driver": "zarr3", "kvstore": {"driver": "file", "path": os.path.join(store, name)}}

            reads = [ts.open(array_at(name), read=True).result().read() for name in names]
            return [r.result() for r in reads]

        return read
    import zarr

    def read(store, names):
        g = zarr.open_group(store, mode="r")
        return [g[name][:] for name in names]

    return read


def run_points_baseline(store, reader, draw, out):
    import matplotlib

    matplotlib.use("Agg")
    import io

    import matplotlib.pyplot as plt

    read_arrays = array_reader(reader)
    start = time.perf_counter()
    x, y, codes = read_arrays(store, ["x", "y", "codes"])
    read = time.perf_counter() - start
    if not draw:
        out.put({"seconds": read, "read": read})
        return
    fig = plt.figure(figsize=(POINTS_SIZE[0] / 100, POINTS_SIZE[1] / 100), dpi=100)
    ax = fig.add_axes((0, 0, 1, 1))
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    ax.axis("off")
    # kelvo's automatic radius and opacity for 10 M points over the whole view are both
    # their floors: 2 px at a pixel ratio of 1, and 0.015725492.
    ax.scatter(x, y, c=codes, cmap="tab10", vmin=0, vmax=9, s=(2 * 2 * 72 / 100) ** 2, alpha=0.015725492,
               linewidths=0)
    fig.savefig(io.BytesIO(), format="png", dpi=100)
    plt.close(fig)
    out.put({"seconds": time.perf_counter() - start, "read": read})


def run_histogram_baseline(store, reader, draw, out):
    import matplotlib

    matplotlib.use("Agg")
    import io

    import matplotlib.pyplot as plt
    import numpy as np

    read_arrays = array_reader(reader)
    start = time.perf_counter()
    (values,) = read_arrays(store, ["values"])
    read = time.perf_counter() - start
    if not draw:
        out.put({"seconds": read, "read": read})
        return
    counts, edges = np.histogram(values, bins=BINS, range=(float(values.min()), float(values.max())))
    fig = plt.figure(figsize=(HISTOGRAM_SIZE[0] / 100, HISTOGRAM_SIZE[1] / 100), dpi=100)
    ax = fig.add_subplot()
    ax.bar(edges[:-1], counts, width=np.diff(edges), align="edge")
    fig.savefig(io.BytesIO(), format="png", dpi=100)
    plt.close(fig)
    out.put({"seconds": time.perf_counter() - start, "read": read})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", default="/tmp/kelvo-zarr-layers-bench")
    p.add_argument("--repeats", type=int, default=12)
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--only", default="points,histogram")
    args = p.parse_args()

    os.makedirs(args.dir, exist_ok=True)
    write_stores(args.dir)
    print(f"blosc zstd 5 + shuffle in chunks of {CHUNK:,}; each side in a fresh process, sides interleaved, "
          f"best of {args.rounds} rounds; PNG bytes at the end of every render")
    # Per case: its title, store, document, baseline and the baseline's drawing; each
    # reader's side draws or only reads.
    cases = {
        "points": (f"ZarrPointLayer, {N_POINTS:,} points, {POINTS_SIZE[0]} x {POINTS_SIZE[1]}", "points", POINTS_DOC,
                   run_points_baseline, "matplotlib scatter to PNG", {"zarr-python": True, "tensorstore": False}),
        "histogram": (f"ZarrHistogramLayer, {N_VALUES:,} float32, {BINS} bins", "histogram", HISTOGRAM_DOC,
                      run_histogram_baseline, "numpy.histogram + matplotlib bars to PNG",
                      {"zarr-python": True, "tensorstore": True}),
    }
    for key in args.only.split(","):
        title, store, doc, baseline, drawing, readers = cases[key]
        path = os.path.join(args.dir, store)
        print(f"\n{title}: {load_average()} at the start")
        sides = {
            "render": lambda: in_fresh_process(run_kelvo, path, doc, "render", args.repeats),
            "pick": lambda: in_fresh_process(run_kelvo, path, doc, "pick", args.repeats),
        }
        for reader, draw in readers.items():
            sides[reader] = lambda reader=reader, draw=draw: in_fresh_process(baseline, path, reader, draw)
        rounds = interleaved(args.rounds, sides)
        ours = {k: best(rounds["render"], k) for k in ("cold", "warm")}
        loads = {k: best(rounds["pick"], k) for k in ("cold", "warm")}
        for reader, draw in readers.items():
            if not draw:
                continue
            theirs = best(rounds[reader], "seconds")
            print(f"  {reader + ' + ' + drawing:<52} {theirs * 1000:8.0f} ms")
            for label, seconds in [("kelvo render_py + PNG, cold", ours["cold"]),
                                   ("kelvo render_py + PNG, memo-warm", ours["warm"])]:
                print(f"  {label:<52} {seconds * 1000:8.0f} ms   {ratio_words(seconds, theirs, 'the ' + reader + ' side')}")
        for reader in readers:
            theirs = best(rounds[reader], "read")
            print(f"  {reader + ' reads alone':<52} {theirs * 1000:8.0f} ms")
            for label, seconds in [("kelvo pick_py (loads, no draw), cold", loads["cold"]),
                                   ("kelvo pick_py (loads, no draw), memo-warm", loads["warm"])]:
                print(f"  {label:<52} {seconds * 1000:8.0f} ms   {ratio_words(seconds, theirs, reader + ' reads')}")
        print(f"  {load_average()} at the end")


if __name__ == "__main__":
    main()
