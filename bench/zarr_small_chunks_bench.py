"""Many small Zarr chunks: a Zarr histogram from a directory and from a dict, beside tensorstore and zarr-python.

    python bench/zarr_small_chunks_bench.py [--dir /tmp/kelvo-zarr-small-chunks] [--rounds 3] [--repeats 5]
                                            [--chunks 4096,65536]

The stores: float32 values (normal noise) in chunks of 256 elements, 1 KiB each, as
zarr-python writes them by default (bytes and zstd); once with 4,096 chunks and once with
65,536. They are written once by zarr-python and kept in --dir.

The sides, each ending at the 50 counts of a histogram over the values' range:
  - kelvo, directory: a vector render of a ZarrHistogramLayer computed on the CPU
    (render_backend and compute_backend "Cpu"), the store registered as a directory;
  - kelvo, dict: the same, the store registered as a dict of the directory's files, read
    into memory beforehand;
  - tensorstore: open with the zarr3 driver over the file kvstore, read(), then
    numpy.histogram over the range;
  - zarr-python: zarr.open_array(path, mode="r")[:], then numpy.histogram.
Beside the whole, kelvo's loads alone (a pick_py of the same document, which loads and bins
without drawing) are set against tensorstore's read alone; and, with --kinds, counted for
every kind of store: a directory, a dict, another mapping (read in the store module's
threads), zarr-python's MemoryStore and LocalStore, and a ByteStore subclass.

Each side runs in a fresh process and reports the best of --repeats runs, with the thread
hand-offs of its best run: the context switches of all the process's threads (voluntary
and not) per chunk. The sides take turns, round after round (--rounds), and the best
round counts. The load average is printed: the machine is shared.
"""
import argparse
import asyncio
import glob
import os
import time

from bench_support import best, in_fresh_process, interleaved, load_average, ratio_words

CHUNK = 256  # float32 elements: 1 KiB
BINS = 50


def write_store(directory, chunks):
    import numpy as np
    import zarr

    path = os.path.join(directory, f"values_{chunks}")
    if not os.path.exists(os.path.join(path, "zarr.json")):
        print(f"writing {path} ...", flush=True)
        a = zarr.create_array(path, shape=(chunks * CHUNK,), chunks=(CHUNK,), dtype="float32", overwrite=True)
        a[:] = np.random.default_rng(5).normal(0, 1, chunks * CHUNK).astype(np.float32)
    return path


def context_switches():
    """Context switches of every thread of this process so far."""
    total = 0
    for status in glob.glob("/proc/self/task/*/status"):
        try:
            with open(status) as f:
                total += sum(int(line.split()[1]) for line in f if "ctxt_switches" in line)
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total


def timed(run, repeats):
    """The best of `repeats` runs of run(): its seconds and its context switches."""
    best_s, switches = float("inf"), 0
    for _ in range(repeats):
        before, start = context_switches(), time.perf_counter()
        run()
        seconds = time.perf_counter() - start
        if seconds < best_s:
            best_s, switches = seconds, context_switches() - before
    return best_s, switches


def served(kind, root, path):
    """The store of `kind` that serves the array at `path` below `root`."""
    import types

    from kelvo_bound import zarr as kz

    if kind == "directory":
        return root
    values = {}
    for folder, _, files in os.walk(path):
        for file in files:
            full = os.path.join(folder, file)
            with open(full, "rb") as f:
                values[os.path.relpath(full, root)] = f.read()
    if kind == "dict":
        return values
    if kind == "read-only mapping":
        return types.MappingProxyType(values)
    import zarr

    if kind == "zarr-python MemoryStore":
        return zarr.storage.MemoryStore(store_dict={k: zarr.core.buffer.cpu.Buffer.from_bytes(v) for k, v in values.items()})
    if kind == "zarr-python LocalStore":
        return zarr.storage.LocalStore(root)

    class Own(kz.ByteStore):
        async def get(self, key):
            return values.get(key)

        def status(self, key):
            return kz.READY

    return Own()


# The store kinds whose hand-offs are counted beside the two measured against the others.
KINDS = ["directory", "dict", "read-only mapping", "zarr-python MemoryStore", "zarr-python LocalStore", "ByteStore subclass"]


