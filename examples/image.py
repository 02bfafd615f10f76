"""A three-channel microscopy-like image under a label mask of its cells, as PNG and SVG.

    python examples/image.py [output_prefix]

writes <output_prefix>.png (default "image.png") and <output_prefix>.svg.
"""
import asyncio
import sys

import numpy as np
from PIL import Image

import kelvo_bound._internal as kelvo

SIZE = 512     # image pixels a side
SCALE = 1.5    # screen pixels per image pixel
N_CELLS = 40


def make_cells(seed=3):
    """Synthetic cells: a uint16 image of nuclei, cytoplasm and membranes (C, Y, X), and a
    label mask with one label per cell (0 is background)."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(40, SIZE - 40, size=(N_CELLS, 2))
    radii = rng.uniform(18, 34, size=N_CELLS)
    yy, xx = np.mgrid[0:SIZE, 0:SIZE].astype(np.float32)
    # The nearest centre, relative to its radius, decides which cell a pixel belongs to.
    dist = np.stack([np.hypot(xx - cx, yy - cy) / r for (cx, cy), r in zip(centres, radii)])
    nearest = dist.argmin(axis=0)
    d = dist.min(axis=0)
    labels = np.where(d < 1.0, nearest + 1, 0).astype(np.uint16)
    noise = lambda: rng.normal(0, 300, size=(SIZE, SIZE))
    nuclei = 9000 * np.exp(-(d / 0.45) ** 2) + noise()
    cytoplasm = np.where(d < 1.0, 3000 + 2000 * rng.random(N_CELLS + 1)[labels], 0) + noise()
    membranes = 8000 * np.exp(-((d - 1.0) / 0.08) ** 2) + noise()
    image = np.clip(np.stack([nuclei, cytoplasm, membranes]), 0, 65535).astype(np.uint16)
    return image, labels


def document(image, labels, fmt):
    column = lambda a, dtype: {"dtype": dtype, "values": a.ravel().tolist()}
    # Image space has one unit per image pixel; in Pixels units the model matrix sets the zoom.
    placement = dict(data_unit_mode_x="Pixels", data_unit_mode_y="Pixels",
                     model_matrix=[SCALE, 0, 0, 0, 0, SCALE, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])
    bitmap = dict(
        placement, layer_id="cells", dimension_order="CYX", shape=list(image.shape),
        data=column(image, "Uint16"),
        channel_settings=[
            {"window": [500, 9000], "color": [0.0, 0.4, 1.0]},   # nuclei in blue
            {"window": [1000, 7000], "color": [0.1, 0.6, 0.1]},  # cytoplasm in green
            {"window": [500, 6000], "color": [1.0, 0.2, 0.6]},   # membranes in magenta
        ])
    # One band per cell outline, coloured by cell; the small cells (label over 30) are
    # unselected and drawn in grey.
    n = int(labels.max())
    cell_codes = {"dtype": "Uint16", "values": list(range(n))}
    mask = dict(
        placement, layer_id="outlines", shape=[1, *labels.shape], data=column(labels, "Uint16"),
        channel_settings=[{
            "filled": False, "stroked": True,
            "stroke_width": {"size_mode": "UniformSize", "size_params": 1.5},
            "stroke_color": {"color_mode": "Categorical", "color_params": {"codes": cell_codes, "colormap": "Set3"}},
            "selection_criteria": [{"criteria_mode": "Quantitative",
                                    "criteria_params": {"values": cell_codes, "max": 29}}],
        }])
    side = int(SIZE * SCALE)
    return dict(width=side, height=side, format=fmt, plot_type="LayeredPlot",
                plot_params={"layers": [{"layer_type": "BitmapLayer", "layer_params": bitmap},
                                        {"layer_type": "BitmaskLayer", "layer_params": mask}]})


async def main(prefix):
    image, labels = make_cells()
    doc = document(image, labels, "Raster")
    rgba = await kelvo.render_py(**doc)
    side = doc["width"]
    picture = Image.frombytes("RGBA", (side, side), bytes(rgba[:-1]))
    background = Image.new("RGBA", picture.size, (0, 0, 0, 255))
    Image.alpha_composite(background, picture).convert("RGB").save(f"{prefix}.png")

    svg = await kelvo.render_py(**document(image, labels, "Vector"))
    with open(f"{prefix}.svg", "wb") as f:
        f.write(svg[:-1])
    print(f"wrote {prefix}.png and {prefix}.svg ({SIZE} x {SIZE} x 3 image, {int(labels.max())} cells)")


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "image"))
