"""Categorical filtering with long lists of included codes, beside the same plot without
a criterion.

    python bench/criteria_codes_bench.py [--points 100000] [--codes 16,1000,100000] [--repeats 3]

Each case renders the same random points (1000 x 1000 raster, 1 px points) whose
category codes run from 0 to 199,999; the criterion includes the first N even codes.
The baseline is the same render with no criterion at all, so the ratio is the whole
cost of the criterion. Both end as PNG bytes (Pillow) and are fed memoryviews of the
arrays. Each side's first call runs in a fresh process of its own; then the two take
turns in one more fresh process and the best of the repeats counts. Numbers are printed,
never judged.
"""
import argparse

from bench_support import compare_sides, kelvo_png_side, load_average, print_comparison

SIZE = 1000


def document(points, codes):
    import numpy as np

    rng = np.random.default_rng(1)
    column = lambda a, dtype="Float32": {"dtype": dtype, "values": memoryview(a)}  # noqa: E731
    layer = {
        "position_x": column(rng.random(points, dtype=np.float32)),
        "position_y": column(rng.random(points, dtype=np.float32)),
        "point_radius": {"size_mode": "UniformSize", "size_params": 1.0},
    }
    if codes:
        categories = rng.integers(0, 200000, points, dtype=np.int32)
        layer["filtering_criteria"] = [{"criteria_mode": "Categorical", "criteria_params": {
            "codes": column(categories, "Int32"), "included_codes": list(range(0, 2 * codes, 2))}}]
    return dict(width=SIZE, height=SIZE, aspect_ratio_mode="Ignore", plot_type="LayeredPlot",
                plot_params={"layers": [{"layer_type": "PointLayer", "layer_params": layer}]})


def with_codes(points, codes):
    doc = document(points, codes)
    return kelvo_png_side(SIZE, SIZE, lambda: doc)


def without_criterion(points, codes):
    return with_codes(points, 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--points", type=int, default=100000)
    parser.add_argument("--codes", default="16,1000,100000")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    print(f"{SIZE} x {SIZE} PNG, {args.points:,} points; {load_average()}")
    baseline = "the same plot without a criterion"
    for codes in (int(c) for c in args.codes.split(",")):
        sides = {"kelvo": with_codes, baseline: without_criterion}
        print_comparison(f"{codes:,} included codes", compare_sides(sides, (args.points, codes), args.repeats))


if __name__ == "__main__":
    main()
