"""BitmapLayer on a large image: kelvo's raster and SVG output beside numpy, matplotlib and
Pillow doing the same work, with the peak memory of each.

    python bench/image_bench.py [--side 4096] [--repeats 3]

The picture is smooth and synthetic: three uint16 channels of side x side pixels, each
with a contrast window and a colour, drawn at one screen pixel per image pixel into a
side x side output. Cases, each in a fresh process so that its peak memory is its own:

- kelvo raster: one whole `render_py` call (reading the document, upload, draw, read-back);
  and, from bench/image_bench (C++), the render alone with the layer's record filled in
  place, without any document.
- numpy: the same windowing and colour sum in float32, to 8-bit RGBA.
- matplotlib: numpy's compositing, then `imshow` and `savefig` to PNG (Agg).
- kelvo SVG: one whole `render_py` call with format "Vector" (compositing, PNG, base64).
- Pillow: numpy's compositing, then `Image.save` as PNG, and base64 of the file.

Numbers are printed, never judged.
"""
import argparse
import base64
import io
import os
import statistics
import subprocess
import time

from bench_support import in_fresh_process, peak_bytes, ratio_words, reset_peak, rss_bytes, time_agg_png

WINDOWS = [(2768, 62768), (0, 65535), (0, 40000)]
COLORS = [(1.0, 0.2, 0.1), (0.1, 1.0, 0.2), (0.2, 0.3, 1.0)]


def picture(side):
    """C x Y x X uint16, the formula of bench/image_bench.cpp."""
    import numpy as np

    v, u = np.mgrid[0:side, 0:side].astype(np.float64) / side
    tau = 2 * np.pi
    c0 = 32768 + 30000 * np.sin(tau * 3 * u) * np.cos(tau * 2 * v)
    c1 = 65535 * u * v
    c2 = 20000 + 20000 * np.sin(tau * 5 * (u + v) / 2)
    return np.rint(np.stack([c0, c1, c2])).astype(np.uint16)


def composite(image):
    """The bitmap layer's CPU compositing in numpy: windowed channels times their colours,
    summed, rounded to bytes, opaque."""
    import numpy as np

    rgb = np.zeros(image.shape[1:] + (3,), np.float32)
    for channel, (lo, hi), color in zip(image, WINDOWS, COLORS):
        t = np.clip((channel.astype(np.float32) - lo) / max(0.0005, hi - lo), 0, 1)
        rgb += t[..., None] * np.asarray(color, np.float32)
    out = np.empty(image.shape[1:] + (4,), np.uint8)
    out[..., :3] = np.floor(np.clip(rgb, 0, 1) * 255 + 0.5)
    out[..., 3] = 255
    return out


def kelvo_document(image, fmt):
    side = image.shape[1]
    layer = dict(data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", shape=list(image.shape),
                 data={"dtype": "Uint16", "values": image.ravel().tolist()},
                 channel_settings=[{"window": list(w), "color": list(c)} for w, c in zip(WINDOWS, COLORS)])
    return dict(width=side, height=side, format=fmt, plot_type="LayeredPlot",
                plot_params={"layers": [{"layer_type": "BitmapLayer", "layer_params": layer}]})


def kelvo_run(side, repeats, fmt, out):
    import asyncio

    import kelvo_bound._internal as kelvo

    image = picture(side)
    before = rss_bytes()
    doc = kelvo_document(image, fmt)
    del image
    doc_rss = rss_bytes()
    reset_peak()

    async def render():
        start = time.perf_counter()
        result = await kelvo.render_py(**doc)
        return time.perf_counter() - start, len(result) - 1

    runs = [asyncio.run(render()) for _ in range(repeats)]
    out.put(dict(times=[t for t, _ in runs], size=runs[0][1], doc_bytes=doc_rss - before,
                 render_peak=max(0, peak_bytes() - doc_rss)))


def numpy_run(side, repeats, out):
    image = picture(side)
    base = rss_bytes()
    reset_peak()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        composite(image)
        times.append(time.perf_counter() - start)
    out.put(dict(times=times, render_peak=peak_bytes() - base))


def matplotlib_run(side, repeats, out):
    image = picture(side)
    base = rss_bytes()
    reset_peak()
    draw = lambda ax: ax.imshow(composite(image), interpolation="nearest", extent=(0, 1, 0, 1))
    out.put(dict(times=time_agg_png(side, repeats, draw), render_peak=peak_bytes() - base))


