"""An answer far longer than its read can use: one chunk of 16 bytes answered with 1 GiB,
as NumPy array and as memoryview, beside the same answer as bytes.

    python bench/oversized_answer_bench.py [--gib 1] [--rounds 3]

The array: four float32s in one chunk without compression, so a chunk holds exactly 16
bytes; its store answers the chunk with `--gib` GiB of ones, made (and resident) before
the measurement starts. Each side renders the array's histogram once and ends at the
refusal, which must name the store and the key; it reports the seconds to the refusal and
the peak resident memory above what the process held with the answer made. The bytes side
is the baseline: a bytes answer has never been copied. Each side runs in a fresh process
per round; the sides take turns, round after round (--rounds), and the best round counts.
"""
import argparse
import asyncio
import json
import time

from bench_support import best, in_fresh_process, interleaved, load_average, peak_bytes, ratio_words, reset_peak, rss_bytes

META = json.dumps({"zarr_format": 3, "node_type": "array", "shape": [4], "data_type": "float32",
                   "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": [4]}},
                   "chunk_key_encoding": {"name": "default"}, "fill_value": 0.0,
                   "codecs": [{"name": "bytes", "configuration": {"endian": "little"}}]}).encode()


def run_side(answer, gib, out):
    import numpy as np

    import kelvo_bound._internal as kelvo
    from kelvo_bound import zarr as kz

    ones = np.ones(gib << 30, dtype=np.uint8)
    chunk = {"bytes": ones.tobytes, "numpy": lambda: ones, "memoryview": lambda: memoryview(ones)}[answer]()
    if answer == "bytes":
        del ones

    class Store(kz.ByteStore):
        async def get(self, key):
            return chunk if key == "a/c/0" else None

        async def get_range(self, key, offset, length):
            return META[offset:offset + length] if key == "a/zarr.json" else None

        def status(self, key):
            return kz.READY

    kz.register_store("bench", Store())
    layer = {"layer_type": "ZarrHistogramLayer", "layer_params": {"layer_id": "h", "data_key": "a", "num_bins": 4}}
    doc = dict(plot_type="LayeredPlot", plot_params={"layers": [layer]}, format="Vector", compute_backend="Cpu",
               cache_enabled=False, stores={"bench": {"store_type": "MemoryStore", "store_params": {"message": ""}}})

    async def main():
        before = rss_bytes()
        reset_peak()
        start = time.perf_counter()
        try:
            await kelvo.render_py(**doc)
            raise RuntimeError("the oversized answer was not refused")
        except kelvo.TaskPanicError as e:
            seconds = time.perf_counter() - start
            if '"a/c/0"' not in str(e):
                raise RuntimeError(f"the refusal names no key: {e}") from None
        return {"seconds": seconds, "peak_above": max(0, peak_bytes() - before)}

    out.put(asyncio.run(main()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gib", type=int, default=1)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    print(load_average())
    sides = {name: (lambda n=name: in_fresh_process(run_side, n, args.gib)) for name in ("bytes", "numpy", "memoryview")}
    results = interleaved(args.rounds, sides)
    base = best(results["bytes"], "seconds")
    for name, rs in results.items():
        print(f"{name:>10}: refused in {best(rs, 'seconds'):.3f} s, peak +{best(rs, 'peak_above') / 2**20:.0f} MiB")
    for name in ("numpy", "memoryview"):
        print(f"{args.gib} GiB refused as {name}: "
              + ratio_words(best(results[name], "seconds"), base, "the same answer as bytes"))


if __name__ == "__main__":
    main()
