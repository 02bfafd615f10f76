"""A bar chart, a curve and a histogram with legends, each with axes, as PNG and SVG.

    python examples/chart.py [output_prefix]

writes <output_prefix>_bars.png/.svg, <output_prefix>_curve.png/.svg and
<output_prefix>_histogram.png/.svg (default prefix "chart").
"""
import asyncio
import math
import random
import sys

from PIL import Image

import kelvo_bound._internal as kelvo

WIDTH, HEIGHT = 800, 500
MARGINS = dict(margin_left=60, margin_right=20, margin_top=20, margin_bottom=70)


def bar_chart():
    """Monthly values; quantities are in data units, 0 at the bottom and 1 at the top."""
    months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
    values = [0.32, 0.41, 0.55, 0.62, 0.74, 0.86, 0.91, 0.88, 0.71, 0.58, 0.44, 0.35]
    bars = {
        "layer_id": "bars",
        "data_unit_mode_for_identifier_dim": "Pixels",
        "data_unit_mode_for_quantity_dim": "Data",
        "orientation": "Vertical",
        "identifier": months,
        "quantity": values,
        "fill_color": {"color_mode": "UniformRgb", "color_params": [70, 130, 180]},
    }
    return [{"layer_type": "BarPlotLayer", "layer_params": bars}]


def axed_curve():
    """A damped wave over the area below it, with a bottom and a left axis. The area is a
    filled curve closed along the bottom (a fill outline should not cross itself); the
    wave is a stroked curve over it."""
    samples = [[i / 200, 0.5 + 0.4 * math.exp(-3 * i / 200) * math.sin(24 * i / 200)] for i in range(201)]
    wave = [["move_to", *samples[0]]] + [["line_to", x, y] for x, y in samples[1:]]
    area = [["move_to", 0.0, 0.0]] + [["line_to", x, y] for x, y in samples] + [["line_to", 1.0, 0.0], ["close"]]
    return [
        {"layer_type": "CurveLayer", "layer_params": {
            "layer_id": "area", "commands": area, "subdivisions": 1, "stroked": False, "filled": True,
            "fill_color": {"color_mode": "UniformRgb", "color_params": [255, 165, 0]},
            "fill_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 0.4}}},
        {"layer_type": "CurveLayer", "layer_params": {
            "layer_id": "wave", "commands": wave, "subdivisions": 1,
            "stroke_color": {"color_mode": "UniformRgb", "color_params": [180, 80, 0]},
            "stroke_width": {"size_mode": "UniformSize", "size_params": 2}}},
        {"layer_type": "AxisLinearLayer", "layer_params": {"layer_id": "time", "position": "Bottom"}},
        {"layer_type": "AxisLinearLayer", "layer_params": {"layer_id": "level", "position": "Left"}},
    ]


def histogram_with_legends():
    """Gamma-distributed values counted into 40 bins over 0 to 10, with a colour-scale and
    a size-scale legend in the right margin. The axes show what the camera shows: data x 0
    to 10 and counts 0 to 1,500 over the plot area. Counts are memoised by `layer_id`, so a
    new data set needs a new id (or `cache_enabled=False`)."""
    rng = random.Random(3)
    values = [rng.gammavariate(3, 1) for _ in range(20000)]
    # Values past data_max would count into the last bin and raise a false peak at 10.
    values = [v for v in values if v < 10.0]
    histogram = {"layer_id": "gamma", "orientation": "Vertical", "data": values, "num_bins": 40,
                 "data_min": 0.0, "data_max": 10.0, "fill_color": [70, 130, 180]}
    colors = {"layer_id": "colors", "title": "density", "colormap": "Viridis",
              "scale": {"domain": [0, 0.25], "range": [0, 1], "clamp": False},
              "bounds": {"margin_left": 640, "margin_right": 20, "margin_top": 20, "margin_bottom": 420}}
    sizes = {"layer_id": "sizes", "title": "fraction", "num_steps": 3,
             "scale": {"domain": [0, 1], "range": [2, 8], "clamp": False},
             "bounds": {"margin_left": 640, "margin_top": 110}}
    camera = [1 / 10, 0, 0, 0, 0, 1 / 1500, 0, 0, 0, 0, 1, 0, -1 + 1 / 10, -1 + 1 / 1500, 0, 1]
    layers = [{"layer_type": "HistogramLayer", "layer_params": histogram},
              {"layer_type": "LegendColormapQuantitativeLayer", "layer_params": colors},
              {"layer_type": "LegendPointSizeQuantitativeLayer", "layer_params": sizes}]
    return layers, dict(camera_view=camera, margin_right=200)


def document(layers, fmt, **extra):
    doc = dict(width=WIDTH, height=HEIGHT, format=fmt, aspect_ratio_mode="Ignore", **MARGINS,
               plot_type="LayeredPlot", plot_params={"layers": layers})
    doc.update(extra)
    return doc


async def write(name, layers, **extra):
    rgba = await kelvo.render_py(**document(layers, "Raster", **extra))
    # Straight-alpha RGBA, top row first: composite on white for the PNG.
    image = Image.frombytes("RGBA", (WIDTH, HEIGHT), bytes(rgba[:-1]))
    background = Image.new("RGBA", image.size, (255, 255, 255, 255))
    Image.alpha_composite(background, image).convert("RGB").save(f"{name}.png")
    svg = await kelvo.render_py(**document(layers, "Vector", **extra))
    with open(f"{name}.svg", "wb") as f:
        f.write(svg[:-1])
    print(f"wrote {name}.png and {name}.svg")


async def main(prefix):
    await write(f"{prefix}_bars", bar_chart())
    await write(f"{prefix}_curve", axed_curve())
    layers, extra = histogram_with_legends()
    await write(f"{prefix}_histogram", layers, **extra)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "chart"))
