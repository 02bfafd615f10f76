"""A scatter plot of 100,000 points coloured by a continuous value, as PNG and SVG.

    python examples/scatter.py [output_prefix]

writes <output_prefix>.png (default "scatter.png") and <output_prefix>.svg.
"""
import asyncio
import sys

import numpy as np
from PIL import Image

import kelvo_bound._internal as kelvo

WIDTH, HEIGHT = 800, 600
N = 100_000


def make_points(n, seed=7):
    """Three Gaussian clusters; x and y scaled into 0..1, where Data units place them."""
    rng = np.random.default_rng(seed)
    centres = np.array([[-2.0, 0.0], [1.5, 1.5], [1.0, -1.5]])
    which = rng.integers(0, len(centres), n)
    xy = centres[which] + rng.normal(scale=0.7, size=(n, 2))
    lo, hi = xy.min(axis=0), xy.max(axis=0)
    xy = (xy - lo) / (hi - lo)
    # The colour: distance from the first cluster's centre, kept in 0..1.
    value = np.linalg.norm(xy - xy[which == 0].mean(axis=0), axis=1)
    return xy[:, 0], xy[:, 1], value / value.max()


def document(x, y, value, fmt):
    # A memoryview of a float32 array is read in one copy, without a Python float each.
    column = lambda a: {"dtype": "Float32", "values": memoryview(np.ascontiguousarray(a, dtype=np.float32))}
    points = {
        "layer_id": "scatter",
        "position_x": column(x),
        "position_y": column(y),
        "point_radius": {"size_mode": "UniformSize", "size_params": 1.5},
        "fill_color": {"color_mode": "Quantitative",
                       "color_params": {"values": column(value), "colormap": "Viridis", "domain": [0.0, 1.0]}},
        "fill_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 0.6},
    }
    return dict(
        width=WIDTH, height=HEIGHT, format=fmt,
        margin_left=40, margin_right=20, margin_top=20, margin_bottom=40,
        aspect_ratio_mode="Ignore",
        plot_type="LayeredPlot",
        plot_params={"layers": [{"layer_type": "PointLayer", "layer_params": points}]},
    )


async def main(prefix):
    x, y, value = make_points(N)
    rgba = await kelvo.render_py(**document(x, y, value, "Raster"))
    pixels, status = rgba[:-1], rgba[-1]
    # Straight-alpha RGBA, top row first: composite on white for the PNG.
    image = Image.frombytes("RGBA", (WIDTH, HEIGHT), bytes(pixels))
    background = Image.new("RGBA", image.size, (255, 255, 255, 255))
    Image.alpha_composite(background, image).convert("RGB").save(f"{prefix}.png")

    svg = await kelvo.render_py(**document(x, y, value, "Vector"))
    with open(f"{prefix}.svg", "wb") as f:
        f.write(svg[:-1])
    print(f"wrote {prefix}.png and {prefix}.svg ({N:,} points, status byte {status})")


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "scatter"))
