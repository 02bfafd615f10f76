"""Plots drawn straight from a zarr-python store: a scatter of 200,000 points coloured by
cluster, a bar chart of the cluster sizes, and a histogram of a per-point score with the
first cluster's share in colour, each as PNG.

    python examples/zarr_plots.py [output_prefix]

writes <output_prefix>_scatter.png, <output_prefix>_bars.png and
<output_prefix>_histogram.png (default prefix "zarr"). The arrays never pass through the
request document: kelvo reads them from the store registered under "cells", by their keys.
"""
import asyncio
import sys

import numpy as np
import zarr
from PIL import Image

import kelvo_bound._internal as kelvo
from kelvo_bound import zarr as kz

N = 200_000
CLUSTERS = ["T cells", "B cells", "NK cells", "Monocytes"]


def write_store():
    """x, y (float32, in 0..1), cluster codes (int64), a score (float32, in 0..1), and the
    cluster names and sizes."""
    rng = np.random.default_rng(11)
    centres = np.array([[0.25, 0.3], [0.7, 0.25], [0.6, 0.75], [0.25, 0.75]])
    cluster = rng.choice(len(centres), N, p=[0.4, 0.3, 0.2, 0.1])
    xy = np.clip(centres[cluster] + rng.normal(scale=0.06, size=(N, 2)), 0, 1)
    store = zarr.storage.MemoryStore()
    g = zarr.open_group(store, mode="w")
    g.create_array("obs/x", data=xy[:, 0].astype(np.float32))
    g.create_array("obs/y", data=xy[:, 1].astype(np.float32))
    g.create_array("obs/cluster", data=cluster.astype(np.int64))
    score = np.clip(rng.normal(0.35 + 0.1 * cluster, 0.12), 0, 1)
    g.create_array("obs/score", data=score.astype(np.float32))
    names = g.create_array("summary/cluster_name", shape=(len(CLUSTERS),), dtype=str)
    names[:] = np.array(CLUSTERS, dtype=object)
    g.create_array("summary/cluster_size", data=np.bincount(cluster).astype(np.int64))
    return store


def document(layers, width, height, **extra):
    doc = dict(width=width, height=height, aspect_ratio_mode="Ignore",
               margin_left=60, margin_right=20, margin_top=20, margin_bottom=40,
               stores={"cells": {"store_type": "MemoryStore", "store_params": {"message": "zarr-python memory store"}}},
               plot_type="LayeredPlot", plot_params={"layers": layers})
    doc.update(extra)
    return doc


def camera_view(x0, y0, x1, y1):
    """The camera that shows the data rectangle [x0, x1] x [y0, y1] over the whole plot
    area, which shows [0, 1] x [0, 1] without one."""
    sx, sy = 1 / (x1 - x0), 1 / (y1 - y0)
    return [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, sx * (1 - x0 - x1), sy * (1 - y0 - y1), 0, 1]


def save_png(rgba, width, height, path):
    # Straight-alpha RGBA, top row first: composite on white.
    image = Image.frombytes("RGBA", (width, height), bytes(rgba[:-1]))
    background = Image.new("RGBA", image.size, (255, 255, 255, 255))
    Image.alpha_composite(background, image).convert("RGB").save(path)


async def main(prefix):
    kz.register_store("cells", write_store())

    # Radius (pixels) and opacity given: left out, the layer derives them from the number
    # of points and the plot's size, which for 200,000 points draws faint dots.
    scatter = {"layer_id": "cells", "x_key": "obs/x", "y_key": "obs/y", "color_key": "obs/cluster",
               "point_radius": 1.5, "point_opacity": 0.5}
    # The positions are already in 0..1, the range data units span across the plot area.
    axes = [{"layer_type": "AxisLinearLayer", "layer_params": {"layer_id": "x", "position": "Bottom", "domain": [0, 1]}},
            {"layer_type": "AxisLinearLayer", "layer_params": {"layer_id": "y", "position": "Left", "domain": [0, 1]}}]
    # The layer colours cluster code c with colour c of the Category10 palette: the names,
    # coloured the same way, stand in the right margin as the legend.
    names = {"layer_id": "cluster_names", "text_vec": CLUSTERS, "text_size": 14,
             "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels",
             "bounds": {"margin_left": 0, "margin_right": 0, "margin_top": 0, "margin_bottom": 0},
             "position_x": {"dtype": "Float32", "values": [800 - 120] * len(CLUSTERS)},
             "position_y": {"dtype": "Float32", "values": [600 - 40 - 22 * i for i in range(len(CLUSTERS))]},
             "fill_color": {"color_mode": "Categorical", "color_params": {
                 "codes": {"dtype": "Int64", "values": list(range(len(CLUSTERS)))}, "colormap": "Category10"}}}
    layers = [{"layer_type": "ZarrPointLayer", "layer_params": scatter}, *axes,
              {"layer_type": "TextLayer", "layer_params": names}]
    rgba = await kelvo.render_py(**document(layers, 800, 600, margin_right=140))
    save_png(rgba, 800, 600, f"{prefix}_scatter.png")

    # The bar heights are in data units: the plot's height spans 0 to 1 unless a camera
    # zooms, so this camera shows y from 0 to 100,000 to fit the cluster sizes.
    bars = {"layer_id": "sizes", "identifier_key": "summary/cluster_name", "quantity_key": "summary/cluster_size",
            "fill_color": {"color_mode": "UniformRgb", "color_params": [70, 130, 180]}}
    zoom = [1, 0, 0, 0, 0, 1 / 100_000, 0, 0, 0, 0, 1, 0, 0, -1 + 1 / 100_000, 0, 1]
    # The category labels run downwards from the axis: the bottom margin makes room for them.
    rgba = await kelvo.render_py(**document([{"layer_type": "ZarrBarPlotLayer", "layer_params": bars}], 600, 400,
                                            camera_view=zoom, margin_bottom=90))
    save_png(rgba, 600, 400, f"{prefix}_bars.png")

    # Grey: every score; blue: the scores of cluster 0. The bins span the scores' range and
    # rise to their counts, both in data units: the layer's extent (the value range and 0
    # to the largest count) frames them, with a little room above the tallest bar.
    histogram = {"layer_id": "score", "data_key": "obs/score", "num_bins": 40,
                 "selection_criteria": [{"criteria_mode": "Categorical",
                                         "criteria_params": {"codes_key": "obs/cluster", "included_codes": [0]}}]}
    layers = [{"layer_type": "ZarrHistogramLayer", "layer_params": histogram}]
    extent = (await kelvo.extent_py(**document(layers, 600, 400)))["layer_results"][0]
    (x0, x1), (_, top) = extent["x"], extent["y"]
    rgba = await kelvo.render_py(**document(layers, 600, 400, camera_view=camera_view(x0, 0, x1, 1.05 * top)))
    save_png(rgba, 600, 400, f"{prefix}_histogram.png")
    print(f"wrote {prefix}_scatter.png, {prefix}_bars.png and {prefix}_histogram.png ({N:,} points)")


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "zarr"))
