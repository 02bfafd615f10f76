"""A 1 M-vertex polyline given as path commands to "CurveLayer": the document read and the
layer build, beside numpy making the same vertex array from the same command dicts.

    python bench/curve_build_bench.py [--vertices 1000000] [--repeats 5]

The curve is a random walk, one move_to then line_to commands ({"type": ..., "x": ..,
"y": ..}, the dicts a user writes), stroked with subdivisions 1. kelvo's times are the
ones the library itself logs (the logger "kelvo_core.timings"): "document read" (the
commands packed from the Python objects) and "layer build" (the commands made from the packed
list and flattened into the curve's polyline). The request is an SVG render without a GPU;
the SVG itself is not timed. The baseline reads the same dicts into a float32 array of
x, y pairs (numpy.fromiter over operator.itemgetter("x", "y"), the quickest plain numpy
way found), the least any reader of this document must do. Sides take turns in one
fresh process; the best of the repeats counts.
"""
import argparse
import asyncio
import itertools
import operator
import time

from bench_support import in_fresh_process, load_average, phase_timings, ratio_words

BASELINE = "numpy.fromiter of the commands' x, y (float32)"


def random_walk_commands(n, seed=1):
    import numpy as np

    xy = np.cumsum(np.random.default_rng(seed).standard_normal((n, 2)), axis=0)
    xy = ((xy - xy.min(0)) / (xy.max(0) - xy.min(0))).astype(np.float32).tolist()
    return [{"type": "move_to" if i == 0 else "line_to", "x": x, "y": y} for i, (x, y) in enumerate(xy)]


def run(n, repeats, out):
    import numpy as np

    import kelvo_bound._internal as kelvo

    phases = phase_timings("document read", "layer build")

    commands = random_walk_commands(n)
    layer = {"layer_id": "walk", "commands": commands, "subdivisions": 1}
    doc = dict(render_backend="Cpu", compute_backend="Cpu", format="Vector", width=1000, height=1000,
               plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": "CurveLayer", "layer_params": layer}]})

    async def render():
        svg = await kelvo.render_py(**doc)
        assert svg[-1] == 0

    baseline = []
    for _ in range(repeats):
        asyncio.run(render())
        start = time.perf_counter()
        xy = itertools.chain.from_iterable(map(operator.itemgetter("x", "y"), commands))
        vertices = np.fromiter(xy, dtype=np.float32, count=2 * n).reshape(n, 2)
        baseline.append(time.perf_counter() - start)
        assert vertices.shape == (n, 2)
    read, build = phases["document read"], phases["layer build"]
    out.put(dict(read=min(read), build=min(build), both=min(r + b for r, b in zip(read, build)),
                 baseline=min(baseline)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vertices", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    print(f"CurveLayer, {args.vertices:,}-vertex polyline as path commands; best of {args.repeats} ({load_average()})")
    r = in_fresh_process(run, args.vertices, args.repeats)
    print(f"  document read {r['read'] * 1e3:.1f} ms, layer build {r['build'] * 1e3:.1f} ms, "
          f"together {r['both'] * 1e3:.1f} ms")
    print(f"  baseline ({BASELINE}) {r['baseline'] * 1e3:.1f} ms")
    print(f"  {ratio_words(r['both'], r['baseline'], BASELINE)}")
    print(f"  ({load_average()} at the end)")


if __name__ == "__main__":
    main()
