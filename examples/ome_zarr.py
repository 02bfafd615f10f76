"""An OME-Zarr image under its label mask, read straight from the Zarr store, as PNG and SVG.

    python examples/ome_zarr.py [output_prefix]

writes a small OME-Zarr image with ome-zarr's writers (a 3-channel uint16 pyramid and
its `labels/cells` mask) into a temporary folder, then draws it with the multiscale image
and label-mask layers: <output_prefix>.png (default "ome_zarr.png") and
<output_prefix>.svg. The view frames the image in metres through `camera_view`.
"""
import asyncio
import os
import sys
import tempfile

# This script shares its name with the ome-zarr package: find the package past this folder.
_here = os.path.dirname(os.path.abspath(__file__))
sys.path = [p for p in sys.path if os.path.abspath(p or os.curdir) != _here]

import numpy as np  # noqa: E402
import zarr  # noqa: E402
from ome_zarr.writer import write_image, write_labels  # noqa: E402
from PIL import Image  # noqa: E402

import kelvo_bound._internal as kelvo  # noqa: E402
from kelvo_bound import zarr as kz  # noqa: E402

SIZE = 768  # pixels a side
PIXEL_UM = 0.5  # micrometres per pixel at full resolution
VIEW = 512  # output pixels a side


def make_cells(seed=5, n=60):
    """Synthetic cells: nuclei, cytoplasm and membranes (C, Y, X) and one label per cell."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(40, SIZE - 40, size=(n, 2))
    radii = rng.uniform(20, 40, size=n)
    yy, xx = np.mgrid[0:SIZE, 0:SIZE].astype(np.float32)
    dist = np.stack([np.hypot(xx - cx, yy - cy) / r for (cx, cy), r in zip(centres, radii)])
    nearest, d = dist.argmin(axis=0), dist.min(axis=0)
    labels = np.where(d < 1.0, nearest + 1, 0).astype(np.uint32)
    noise = lambda: rng.normal(0, 300, size=(SIZE, SIZE))
    nuclei = 9000 * np.exp(-(d / 0.45) ** 2) + noise()
    cytoplasm = np.where(d < 1.0, 3000 + 2000 * rng.random(n + 1)[labels], 0) + noise()
    membranes = 8000 * np.exp(-((d - 1.0) / 0.08) ** 2) + noise()
    return np.clip(np.stack([nuclei, cytoplasm, membranes]), 0, 65535).astype(np.uint16), labels


def write_store(path):
    image, labels = make_cells()
    group = zarr.open_group(path, mode="w")
    units = {"y": "micrometer", "x": "micrometer"}
    scale = {"y": PIXEL_UM, "x": PIXEL_UM}
    # Every axis has its scale, the channel axis too (1: channels are not resampled).
    write_image(image, group, axes="cyx", axes_units=units, scale=dict(scale, c=1),
                storage_options=dict(chunks=(1, 256, 256)))
    write_labels(labels, group, name="cells", axes="yx", axes_units=units, scale=scale, scaler=None,
                 storage_options=dict(chunks=(256, 256)))
    return int(labels.max())


def camera_view(x0, y0, x1, y1):
    """The camera that shows the data rectangle [x0, x1] x [y0, y1] (metres) over the
    whole plot: the plot shows [0, 1]^2 without a camera."""
    sx, sy = 1 / (x1 - x0), 1 / (y1 - y0)
    return [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, sx * (1 - x0 - x1), sy * (1 - y0 - y1), 0, 1]


def document(fmt, n_cells):
    side_m = SIZE * PIXEL_UM * 1e-6  # the image's side in metres
    image = {"layer_id": "cells", "store_name": "cells",
             "channel_settings": [
                 {"c_index": 0, "window": [500, 9000], "color": [0.0, 0.4, 1.0]},   # nuclei
                 {"c_index": 1, "window": [1000, 7000], "color": [0.1, 0.6, 0.1]},  # cytoplasm
                 {"c_index": 2, "window": [500, 6000], "color": [1.0, 0.2, 0.6]},   # membranes
             ]}
    codes = {"dtype": "Uint32", "values": list(range(n_cells))}
    mask = {"layer_id": "outlines", "store_name": "cells", "group_path": "labels/cells",
            "channel_settings": [{
                "c_index": 0, "filled": False, "stroked": True,
                "stroke_width": {"size_mode": "UniformSize", "size_params": 1.5},
                "stroke_color": {"color_mode": "Categorical", "color_params": {"codes": codes, "colormap": "Set3"}},
            }]}
    # The upper-left quarter of the image, a little beyond its edges.
    return dict(
        width=VIEW, height=VIEW, format=fmt, aspect_ratio_mode="Contain",
        camera_view=camera_view(-0.02 * side_m, 0.5 * side_m, 0.5 * side_m, 1.02 * side_m),
        stores={"cells": {"store_type": "LocalStore", "store_params": {"path": "cells.zarr"}}},
        plot_type="LayeredPlot",
        plot_params={"layers": [{"layer_type": "OmeZarrBitmapMultiscaleLayer", "layer_params": image},
                                {"layer_type": "OmeZarrBitmaskMultiscaleLayer", "layer_params": mask}]})


async def main(prefix):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "cells.zarr")
        n_cells = write_store(path)
        kz.register_store("cells", path)
        rgba = await kelvo.render_py(**document("Raster", n_cells))
        if rgba[-1]:
            print("some data was not loaded in time; the picture is incomplete")
        picture = Image.frombytes("RGBA", (VIEW, VIEW), bytes(rgba[:-1]))
        background = Image.new("RGBA", picture.size, (0, 0, 0, 255))
        Image.alpha_composite(background, picture).convert("RGB").save(f"{prefix}.png")
        svg = await kelvo.render_py(**document("Vector", n_cells))
        with open(f"{prefix}.svg", "wb") as f:
            f.write(svg[:-1])
    print(f"wrote {prefix}.png and {prefix}.svg ({SIZE} x {SIZE} x 3 image, {n_cells} cells)")


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "ome_zarr"))
