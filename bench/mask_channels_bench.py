"""BitmaskLayer with many channels: kelvo's raster beside numpy painting the same picture.

    python bench/mask_channels_bench.py [--side 64] [--channels 16,256,1024,4096] [--repeats 3]

The mask is side x side pixels with N channels; channel c labels a scattered tenth of the
pixels, each its own object, and fills them with its own uniform colour. Channels are
mixed in channel order, so the last channel that labels a pixel gives its colour. The
baseline is numpy doing that mixing and Pillow writing the PNG; kelvo's side is one whole
`render_py` call (reading the document, shader build and compile, draw, read-back) ending
at the same PNG. Mesa's shader cache is switched off, so that every fresh process compiles
the shader as a first render does. Each side's first call runs in a fresh process; then
the two take turns in one more, and the best of the repeats counts. Numbers are printed,
never judged.
"""
import argparse
import os

from bench_support import compare_sides, kelvo_png_side, load_average, png_bytes, print_comparison


def mask(side, channels):
    import numpy as np

    rng = np.random.default_rng(7)
    labels = (rng.random((channels, side, side)) < 0.1).astype(np.int32)
    colours = [[(37 * c) % 256, (91 * c + 7) % 256, (53 * c + 11) % 256] for c in range(channels)]
    return labels, colours


def kelvo_side(side, channels):
    labels, colours = mask(side, channels)
    layer = dict(data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", shape=list(labels.shape),
                 data={"dtype": "Int32", "values": memoryview(labels.ravel())},
                 channel_settings=[{"fill_color": {"color_mode": "UniformRgb", "color_params": c}} for c in colours])
    doc = dict(width=side, height=side, plot_type="LayeredPlot",
               plot_params={"layers": [{"layer_type": "BitmaskLayer", "layer_params": layer}]})
    return kelvo_png_side(side, side, lambda: doc)


def numpy_side(side, channels):
    import numpy as np

    labels, colours = mask(side, channels)
    colours = np.asarray(colours, np.uint8)

    def run():
        rgba = np.zeros((side, side, 4), np.uint8)
        for c in range(channels):
            on = labels[c] != 0
            rgba[on, :3] = colours[c]
            rgba[on, 3] = 255
        return png_bytes(rgba.tobytes(), side, side)

    return run


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--side", type=int, default=64)
    parser.add_argument("--channels", default="16,256,1024,4096")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    os.environ["MESA_SHADER_CACHE_DISABLE"] = "true"  # inherited by every fresh process
    print(f"{args.side} x {args.side} mask, uniform colours; {load_average()}")
    baseline = "numpy + Pillow"
    for channels in (int(c) for c in args.channels.split(",")):
        sides = {"kelvo": kelvo_side, baseline: numpy_side}
        print_comparison(f"{channels:,} channels", compare_sides(sides, (args.side, channels), args.repeats))


if __name__ == "__main__":
    main()
