"""A scatter plot of 100,000 points coloured by a continuous value, with axes in the data's
units and a colour legend, as PNG and SVG.

    python examples/scatter.py [output_prefix]

writes <output_prefix>.png (default "scatter.png") and <output_prefix>.svg.
"""
import asyncio
import sys

import numpy as np
from PIL import Image

import kelvo_bound._internal as kelvo

WIDTH, HEIGHT = 900, 600
N = 100_000
# The plot area, and room around it for the axes, their titles and the colour legend.
MARGINS = dict(margin_left=80, margin_right=150, margin_top=20, margin_bottom=60)


def make_points(n, seed=7):
    """Three Gaussian clusters in arbitrary units, and each point's distance from the
    first cluster's centre."""
    rng = np.random.default_rng(seed)
    centres = np.array([[-2.0, 0.0], [1.5, 1.5], [1.0, -1.5]])
    which = rng.integers(0, len(centres), n)
    xy = centres[which] + rng.normal(scale=0.7, size=(n, 2))
    distance = np.linalg.norm(xy - xy[which == 0].mean(axis=0), axis=1)
    return xy[:, 0], xy[:, 1], distance


def nice_range(values):
    """The data's range widened to whole units, the axis' domain."""
    return [float(np.floor(values.min())), float(np.ceil(values.max()))]


def text(layer_id, label, x, y, align="Middle", baseline="Alphabetic", rotation=None):
    """One text at canvas pixel (x, y), counted from the bottom-left corner."""
    params = {"layer_id": layer_id, "text_vec": [label], "text_size": 14,
              "position_x": {"dtype": "Float32", "values": [x]}, "position_y": {"dtype": "Float32", "values": [y]},
              "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels",
              "bounds": {"margin_left": 0, "margin_right": 0, "margin_top": 0, "margin_bottom": 0},
              "text_align_mode": align, "text_baseline_mode": baseline}
    if rotation is not None:
        params["text_rotation"] = rotation
    return {"layer_type": "TextLayer", "layer_params": params}


def document(x, y, distance, fmt):
    # Data units run from 0 to 1 across the plot area (aspect_ratio_mode "Ignore": x and y
    # each fill it), so the positions are scaled into 0..1 and the axes carry the data's
    # own range as their `domain`.
    x_range, y_range = nice_range(x), nice_range(y)
    scaled = lambda a, r: (a - r[0]) / (r[1] - r[0])
    # A memoryview of a float32 array (its `.data`) is read in one copy, without a
    # Python float each.
    column = lambda a: {"dtype": "Float32", "values": np.ascontiguousarray(a, dtype=np.float32).data}
    d_max = float(np.ceil(distance.max()))
    points = {
        "layer_id": "scatter",
        "position_x": column(scaled(x, x_range)),
        "position_y": column(scaled(y, y_range)),
        "point_radius": {"size_mode": "UniformSize", "size_params": 1.5},
        "fill_color": {"color_mode": "Quantitative",
                       "color_params": {"values": column(distance), "colormap": "Viridis", "domain": [0.0, d_max]}},
        "fill_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 0.6},
    }
    left, bottom = MARGINS["margin_left"], MARGINS["margin_bottom"]
    right = WIDTH - MARGINS["margin_right"]
    top = HEIGHT - MARGINS["margin_top"]
    # The colour legend: a vertical ramp in the right margin, as tall as the plot area,
    # its ends labelled with the colour domain's ends.
    legend = {"layer_id": "legend", "title": "distance", "colormap": "Viridis", "orientation": "Vertical",
              "scale": {"domain": [0.0, d_max], "range": [0, 1], "clamp": False},
              "bounds": {"margin_left": right + 30, "margin_right": 20, "margin_top": MARGINS["margin_top"],
                         "margin_bottom": bottom}}
    layers = [
        {"layer_type": "PointLayer", "layer_params": points},
        {"layer_type": "AxisLinearLayer", "layer_params": {"layer_id": "x", "position": "Bottom", "domain": x_range}},
        {"layer_type": "AxisLinearLayer", "layer_params": {"layer_id": "y", "position": "Left", "domain": y_range}},
        text("x_title", "x (a.u.)", (left + right) / 2, 14),
        # Turned a quarter anticlockwise, to read upwards along the axis.
        text("y_title", "y (a.u.)", 24, (bottom + top) / 2, rotation=-90),
        {"layer_type": "LegendColormapQuantitativeLayer", "layer_params": legend},
    ]
    return dict(width=WIDTH, height=HEIGHT, format=fmt, **MARGINS, aspect_ratio_mode="Ignore",
                plot_type="LayeredPlot", plot_params={"layers": layers})


async def main(prefix):
    x, y, distance = make_points(N)
    rgba = await kelvo.render_py(**document(x, y, distance, "Raster"))
    pixels, status = rgba[:-1], rgba[-1]
    # Straight-alpha RGBA, top row first: composite on white for the PNG.
    image = Image.frombytes("RGBA", (WIDTH, HEIGHT), bytes(pixels))
    background = Image.new("RGBA", image.size, (255, 255, 255, 255))
    Image.alpha_composite(background, image).convert("RGB").save(f"{prefix}.png")

    svg = await kelvo.render_py(**document(x, y, distance, "Vector"))
    with open(f"{prefix}.svg", "wb") as f:
        f.write(svg[:-1])
    print(f"wrote {prefix}.png and {prefix}.svg ({N:,} points, status byte {status})")


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "scatter"))
