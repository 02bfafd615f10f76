"""Multiscale OME-Zarr rendering: kelvo's tiled pyramid layer beside zarr-python + numpy +
Pillow drawing the same view.

    python bench/ome_zarr_bench.py [--size 16384] [--dir ~/.cache/kelvo-bench] [--repeats 3]

The image: SIZE x SIZE pixels, three uint16 channels, written once by ome-zarr's
write_image (chunks of 512, 7 levels, 1 um pixels) into --dir and kept there.

Five 1000 x 1000 views centred on the image, from the whole image down to one image
pixel per output pixel. Each side runs in a fresh process, the sides taking turns round
after round (--rounds, best round counts), and both end at PNG bytes:
  - kelvo: an OmeZarrBitmapMultiscaleLayer render to RGBA, written as PNG by Pillow;
    "cold" is the process's first render (the GPU device, the pyramid's metadata and
    every chunk read anew), "warm" the best of --repeats renders after it, with the memo
    on (per worker thread, so a warm render still reads what its threads have not seen);
  - baseline: zarr-python opens the level kelvo chose, reads the visible region, numpy
    windows and colours the three channels, Pillow resizes to 1000 x 1000 and encodes PNG;
    its first drawing in the process beside kelvo's cold render, the best of --repeats
    more beside the warm one.
Printed per view: the level, the tiles drawn per channel, the chunks kelvo fetched against
the chunks in the whole pyramid, and the times with their ratio. Numbers are printed,
never judged.
"""
import argparse
import asyncio
import io
import math
import os
import sys
import time

from bench_support import best, in_fresh_process, interleaved, load_average, png_bytes, ratio_words

VIEW = 1000
CHUNK = 512
LEVELS = 7
WINDOWS = [(0, 40000), (0, 30000), (0, 50000)]
COLORS = [(1.0, 0.2, 0.2), (0.2, 1.0, 0.2), (0.2, 0.4, 1.0)]


def image_path(directory, size):
    return os.path.join(os.path.expanduser(directory), f"ome_{size}.zarr")


def write_image_once(path, size):
    if os.path.exists(os.path.join(path, "zarr.json")):
        return
    import dask.array as da
    import numpy as np
    import zarr
    from ome_zarr.writer import write_image

    print(f"writing {path} ({size} x {size} x 3 uint16, {LEVELS} levels) ...", flush=True)

    def block(b, block_info=None):
        (c0, _), (y0, y1), (x0, x1) = block_info[None]["array-location"]
        yy, xx = np.mgrid[y0:y1, x0:x1].astype(np.float32)
        c = c0 + 1
        v = 20000 + 15000 * np.sin(xx * c / 700.0) * np.cos(yy * c / 900.0)
        v += np.random.default_rng(y0 * 7 + x0 + c).normal(0, 800, v.shape)
        return np.clip(v, 0, 65535).astype(np.uint16)[None]

    base = da.zeros((3, size, size), dtype=np.uint16, chunks=(1, CHUNK, CHUNK)).map_blocks(block, dtype=np.uint16)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    group = zarr.open_group(path, mode="w")
    write_image(base, group, axes="cyx", axes_units={"y": "micrometer", "x": "micrometer"},
                scale_factors=tuple(2**i for i in range(1, LEVELS)), storage_options=dict(chunks=(1, CHUNK, CHUNK)))


def pyramid_chunks(path):
    import zarr

    group = zarr.open_group(path, mode="r")
    total = 0
    for d in group.attrs["ome"]["multiscales"][0]["datasets"]:
        a = group[d["path"]]
        total += a.shape[0] * math.ceil(a.shape[1] / CHUNK) * math.ceil(a.shape[2] / CHUNK)
    return total


def views(size):
    """(label, span in level-0 pixels) from the whole image to one pixel per output pixel."""
    spans = [round(size * (VIEW / size) ** (i / 4)) for i in range(5)] if size > VIEW else [VIEW]
    return [(f"{span} px across" if span != VIEW else "1:1", span) for span in spans]


def camera(size, span):
    """Shows [c - span/2, c + span/2] um in x and y around the image's centre."""
    um = 1e-6
    x0 = (size - span) / 2 * um
    x1 = (size + span) / 2 * um
    s = 1 / (x1 - x0)
    return [s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, s * (1 - x0 - x1), s * (1 - x0 - x1), 0, 1]


def document(size, span, store_name):
    layer = {"layer_id": "img", "store_name": store_name,
             "channel_settings": [{"c_index": c, "window": list(WINDOWS[c]), "color": list(COLORS[c])} for c in range(3)]}
    return dict(width=VIEW, height=VIEW, aspect_ratio_mode="Ignore", camera_view=camera(size, span),
                stores={store_name: {"store_type": "LocalStore", "store_params": {"path": "bench"}}},
                plot_type="LayeredPlot",
                plot_params={"layers": [{"layer_type": "OmeZarrBitmapMultiscaleLayer", "layer_params": layer}]})