def pillow_run(side, repeats, out):
    from PIL import Image

    image = picture(side)
    base = rss_bytes()
    reset_peak()
    times, save_times, size = [], [], 0
    for _ in range(repeats):
        start = time.perf_counter()
        rgba = composite(image)
        saved = time.perf_counter()
        buffer = io.BytesIO()
        Image.fromarray(rgba, "RGBA").save(buffer, format="PNG")
        text = base64.b64encode(buffer.getvalue())
        end = time.perf_counter()
        times.append(end - start)
        save_times.append(end - saved)
        size = len(text)
    out.put(dict(times=times, save_times=save_times, size=size, render_peak=peak_bytes() - base))


def cpp_parts(side, repeats):
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "py", "bench", "image_bench")
    if not os.path.exists(path):
        return None
    lines = subprocess.run([path, str(side), str(repeats)], capture_output=True, text=True, check=True).stdout
    return {name: float(value) for name, value in (line.split() for line in lines.splitlines())}


def compare(name, ours, theirs, baseline):
    print(f"  {name}: {ratio_words(ours, theirs, baseline)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--side", type=int, default=4096)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    side, repeats = args.side, args.repeats
    raw = 3 * side * side * 2
    mb = lambda b: f"{b / 2 ** 20:8.1f} MB"

    print(f"{side} x {side} x 3 uint16 image ({mb(raw).strip()} raw) into a {side} x {side} output; "
          f"median of {repeats}, each case in a fresh process")
    k_raster = in_fresh_process(kelvo_run, side, repeats, "Raster")
    k_svg = in_fresh_process(kelvo_run, side, repeats, "Vector")
    np_run = in_fresh_process(numpy_run, side, repeats)
    mpl = in_fresh_process(matplotlib_run, side, repeats)
    pil = in_fresh_process(pillow_run, side, repeats)
    parts = cpp_parts(side, repeats)

    med = lambda r, key="times": statistics.median(r[key])
    rows = [
        ("kelvo raster, whole render_py", med(k_raster), k_raster["render_peak"]),
        ("numpy compositing", med(np_run), np_run["render_peak"]),
        ("matplotlib compositing + imshow + savefig PNG", med(mpl), mpl["render_peak"]),
        ("kelvo SVG, whole render_py", med(k_svg), k_svg["render_peak"]),
        ("Pillow compositing + PNG save + base64", med(pil), pil["render_peak"]),
        ("Pillow PNG save + base64 alone", med(pil, "save_times"), None),
    ]
    if parts:
        rows.insert(1, ("kelvo raster without the document (C++)", parts["raster_render"] / 1000,
                        parts["raster_peak_mb"] * 2 ** 20))
        rows.insert(5, ("kelvo SVG draw without the document (C++)", parts["svg_draw"] / 1000,
                        parts["svg_peak_mb"] * 2 ** 20))
    print(f"  {'case':52} {'seconds':>9} {'peak above input':>18}")
    for name, seconds, peak in rows:
        print(f"  {name:52} {seconds:9.3f} {mb(peak) if peak is not None else '':>18}")
    print(f"  kelvo document: {mb(k_raster['doc_bytes']).strip()} of Python lists; "
          f"render peak above it {k_raster['render_peak'] / raw:.2f}x (raster) and "
          f"{k_svg['render_peak'] / raw:.2f}x (SVG) the raw array")
    print(f"  SVG {mb(k_svg['size']).strip()}, Pillow's base64 PNG {mb(pil['size']).strip()}")
    compare("raster, whole call", med(k_raster), med(np_run), "numpy compositing")
    compare("raster, whole call", med(k_raster), med(mpl), "matplotlib imshow to PNG")
    if parts:
        compare("raster without the document", parts["raster_render"] / 1000, med(np_run), "numpy compositing")
        compare("raster without the document", parts["raster_render"] / 1000, med(mpl), "matplotlib imshow to PNG")
    compare("SVG, whole call", med(k_svg), med(pil), "numpy compositing + Pillow PNG save")
    if parts:
        compare("SVG draw without the document", parts["svg_draw"] / 1000, med(pil), "numpy compositing + Pillow PNG save")


if __name__ == "__main__":
    main()
