"""Whole-array Zarr reads: kelvo's reader beside tensorstore and zarr-python on the same stores.

    python bench/zarr_read_bench.py [--dir /tmp/kelvo-zarr-bench] [--rounds 3] [--repeats 3] [--build build/py]

The stores: 100 M float32 elements (a smooth signal with noise) in chunks of 1 M, blosc
zstd level 5 with byte shuffle; once plain (100 chunks) and once in shards of 10 M
(10 shards of 10 inner chunks). They are written once by zarr-python and kept in --dir.

Every side ends at the same product, the whole array as float32 in memory (its CRC-32,
checked against zarr-python's, is taken outside the timing):
  - kelvo, directory storage: the C++ reader over its DirectoryStorage (bench binary
    zarr_read_bench), twice: with glibc's own allocator thresholds, as the other sides
    run, and as a request's read, with the allocator as kelvo's requests leave it (large
    blocks mapped on their own, freed memory handed back at the end);
  - kelvo, Python store path: a request whose test-only layer opens and reads the array
    through kelvo_bound.zarr (a registered directory), as Zarr-backed layers do; timed
    by the layer around its open and read (the layer's checksum is left out);
  - tensorstore: open with the zarr3 driver over the file kvstore, read();
  - zarr-python: zarr.open_array(path, mode="r")[:].
The C++ read is set against tensorstore and zarr-python as it runs on its own, and the
Python store path against both C++ reads (its own read runs in a request, under the
request's allocator policy; a directory store's plain files are read natively there).
Each side runs in a fresh process per round and reports the best of --repeats reads and
its peak resident memory; the sides take turns, round after round (--rounds), and the
best round counts. The load average is printed: the machine is shared.
"""
import argparse
import asyncio
import json
import os
import resource
import subprocess
import sys
import time
import zlib

from bench_support import best, in_fresh_process, interleaved, load_average, ratio_words, read_layer_info

N = 100_000_000
CHUNK = 1_000_000
SHARD = 10_000_000
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def write_stores(directory):
    import numpy as np
    import zarr
    from zarr.codecs import BloscCodec

    blosc = [BloscCodec(cname="zstd", clevel=5, shuffle="shuffle")]
    for name, shards in [("plain", None), ("sharded", (SHARD,))]:
        path = os.path.join(directory, name)
        if os.path.exists(os.path.join(path, "zarr.json")):
            continue
        print(f"writing {path} ...", flush=True)
        a = zarr.create_array(path, shape=(N,), chunks=(CHUNK,), shards=shards, dtype="float32", compressors=blosc,
                              overwrite=True)
        rng = np.random.default_rng(7)
        block = SHARD
        for start in range(0, N, block):
            t = np.arange(start, start + block, dtype=np.float64)
            a[start : start + block] = (np.sin(t * 1e-5) * 100 + rng.normal(0, 0.05, block)).astype(np.float32)


def peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def run_zarr_python(path, repeats, build, out):
    import zarr

    best, crc, count = float("inf"), None, 0
    for _ in range(repeats):
        start = time.perf_counter()
        values = zarr.open_array(path, mode="r")[:]
        best = min(best, time.perf_counter() - start)
        crc, count = zlib.crc32(values), values.size
        del values
    out.put({"seconds": best, "count": count, "crc32": crc, "peak_rss": peak_rss()})


def run_tensorstore(path, repeats, build, out):
    import tensorstore as ts

    best_s, crc, count = float("inf"), None, 0
    for _ in range(repeats):
        start = time.perf_counter()
        array = ts.open({"driver": "zarr3", "kvstore": {"driver": "file", "path": path}}, read=True).result()
        values = array.read().result()
        best_s = min(best_s, time.perf_counter() - start)
        crc, count = zlib.crc32(values), values.size
        del values
    out.put({"seconds": best_s, "count": count, "crc32": crc, "peak_rss": peak_rss()})