def run_kelvo(path, kind, request, repeats, out):
    import kelvo_bound._internal as kelvo
    from kelvo_bound import zarr as kz

    root, name = os.path.split(path)
    kz.register_store("bench", served(kind, root, path))
    doc = dict(format="Vector", render_backend="Cpu", compute_backend="Cpu", cache_enabled=False,
               stores={"bench": {"store_type": "LocalStore", "store_params": {"path": "-"}}}, plot_type="LayeredPlot",
               plot_params={"layers": [{"layer_type": "ZarrHistogramLayer",
                                        "layer_params": dict(layer_id="h", data_key=name, num_bins=BINS)}]})
    loop = asyncio.new_event_loop()

    async def call():
        return await (kelvo.pick_py(1, 1, **doc) if request == "pick" else kelvo.render_py(**doc))

    def run():
        answer = loop.run_until_complete(call())
        if request == "render" and answer[-1] != 0:
            raise RuntimeError("the render came back incomplete")

    seconds, switches = timed(run, repeats)
    loop.close()
    out.put({"seconds": seconds, "switches": switches})


def run_tensorstore(path, histogram, repeats, out):
    import numpy as np
    import tensorstore as ts

    def run():
        values = ts.open({"driver": "zarr3", "kvstore": {"driver": "file", "path": path}}, read=True).result().read().result()
        if histogram:
            np.histogram(values, bins=BINS, range=(float(values.min()), float(values.max())))

    seconds, switches = timed(run, repeats)
    out.put({"seconds": seconds, "switches": switches})


def run_zarr_python(path, repeats, out):
    import numpy as np
    import zarr

    def run():
        values = zarr.open_array(path, mode="r")[:]
        np.histogram(values, bins=BINS, range=(float(values.min()), float(values.max())))

    seconds, switches = timed(run, repeats)
    out.put({"seconds": seconds, "switches": switches})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", default="/tmp/kelvo-zarr-small-chunks")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--chunks", default="4096,65536")
    p.add_argument("--kinds", action=argparse.BooleanOptionalAction, default=True,
                   help="also count kelvo's hand-offs for each kind of store")
    args = p.parse_args()

    os.makedirs(args.dir, exist_ok=True)
    print(f"float32 in chunks of {CHUNK} (1 KiB), bytes + zstd as zarr-python writes them; a {BINS}-bin histogram; "
          f"best of {args.repeats} runs in a fresh process per side, sides interleaved, best of {args.rounds} rounds; "
          "hand-offs are context switches of all threads per chunk")
    for chunks in [int(c) for c in args.chunks.split(",")]:
        path = write_store(args.dir, chunks)
        sides = {
            "kelvo, directory": lambda: in_fresh_process(run_kelvo, path, "directory", "render", args.repeats),
            "kelvo, dict": lambda: in_fresh_process(run_kelvo, path, "dict", "render", args.repeats),
            "tensorstore + numpy.histogram": lambda: in_fresh_process(run_tensorstore, path, True, args.repeats),
            "zarr-python + numpy.histogram": lambda: in_fresh_process(run_zarr_python, path, args.repeats),
            "kelvo loads, directory": lambda: in_fresh_process(run_kelvo, path, "directory", "pick", args.repeats),
            "kelvo loads, dict": lambda: in_fresh_process(run_kelvo, path, "dict", "pick", args.repeats),
            "tensorstore read": lambda: in_fresh_process(run_tensorstore, path, False, args.repeats),
        }
        print(f"\n{chunks:,} chunks of 1 KiB: {load_average()} at the start")
        rounds = interleaved(args.rounds, sides)
        seconds = {side: best(results, "seconds") for side, results in rounds.items()}
        for side, results in rounds.items():
            switches = min(results, key=lambda r: r["seconds"])["switches"]
            print(f"  {side:<32} {seconds[side] * 1000:8.0f} ms   {switches / chunks:6.2f} hand-offs a chunk")
        for ours, theirs in [("kelvo, directory", "tensorstore + numpy.histogram"),
                             ("kelvo, dict", "tensorstore + numpy.histogram"),
                             ("kelvo, directory", "zarr-python + numpy.histogram"),
                             ("kelvo loads, directory", "tensorstore read"),
                             ("kelvo loads, dict", "tensorstore read")]:
            print(f"  {ours}: {ratio_words(seconds[ours], seconds[theirs], theirs)}")
        print(f"  {load_average()} at the end")
        if args.kinds:
            print(f"\n{chunks:,} chunks, kelvo's loads by store kind: {load_average()} at the start")
            kinds = interleaved(args.rounds, {kind: (lambda kind=kind: in_fresh_process(run_kelvo, path, kind, "pick",
                                                                                        args.repeats)) for kind in KINDS})
            for kind, results in kinds.items():
                r = min(results, key=lambda r: r["seconds"])
                print(f"  {kind:<32} {r['seconds'] * 1000:8.0f} ms   {r['switches'] / chunks:6.2f} hand-offs a chunk")
            print(f"  {load_average()} at the end")


if __name__ == "__main__":
    main()
