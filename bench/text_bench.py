"""TextLayer throughput: 10,000 labels on a 1000 x 1000 raster, beside matplotlib Agg.

    python bench/text_bench.py [--labels 10000] [--sizes 12,24] [--repeats 5]

For each text size, in a fresh process: the first kelvo `render_py` (parsing the face,
laying out and rasterising every glyph, packing the atlas, drawing, reading back), then
repeats of the same document, whose glyph data the per-thread memo serves when the
request lands on the worker thread that built it (the best repeat is reported); and, in
another fresh process, matplotlib drawing the same labels with `ax.text` and saving the
figure to PNG with the Agg backend (first call and best repeat). Labels are eight
characters at random positions; sizes are in pixels (points x 100 / 72 for matplotlib).
"""
import argparse
import asyncio
import time

from bench_support import in_fresh_process, ratio_words, time_agg_png

SIDE = 1000


def make_labels(n, seed=3):
    import numpy as np

    rng = np.random.default_rng(seed)
    x = rng.random(n, dtype=np.float32) * 0.9
    y = rng.random(n, dtype=np.float32) * 0.95
    texts = [f"L{i:07d}" for i in range(n)]
    return x, y, texts


def kelvo_run(n, size, repeats, out):
    import kelvo_bound._internal as kelvo

    x, y, texts = make_labels(n)
    layer = {
        "layer_id": "labels",
        "position_x": {"dtype": "Float32", "values": x.tolist()},
        "position_y": {"dtype": "Float32", "values": y.tolist()},
        "text_vec": texts,
        "text_size": size,
        "data_unit_mode_x": "Normalized",
        "data_unit_mode_y": "Normalized",
    }
    doc = dict(width=SIDE, height=SIDE, aspect_ratio_mode="Ignore", plot_type="LayeredPlot",
               plot_params={"layers": [{"layer_type": "TextLayer", "layer_params": layer}]})

    async def render():
        start = time.perf_counter()
        result = await kelvo.render_py(**doc)
        elapsed = time.perf_counter() - start
        assert len(result) == SIDE * SIDE * 4 + 1 and result[-1] == 0
        return elapsed

    async def all_renders():
        return [await render() for _ in range(repeats + 1)]

    times = asyncio.run(all_renders())
    out.put(dict(first=times[0], repeat=min(times[1:])))


def matplotlib_run(n, size, repeats, out):
    x, y, texts = make_labels(n)

    def draw(ax):
        for xi, yi, t in zip(x.tolist(), y.tolist(), texts):
            ax.text(xi, yi, t, fontsize=size * 72 / 100, family="sans-serif")

    times = time_agg_png(SIDE, repeats + 1, draw)
    out.put(dict(first=times[0], repeat=min(times[1:])))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--labels", type=int, default=10000)
    parser.add_argument("--sizes", default="12,24")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    print(f"{args.labels:,} eight-character labels on {SIDE} x {SIDE}; each side in a fresh process; "
          f"repeat = best of {args.repeats}")
    for size in [float(s) for s in args.sizes.split(",")]:
        k = in_fresh_process(kelvo_run, args.labels, size, args.repeats)
        m = in_fresh_process(matplotlib_run, args.labels, size, args.repeats)
        print(f"size {size:g} px: kelvo first {k['first']:.3f} s, repeat {k['repeat']:.3f} s; "
              f"matplotlib Agg first {m['first']:.3f} s, repeat {m['repeat']:.3f} s")
        print(f"  first render: {ratio_words(k['first'], m['first'], 'matplotlib Agg')}")
        print(f"  repeat:       {ratio_words(k['repeat'], m['repeat'], 'matplotlib Agg')}")


if __name__ == "__main__":
    main()
