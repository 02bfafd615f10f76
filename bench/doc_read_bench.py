"""Reading a request document: long number columns and many small records, beside the
nearest thing Python does with the same data.

    python bench/doc_read_bench.py [--repeats 5]

Cases, each in a fresh process:
  - 10 M floats as a list (the values of a float32 array's tolist()), beside
    numpy.array(list, dtype=float32), which also turns a list into one typed array;
  - the same 10 M floats as a memoryview of the array, beside bytes(memoryview), one copy;
  - 1 M small records of the shape of path commands ({"type": "line_to", "x": .., "y": ..}),
    and the same as arrays (["line_to", x, y]), each beside json.dumps of the same list.
kelvo's time is the document read that the library itself times (the logger
"kelvo_core.timings"), with the data standing in a layer's parameters (the numbers as a
"PointLayer"'s data, the records as a "CurveLayer"'s commands, where the reader packs
them); the request then runs without a GPU and is awaited. The best of the repeats is printed, per element too.
"""
import argparse
import asyncio
import json
import os
import time

from bench_support import in_fresh_process, load_average, phase_timings, ratio_words

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

CASES = {
    "10 M floats, list": ("list", 10_000_000),
    "10 M floats, memoryview": ("memoryview", 10_000_000),
    "1 M path-command records": ("records", 1_000_000),
    "1 M path-command arrays": ("arrays", 1_000_000),
}


def make(kind, n):
    import numpy as np

    values = np.random.default_rng(1).random(n, dtype=np.float32)
    if kind == "list":
        return values.tolist()
    if kind == "memoryview":
        return memoryview(values)
    xs = values.tolist()
    if kind == "arrays":
        return [["line_to", x, 1.0 - x] for x in xs]
    return [{"type": "line_to", "x": x, "y": 1.0 - x} for x in xs]


def baseline(kind, data):
    import numpy as np

    start = time.perf_counter()
    if kind == "list":
        np.array(data, dtype=np.float32)
    elif kind == "memoryview":
        bytes(data)
    else:
        json.dumps(data)
    return time.perf_counter() - start


BASELINE_NAMES = {"list": "numpy.array(list)", "memoryview": "bytes(memoryview)", "records": "json.dumps",
                  "arrays": "json.dumps"}


def run(kind, n, repeats, out):
    import kelvo_bound._internal as kelvo

    reads = phase_timings("document read")["document read"]

    data = make(kind, n)
    layer = ({"layer_type": "CurveLayer", "layer_params": {"commands": data, "subdivisions": 1}} if kind in ("records", "arrays")
             else {"layer_type": "PointLayer", "layer_params": {"data": data}})
    doc = dict(render_backend="Cpu", compute_backend="Cpu", plot_type="LayeredPlot", plot_params={"layers": [layer]})

    async def read():
        await kelvo.extent_py(**doc)

    baseline_times = []
    for _ in range(repeats):
        asyncio.run(read())
        baseline_times.append(baseline(kind, data))
    out.put(dict(kelvo=min(reads), baseline=min(baseline_times)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    print(f"best of {args.repeats}; {load_average()} at the start")
    print(f"{'case':>26} {'kelvo ms':>9} {'ns/element':>11} {'baseline ms':>12}  ratio")
    for label, (kind, n) in CASES.items():
        r = in_fresh_process(run, kind, n, args.repeats)
        k, b = r["kelvo"], r["baseline"]
        words = ratio_words(k, b, BASELINE_NAMES[kind])
        print(f"{label:>26} {k * 1e3:>9.1f} {k / n * 1e9:>11.1f} {b * 1e3:>12.1f}  {words}", flush=True)


if __name__ == "__main__":
    main()
