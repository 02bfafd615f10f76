"""Time and peak memory against the number of layers: a plot of N one-point PointLayers,
drawn as a raster and as SVG, beside matplotlib drawing N one-point scatter collections;
then a raster of N linear axes (lines and text layers) alone.

    python bench/layer_count_bench.py [--counts 1,100,500,2000] [--large-counts 20000,100000]
                                      [--axes-counts 1,100,500,2000,40000] [--size 400]

Each side of each count runs in a fresh process: the document (or the figure's data) is
made first, then the peak resident size is reset and one render is timed; the figure
shows what the render added to the resident size before it. The large counts are drawn
by kelvo alone (matplotlib takes minutes there), and compared with matplotlib's time per
layer at the largest of --counts. A side that dies says how. Numbers are printed, never
judged.
"""
import argparse
import time

from bench_support import in_fresh_process, load_average, peak_bytes, reset_peak, rss_bytes

MB = 1024 * 1024


def axes_document(count, size, fmt):
    layers = [{"layer_type": "AxisLinearLayer", "layer_params": {"layer_id": f"a{i}"}} for i in range(count)]
    return dict(width=size, height=size, margin_left=40, margin_bottom=30, format=fmt, plot_type="LayeredPlot",
                plot_params={"layers": layers})


def document(count, size, fmt):
    layers = []
    for i in range(count):
        x = {"dtype": "Float32", "values": [(i % 97) / 97]}
        y = {"dtype": "Float32", "values": [(i % 89) / 89]}
        layers.append({"layer_type": "PointLayer", "layer_params": dict(
            layer_id=f"l{i}", position_x=x, position_y=y,
            point_radius={"size_mode": "UniformSize", "size_params": 3.0})})
    return dict(width=size, height=size, aspect_ratio_mode="Ignore", format=fmt, plot_type="LayeredPlot",
                plot_params={"layers": layers})


def kelvo_side(count, size, fmt, out, make=document):
    import asyncio

    import kelvo_bound._internal as kelvo

    doc = make(count, size, fmt)

    async def run():
        await kelvo.render_py(**document(1, 8, "Raster"))  # the adapter is made once, before timing
        before = rss_bytes()
        reset_peak()
        start = time.perf_counter()
        result = await kelvo.render_py(**doc)
        took = time.perf_counter() - start
        assert result[-1] == 0
        return took, peak_bytes() - before

    out.put(asyncio.run(run()))


def kelvo_axes_side(count, size, out):
    kelvo_side(count, size, "Raster", out, axes_document)


def matplotlib_side(count, size, out):
    import io

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig = plt.figure(figsize=(size / 100, size / 100), dpi=100)
    ax = fig.add_axes((0, 0, 1, 1))
    ax.set_axis_off()
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    before = rss_bytes()
    reset_peak()
    start = time.perf_counter()
    for i in range(count):
        ax.scatter([(i % 97) / 97], [(i % 89) / 89], s=9)
    fig.savefig(io.BytesIO(), format="png")
    took = time.perf_counter() - start
    out.put((took, peak_bytes() - before))


def measured(target, *args):
    """(seconds, bytes) of one side, or the text saying how it died."""
    try:
        return in_fresh_process(target, *args)
    except RuntimeError as died:
        return str(died)


def side_text(name, result):
    if isinstance(result, str):
        return f"{name} failed: {result}"
    took, added = result
    return f"{name} {took:.3f} s +{added / MB:.0f} MB peak"


def words(kelvo_s, baseline_s, baseline):
    if kelvo_s <= baseline_s:
        return f"kelvo is {baseline_s / kelvo_s:.1f}× faster than {baseline}"
    return f"kelvo is {kelvo_s / baseline_s:.1f}× slower than {baseline}"


def counts(text):
    return [int(c) for c in text.split(",") if c]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--counts", default="1,100,500,2000")
    parser.add_argument("--large-counts", default="20000,100000")
    parser.add_argument("--axes-counts", default="1,100,500,2000,40000")
    parser.add_argument("--size", type=int, default=400)
    args = parser.parse_args()
    print(f"{load_average()} at the start")
    per_layer = None  # matplotlib's seconds per layer at the largest compared count
    for count in counts(args.counts):
        raster = measured(kelvo_side, count, args.size, "Raster")
        svg = measured(kelvo_side, count, args.size, "Vector")
        mpl_s, mpl_b = in_fresh_process(matplotlib_side, count, args.size)
        per_layer = mpl_s / max(count, 1)
        verdict = words(raster[0], mpl_s, "matplotlib as a raster") if not isinstance(raster, str) else "no raster"
        print(f"{count} one-point layers: {side_text('raster', raster)}, {side_text('SVG', svg)}, "
              f"matplotlib PNG {mpl_s:.3f} s +{mpl_b / MB:.0f} MB; {verdict}")
    for count in counts(args.large_counts):
        raster = measured(kelvo_side, count, args.size, "Raster")
        svg = measured(kelvo_side, count, args.size, "Vector")
        line = f"{count} one-point layers: {side_text('raster', raster)}, {side_text('SVG', svg)}"
        if per_layer and not isinstance(raster, str):
            line += (f"; matplotlib not run, at its time per layer above it would take {per_layer * count:.0f} s: "
                     f"{words(raster[0], per_layer * count, 'that estimate')}")
        print(line)
    for count in counts(args.axes_counts):
        print(f"{count} linear axes: {side_text('raster', measured(kelvo_axes_side, count, args.size))}")


if __name__ == "__main__":
    main()