def run_python_path(path, repeats, build, out):
    sys.path.insert(0, os.path.join(ROOT, build, "testing"))
    import kelvo_testing._internal as kt
    from kelvo_bound import zarr as kz

    directory, name = os.path.split(path)
    kz.register_store("bench", directory)
    layer = {"store_name": "bench", "path": name, "read": "whole", "element": "float32", "summary": True}
    doc = dict(plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": "TestZarrReadLayer", "layer_params": layer}]},
               render_backend="Cpu", compute_backend="Cpu", cache_enabled=False)

    async def main():
        best, request_best, info = float("inf"), float("inf"), None
        for _ in range(repeats):
            info, seconds = await read_layer_info(kt, doc)
            request_best = min(request_best, seconds)
            # The layer's own open-and-read time: its checksum of the result is not timed.
            best = min(best, float(info["seconds"]))
        return {"seconds": best, "request_seconds": request_best, "count": int(info["count"]),
                "crc32": int(info["crc32"]), "peak_rss": peak_rss()}

    out.put(asyncio.run(main()))


SIDES = {
    "zarr-python": ("zarr-python open_array(...)[:]", run_zarr_python),
    "tensorstore": ("tensorstore zarr3 read()", run_tensorstore),
    "directory": ("kelvo, directory storage", None),
    "directory-request": ("kelvo, directory storage as request", None),
    "python-path": ("kelvo, Python store path", run_python_path),
}


def run_case(case, path, repeats, build):
    """One side in a fresh process: the C++ binary, or a new interpreter."""
    if case.startswith("directory"):
        binary = os.path.join(ROOT, build, "bench", "zarr_read_bench")
        mode = ["as-request"] if case == "directory-request" else []
        out = subprocess.run([binary, os.path.dirname(path), os.path.basename(path), str(repeats), *mode], check=True,
                             capture_output=True, text=True).stdout
        return json.loads(out.strip().splitlines()[-1])
    return in_fresh_process(SIDES[case][1], path, repeats, build)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", default="/tmp/kelvo-zarr-bench")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--build", default="build/py")
    args = p.parse_args()

    os.makedirs(args.dir, exist_ok=True)
    write_stores(args.dir)
    print(f"{N:,} float32 in chunks of {CHUNK:,}, blosc zstd 5 + shuffle; best of {args.repeats} reads in a fresh "
          f"process per side, sides interleaved, best of {args.rounds} rounds")
    for store in ["plain", "sharded"]:
        path = os.path.join(args.dir, store)
        print(f"\n{store}{' (shards of 10,000,000)' if store == 'sharded' else ''}: {load_average()} at the start")
        rounds = interleaved(args.rounds, {case: (lambda case=case: run_case(case, path, args.repeats, args.build))
                                           for case in SIDES})
        results = {case: min(rs, key=lambda r: r["seconds"]) for case, rs in rounds.items()}
        reference = results["zarr-python"]
        for case, (label, _) in SIDES.items():
            r = results[case]
            same = "same elements" if (r["count"], r["crc32"]) == (reference["count"], reference["crc32"]) else "ELEMENTS DIFFER"
            print(f"  {label:<36} {best(rounds[case], 'seconds') * 1000:8.0f} ms   peak {r['peak_rss'] / 2**20:6.0f} MiB   {same}")
        seconds = {case: r["seconds"] for case, r in results.items()}
        print(f"  directory storage:  {ratio_words(seconds['directory'], seconds['tensorstore'], 'tensorstore')}; "
              f"{ratio_words(seconds['directory'], seconds['zarr-python'], 'zarr-python')}")
        print(f"  Python store path:  {ratio_words(seconds['python-path'], seconds['directory'], 'its C++ directory read')}; "
              f"{ratio_words(seconds['python-path'], seconds['directory-request'], 'its C++ directory read as request')}; "
              f"{ratio_words(seconds['python-path'], seconds['tensorstore'], 'tensorstore')}")
        print(f"  {load_average()} at the end")


if __name__ == "__main__":
    main()
