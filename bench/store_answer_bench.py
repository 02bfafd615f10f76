"""A store's answer as a buffer: one 128 MiB chunk answered as a memoryview or a NumPy
array, beside the same chunk answered as bytes.

    python bench/store_answer_bench.py [--rounds 3] [--repeats 3] [--build build/py]

The array: 128 Mi uint8 elements in one chunk, without compression, kept in memory by a
store (a ByteStore) that answers every read from the same buffer. Each side reads the
whole array through a request of the test-only read layer (the Python store path, as
Zarr-backed layers read) and ends at the same product, the elements in memory (their
CRC-32 is checked against the bytes side's, outside the timing):
  - bytes: the store answers a bytes object, which kelvo reads where it lies;
  - memoryview: the store answers a memoryview of a bytearray;
  - numpy: the store answers a uint8 NumPy array.
Each side runs in a fresh process per round and reports the best of --repeats reads and
its peak resident memory above what the process held before the first read; the sides
take turns, round after round (--rounds), and the best round counts.
"""
import argparse
import asyncio
import os
import sys

from bench_support import (best, in_fresh_process, interleaved, load_average, peak_bytes, ratio_words, read_layer_info, reset_peak,
                           rss_bytes)

SIZE = 128 << 20
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_side(answer, repeats, build, out):
    import json

    import numpy as np

    sys.path.insert(0, os.path.join(ROOT, build, "testing"))
    import kelvo_testing._internal as kt
    from kelvo_bound import zarr as kz

    data = np.tile(np.arange(256, dtype=np.uint8), SIZE // 256)
    chunk = {"bytes": lambda: data.tobytes(), "memoryview": lambda: memoryview(bytearray(data.tobytes())),
             "numpy": lambda: data}[answer]()
    meta = json.dumps({"zarr_format": 3, "node_type": "array", "shape": [SIZE], "data_type": "uint8",
                       "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": [SIZE]}},
                       "chunk_key_encoding": {"name": "default"}, "fill_value": 0,
                       "codecs": [{"name": "bytes"}]}).encode()

    class Store(kz.ByteStore):
        async def get(self, key):
            return chunk if key == "a/c/0" else None

        async def get_range(self, key, offset, length):
            return meta[offset:offset + length] if key == "a/zarr.json" else None

        def status(self, key):
            return kz.READY

    kz.register_store("bench", Store())
    layer = {"store_name": "bench", "path": "a", "read": "whole", "element": "uint8", "summary": True}
    doc = dict(plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": "TestZarrReadLayer", "layer_params": layer}]},
               render_backend="Cpu", compute_backend="Cpu", cache_enabled=False)

    async def main():
        reset_peak()
        before = rss_bytes()
        best_s, info = float("inf"), None
        for _ in range(repeats):
            info, seconds = await read_layer_info(kt, doc)
            best_s = min(best_s, seconds)
        return {"seconds": best_s, "crc32": int(info["crc32"]), "peak_above": max(0, peak_bytes() - before)}

    out.put(asyncio.run(main()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--build", default="build/py")
    args = parser.parse_args()
    print(load_average())
    sides = {name: (lambda n=name: in_fresh_process(run_side, n, args.repeats, args.build))
             for name in ("bytes", "memoryview", "numpy")}
    results = interleaved(args.rounds, sides)
    crcs = {r["crc32"] for rs in results.values() for r in rs}
    if len(crcs) != 1:
        raise SystemExit(f"the sides read different elements: {crcs}")
    base = best(results["bytes"], "seconds")
    for name, rs in results.items():
        seconds, peak = best(rs, "seconds"), best(rs, "peak_above")
        print(f"{name:>10}: {seconds:.3f} s, peak +{peak / 2**20:.0f} MiB")
    for name in ("memoryview", "numpy"):
        print(f"answered as {name}: " + ratio_words(best(results[name], "seconds"), base, "the same chunk answered as bytes"))


if __name__ == "__main__":
    main()