def kelvo_case(path, size, span, repeats, queue):
    import kelvo_bound._internal as kelvo
    import PIL.Image  # noqa: F401  png_bytes writes with it: imported before the timings
    from kelvo_bound import zarr as kz

    class Counting(kz.ByteStore):
        def __init__(self, root):
            self.inner, self.keys = kz.DirectoryStore(root), []

        async def get(self, key):
            self.keys.append(key)
            return await self.inner.get(key)

        def status(self, key):
            return self.inner.status(key)

    store = Counting(path)
    kz.register_store("bench", store)
    doc = document(size, span, "bench")

    def png(rgba):
        # The same end product as the baseline's: PNG bytes.
        png_bytes(memoryview(rgba)[:-1], VIEW, VIEW)

    async def run():
        start = time.perf_counter()
        out = await kelvo.render_py(**doc)
        png(out)
        cold = time.perf_counter() - start
        chunks = [k for k in store.keys if not k.endswith("zarr.json")]
        picked = await kelvo.pick_py(VIEW / 2, VIEW / 2, **dict(doc, render_backend="Cpu", compute_backend="Cpu"))
        tile = picked["layer_results"][0]["layer_id"] if picked["layer_results"] else "none"
        warm = []
        for _ in range(repeats):
            start = time.perf_counter()
            png(await kelvo.render_py(**doc))
            warm.append(time.perf_counter() - start)
        levels = {}
        for k in chunks:
            levels[k.split("/")[0]] = levels.get(k.split("/")[0], 0) + 1
        return dict(cold=cold, warm=min(warm), chunks=len(chunks), by_level=levels, tile=tile, status=out[-1])

    queue.put(asyncio.run(run()))


def baseline_case(path, size, span, level, repeats, queue):
    """{first, warm}: the process's first drawing of the view and the best of `repeats` more."""
    times = []
    for _ in range(1 + repeats):
        start = time.perf_counter()
        draw_baseline(path, size, span, level)
        times.append(time.perf_counter() - start)
    queue.put(dict(first=times[0], warm=min(times[1:])))


def draw_baseline(path, size, span, level):
    import numpy as np
    import zarr
    from PIL import Image

    group = zarr.open_group(path, mode="r")
    dataset = group.attrs["ome"]["multiscales"][0]["datasets"][level]
    a = group[dataset["path"]]
    f = size / a.shape[2]
    x0 = max(0, int((size - span) / 2 / f))
    x1 = min(a.shape[2], math.ceil((size + span) / 2 / f))
    y0 = max(0, int((size - span) / 2 / f))
    y1 = min(a.shape[1], math.ceil((size + span) / 2 / f))
    region = a[:, y0:y1, x0:x1].astype(np.float32)
    rgb = np.zeros(region.shape[1:] + (3,), np.float32)
    for c in range(3):
        lo, hi = WINDOWS[c]
        rgb += np.clip((region[c] - lo) / (hi - lo), 0, 1)[..., None] * np.array(COLORS[c], np.float32)
    picture = Image.fromarray((np.clip(rgb, 0, 1) * 255).astype(np.uint8)).resize((VIEW, VIEW), Image.BILINEAR)
    picture.save(io.BytesIO(), format="PNG")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--size", type=int, default=16384)
    p.add_argument("--dir", default="~/.cache/kelvo-bench")
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--rounds", type=int, default=2)
    args = p.parse_args()
    path = image_path(args.dir, args.size)
    write_image_once(path, args.size)
    total = pyramid_chunks(path)
    print(f"{args.size} x {args.size} x 3 uint16, {LEVELS} levels, chunks of {CHUNK}: {total} chunks in the pyramid; "
          f"each side in a fresh process, sides interleaved, best of {args.rounds} rounds; {load_average()}")
    print(f"{'view':>16} {'level':>5} {'tiles':>5} {'chunks':>12} {'kelvo cold':>11} {'warm':>8} {'baseline':>9} "
          f"{'warm':>8}  ratio")
    for label, span in views(args.size):
        # The level kelvo draws decides the baseline's level: one kelvo process first.
        first = in_fresh_process(kelvo_case, path, args.size, span, args.repeats)
        level = int(first["tile"].split("_level")[1].split("_")[0]) if "_level" in first["tile"] else 0
        rounds = interleaved(args.rounds, {
            "baseline": lambda: in_fresh_process(baseline_case, path, args.size, span, level, args.repeats),
            "kelvo": lambda: in_fresh_process(kelvo_case, path, args.size, span, args.repeats),
        })
        runs = [first] + rounds["kelvo"]
        k = dict(first, cold=best(runs, "cold"), warm=best(runs, "warm"))
        base = {key: best(rounds["baseline"], key) for key in ("first", "warm")}
        finest = k["by_level"].get(f"s{level}", 0) // 3
        peer = "zarr-python + numpy + Pillow"
        print(f"{label:>16} {level:>5} {finest:>5} {k['chunks']:>5} of {total:<5} {k['cold']:>10.3f}s {k['warm']:>7.3f}s "
              f"{base['first']:>8.3f}s {base['warm']:>7.3f}s  cold: {ratio_words(k['cold'], base['first'], peer)}; "
              f"warm: {ratio_words(k['warm'], base['warm'], peer)}", flush=True)
    print(load_average())


if __name__ == "__main__":
    sys.exit(main())
