"""A gene-expression dot plot of an AnnData table stored in Zarr, as PNG and SVG.

    python examples/dotplot.py [output_prefix]

Writes a small synthetic table (20,000 cells, 300 genes, 8 cell types) with anndata into
<output_prefix>.zarr, then <output_prefix>.png (default "dotplot.png") and
<output_prefix>.svg: 12 genes by cell type, the dot size the fraction of cells of the type
that express the gene, its colour their mean expression.
"""
import asyncio
import os
import sys

import anndata as ad
import numpy as np
import pandas as pd
import scipy.sparse as sp
import zarr
from PIL import Image

import kelvo_bound._internal as kelvo
from kelvo_bound import zarr as kz

WIDTH, HEIGHT = 900, 500
CELL_TYPES = ["B", "CD4 T", "CD8 T", "NK", "Monocyte", "DC", "Platelet", "Erythroid"]
N_CELLS, N_GENES = 20_000, 300
SHOWN = [f"GENE{i}" for i in (3, 17, 42, 58, 77, 101, 133, 150, 199, 222, 260, 291)]


def make_table(seed=3):
    """Sparse counts whose genes each favour one or two cell types."""
    rng = np.random.default_rng(seed)
    cell_type = rng.integers(0, len(CELL_TYPES), N_CELLS)
    favoured = rng.integers(0, len(CELL_TYPES), (N_GENES, 2))
    # How likely and how strongly each type expresses each gene.
    rate = np.full((len(CELL_TYPES), N_GENES), 0.05)
    level = np.full((len(CELL_TYPES), N_GENES), 0.5)
    for g, (a, b) in enumerate(favoured):
        rate[[a, b], g] = rng.uniform(0.4, 0.9, 2)
        level[[a, b], g] = rng.uniform(1.0, 3.0, 2)
    expressed = rng.random((N_CELLS, N_GENES)) < rate[cell_type]
    values = np.where(expressed, rng.exponential(level[cell_type]), 0.0).astype(np.float32)
    obs = pd.DataFrame({"cell_type": pd.Categorical.from_codes(cell_type, CELL_TYPES)},
                       index=[f"cell{i}" for i in range(N_CELLS)])
    var = pd.DataFrame(index=[f"GENE{g}" for g in range(N_GENES)])
    return ad.AnnData(X=sp.csr_matrix(values), obs=obs, var=var)


def document(fmt, path):
    dots = {
        "layer_id": "dots",
        "groupby": "cell_type",
        "var_names": SHOWN,
        "expression_cutoff": 0.0,
        "cmap": "Viridis",
    }
    return dict(
        width=WIDTH, height=HEIGHT, format=fmt,
        margin_left=90, margin_right=200, margin_top=30, margin_bottom=80,
        stores={"table": {"store_type": "LocalStore", "store_params": {"path": path}}},
        plot_type="LayeredPlot",
        plot_params={"layers": [{"layer_type": "AdataZarrDotPlotLayer", "layer_params": dots}]},
    )


async def main(prefix):
    path = f"{prefix}.zarr"
    if not os.path.exists(path):
        # In Zarr format 3, chosen here, and unsharded: one file per chunk. (`write_zarr`
        # would choose the format from anndata's settings, warn about the choice either way,
        # and add consolidated metadata, which format 3 does not define.)
        with ad.settings.override(auto_shard_zarr_v3=False):
            ad.io.write_elem(zarr.open_group(path, mode="w", zarr_format=3), "/", make_table())
    kz.register_store("table", path)

    rgba = await kelvo.render_py(**document("Raster", path))
    pixels, status = rgba[:-1], rgba[-1]
    # Straight-alpha RGBA, top row first: composite on white for the PNG.
    image = Image.frombytes("RGBA", (WIDTH, HEIGHT), bytes(pixels))
    background = Image.new("RGBA", image.size, (255, 255, 255, 255))
    Image.alpha_composite(background, image).convert("RGB").save(f"{prefix}.png")

    svg = await kelvo.render_py(**document("Vector", path))
    with open(f"{prefix}.svg", "wb") as f:
        f.write(svg[:-1])

    # What lies under a point: the dot nearest to it.
    picked = await kelvo.pick_py(150, 120, **document("Raster", path))
    info = picked["layer_results"][0]["info"]
    print(f"wrote {prefix}.png and {prefix}.svg (status byte {status}); the dot nearest (150, 120): "
          f"{info['var_name']} in {info['obs_value']}, mean {info['mean_expression']}, "
          f"fraction {info['fraction_expressing']}")


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "dotplot"))
