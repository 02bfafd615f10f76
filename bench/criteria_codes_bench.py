"""Categorical filtering with long lists of included codes, beside the same plot without
a criterion.

    python bench/criteria_codes_bench.py [--points 100000] [--codes 16,1000,100000] [--repeats 3]

Each case renders the same random points (1000 x 1000 raster, 1 px points) whose
category codes run from 0 to 199,999; the criterion includes the first N even codes.
The baseline is the same render with no criterion at all, so the ratio is the whole
cost of the criterion. Every case runs in a fresh process; the best of the repeats is
reported. Numbers are printed, never judged.
"""
import argparse
import asyncio
import time

from bench_support import in_fresh_process, ratio_words

SIZE = 1000


def document(points, codes):
    import numpy as np

    rng = np.random.default_rng(1)
    column = lambda a, dtype="Float32": {"dtype": dtype, "values": a.tolist()}
    layer = {
        "position_x": column(rng.random(points, dtype=np.float32)),
        "position_y": column(rng.random(points, dtype=np.float32)),
        "point_radius": {"size_mode": "UniformSize", "size_params": 1.0},
    }
    if codes is not None:
        categories = rng.integers(0, 200000, points, dtype=np.int32)
        layer["filtering_criteria"] = [{"criteria_mode": "Categorical", "criteria_params": {
            "codes": column(categories, "Int32"), "included_codes": list(range(0, 2 * codes, 2))}}]
    return dict(width=SIZE, height=SIZE, aspect_ratio_mode="Ignore", plot_type="LayeredPlot",
                plot_params={"layers": [{"layer_type": "PointLayer", "layer_params": layer}]})


def run(points, codes, repeats, out):
    import kelvo_bound._internal as kelvo

    doc = document(points, codes)

    async def render():
        start = time.perf_counter()
        result = await kelvo.render_py(**doc)
        assert len(result) == SIZE * SIZE * 4 + 1
        return time.perf_counter() - start

    out.put(min(asyncio.run(render()) for _ in range(repeats)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=100000)
    parser.add_argument("--codes", default="16,1000,100000")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    baseline = in_fresh_process(run, args.points, None, args.repeats)
    print(f"{args.points} points without a criterion: {baseline:.3f} s")
    for codes in (int(c) for c in args.codes.split(",")):
        seconds = in_fresh_process(run, args.points, codes, args.repeats)
        print(f"{args.points} points, {codes} included codes: {seconds:.3f} s; "
              + ratio_words(seconds, baseline, "the same plot without a criterion"))


if __name__ == "__main__":
    main()
