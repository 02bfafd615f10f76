"""A 1 M-vertex polyline given as path commands to "CurveLayer": the document read and the
layer build, for the commands written as objects and as arrays, beside numpy making the
same vertex array from the same commands.

    python bench/curve_build_bench.py [--vertices 1000000] [--repeats 5]

The curve is a random walk, one move_to then line_to commands, written both ways a user
writes them: objects {"type": ..., "x": .., "y": ..} and arrays ["line_to", x, y] (the form
of the docs and the examples). Each is stroked with subdivisions 1. kelvo's times are the
ones the library itself logs (the logger "kelvo_core.timings"): "document read" (the
commands packed from the Python objects) and "layer build" (the commands made from the packed
list and flattened into the curve's polyline). The request is an SVG render without a GPU;
the SVG itself is not timed. The baseline reads the same commands into a float32 array of
x, y pairs (numpy.fromiter over operator.itemgetter of the two coordinates, the quickest
plain numpy way found), the least any reader of this document must do. The two forms and
their baselines take turns in one fresh process; the best of the repeats counts.
"""
import argparse
import asyncio
import itertools
import operator
import time

from bench_support import in_fresh_process, load_average, phase_timings, ratio_words

BASELINE = "numpy.fromiter of the commands' x, y (float32)"
FORMS = {
    "objects": ('{"type": ..., "x": .., "y": ..}', operator.itemgetter("x", "y")),
    "arrays": ('["line_to", x, y]', operator.itemgetter(1, 2)),
}


def random_walk_commands(n, form, seed=1):
    import numpy as np

    xy = np.cumsum(np.random.default_rng(seed).standard_normal((n, 2)), axis=0)
    xy = ((xy - xy.min(0)) / (xy.max(0) - xy.min(0))).astype(np.float32).tolist()
    kinds = ["move_to" if i == 0 else "line_to" for i in range(n)]
    if form == "arrays":
        return [[kind, x, y] for kind, (x, y) in zip(kinds, xy)]
    return [{"type": kind, "x": x, "y": y} for kind, (x, y) in zip(kinds, xy)]


def run(n, repeats, out):
    import numpy as np

    import kelvo_bound._internal as kelvo

    phases = phase_timings("document read", "layer build")

    def doc(commands):
        layer = {"layer_id": "walk", "commands": commands, "subdivisions": 1}
        return dict(render_backend="Cpu", compute_backend="Cpu", format="Vector", width=1000, height=1000,
                    plot_type="LayeredPlot",
                    plot_params={"layers": [{"layer_type": "CurveLayer", "layer_params": layer}]})

    async def render(document):
        svg = await kelvo.render_py(**document)
        assert svg[-1] == 0

    inputs = {form: random_walk_commands(n, form) for form in FORMS}
    times = {form: dict(read=[], build=[], baseline=[]) for form in FORMS}
    for _ in range(repeats):
        for form, (_, coordinates) in FORMS.items():
            commands = inputs[form]
            asyncio.run(render(doc(commands)))
            times[form]["read"].append(phases["document read"][-1])
            times[form]["build"].append(phases["layer build"][-1])
            start = time.perf_counter()
            xy = itertools.chain.from_iterable(map(coordinates, commands))
            vertices = np.fromiter(xy, dtype=np.float32, count=2 * n).reshape(n, 2)
            times[form]["baseline"].append(time.perf_counter() - start)
            assert vertices.shape == (n, 2)
    out.put({form: dict(read=min(t["read"]), build=min(t["build"]),
                        both=min(r + b for r, b in zip(t["read"], t["build"])), baseline=min(t["baseline"]))
             for form, t in times.items()})


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vertices", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    print(f"CurveLayer, {args.vertices:,}-vertex polyline as path commands; best of {args.repeats} ({load_average()})")
    r = in_fresh_process(run, args.vertices, args.repeats)
    for form, (written, _) in FORMS.items():
        t = r[form]
        print(f"  {form} {written}: document read {t['read'] * 1e3:.1f} ms, layer build {t['build'] * 1e3:.1f} ms, "
              f"together {t['both'] * 1e3:.1f} ms")
        print(f"    baseline ({BASELINE}) {t['baseline'] * 1e3:.1f} ms: {ratio_words(t['both'], t['baseline'], BASELINE)}")
    arrays, objects = r["arrays"]["both"], r["objects"]["both"]
    relation = "slower" if arrays > objects else "faster"
    print(f"  the array form is {max(arrays, objects) / min(arrays, objects):.2f}× {relation} than the object form")
    print(f"  ({load_average()} at the end)")


if __name__ == "__main__":
    main()
