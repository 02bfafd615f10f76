"""OME-Zarr images written by real writers, for the OME-Zarr layer tests.

- ``write_real_image``: ome-zarr's own ``write_image`` and ``write_labels`` (NGFF 0.5,
  Zarr v3): a 3-channel uint16 CYX image of 1000 x 700 pixels in chunks of 256 with
  micrometre y/x units, and its label mask ``labels/cells``, each a 5-level pyramid.
- ``HAND_WRITTEN``: small groups written by zarr-python with NGFF 0.5 attributes written
  by hand, one per case ome-zarr cannot or does not write: five axes, X before Y, inches,
  millimetres, two inline scales, time units, NGFF 0.4 (Zarr v2, no "ome" attribute) and a
  sharded level.

Every image holds ``pattern(shape)`` (level 0) and its 2x block subsamples, so a test can
compute any level's values with numpy alone.
"""

from __future__ import annotations

import itertools
import json
import os
import warnings

import numpy as np
import pytest

zarr = pytest.importorskip("zarr")

_names = itertools.count()

REAL_SHAPE = (3, 1000, 700)
REAL_CHUNK = 256


def pattern(shape, dtype=np.uint16, seed=0):
    """Values that differ from neighbour to neighbour and channel to channel."""
    rng = np.random.default_rng(seed)
    info = np.iinfo(dtype)
    return rng.integers(0, min(info.max, 60000), size=shape, dtype=dtype, endpoint=True)


def cells(shape):
    """A label mask of 40 x 40 pixel squares numbered 1, 2, ... with a background of 0
    between them."""
    y, x = np.indices(shape)
    labels = (y // 40) * ((shape[1] + 39) // 40) + x // 40 + 1
    labels[(y % 40 < 4) | (x % 40 < 4)] = 0
    return labels.astype(np.uint32)


def write_real_image(root, consolidate=False):
    """ome-zarr's writers: returns (image level 0, labels level 0). With `consolidate`,
    zarr-python then writes every node's metadata into the root's zarr.json as well."""
    from ome_zarr.writer import write_image, write_labels

    image = pattern(REAL_SHAPE)
    group = zarr.open_group(str(root), mode="w")
    write_image(
        image,
        group,
        axes=[{"name": "c", "type": "channel"}, {"name": "y", "type": "space"}, {"name": "x", "type": "space"}],
        axes_units={"y": "micrometer", "x": "micrometer"},
        storage_options=dict(chunks=(1, REAL_CHUNK, REAL_CHUNK)),
    )
    labels = cells(REAL_SHAPE[1:])
    write_labels(
        labels,
        group,
        name="cells",
        scaler=None,
        axes=[{"name": "y", "type": "space"}, {"name": "x", "type": "space"}],
        axes_units={"y": "micrometer", "x": "micrometer"},
        storage_options=dict(chunks=(REAL_CHUNK, REAL_CHUNK)),
    )
    if consolidate:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # not (yet) part of Zarr v3 itself
            zarr.consolidate_metadata(str(root))
    return image, labels


def level_array(root, path):
    return zarr.open_array(os.path.join(str(root), path), mode="r")


# ---- hand-written NGFF 0.5 -------------------------------------------------------------


def _axis(name, kind="space", unit=None):
    a = {"name": name, "type": kind}
    if unit is not None:
        a["unit"] = unit
    return a


def _write_pyramid(root, axes, levels, transforms=None, shards=None, zarr_format=3, ome=True):
    """Writes `levels` (numpy arrays, finest first) as datasets "0", "1", ... with
    dimension names, and the group attributes; returns the levels."""
    group = zarr.open_group(str(root), mode="w", zarr_format=zarr_format)
    datasets = []
    for i, data in enumerate(levels):
        chunks = tuple(min(n, 16) for n in data.shape)
        kw = dict(name=str(i), shape=data.shape, dtype=data.dtype, chunks=chunks)
        if zarr_format == 3:
            kw["dimension_names"] = [a["name"] for a in axes]
            if shards and i in shards:
                kw["shards"] = shards[i]
        a = group.create_array(**kw)
        a[...] = data
        scale = [1.0] * data.ndim
        for d, a_ in enumerate(axes):
            if a_["name"][0] in "xy":
                scale[d] = float(2**i)
        datasets.append({"path": str(i), "coordinateTransformations": (transforms or {}).get(i, [{"type": "scale", "scale": scale}])})
    multiscales = [{"axes": axes, "datasets": datasets, "name": "image"}]
    if ome:
        group.attrs["ome"] = {"version": "0.5", "multiscales": multiscales}
    else:
        group.attrs["multiscales"] = [{"version": "0.4", **multiscales[0]}]
    return levels


def _halve(data, axes):
    """Every second pixel along x and y."""
    index = tuple(slice(None, None, 2) if a["name"][0] in "xy" else slice(None) for a in axes)
    return np.ascontiguousarray(data[index])


def _two_levels(data, axes):
    return [data, _halve(data, axes)]


def _case(axes, shape, **kw):
    def write(root):
        data = pattern(shape)
        return _write_pyramid(root, axes, _two_levels(data, axes), **kw)

    return write


YX = [_axis("y", unit="micrometer"), _axis("x", unit="micrometer")]

HAND_WRITTEN = {
    # name: (writer, expected dimension order, pixel size of level 0 in metres (y, x))
    "tczyx": (_case([_axis("t", "time", "second"), _axis("c", "channel"), _axis("z", unit="micrometer"),
                     _axis("y", unit="micrometer"), _axis("x", unit="micrometer")], (2, 3, 4, 40, 30)),
              "TCZYX", (1e-6, 1e-6)),
    "xy": (_case([_axis("x"), _axis("y")], (30, 40)), "XY", (1e-6, 1e-6)),
    "inch": (_case([_axis("y", unit="inch"), _axis("x", unit="inch")], (40, 30)), "YX", (0.0254, 0.0254)),
    "millimetre": (_case([_axis("y", unit="millimeter"), _axis("x", unit="millimeter")], (40, 30)), "YX", (1e-3, 1e-3)),
    "two_scales": (_case(YX, (40, 30), transforms={0: [{"type": "scale", "scale": [9.0, 9.0]},
                                                       {"type": "translation", "translation": [3.0, 3.0]},
                                                       {"type": "scale", "scale": [0.5, 0.25]}]}),
                   "YX", (0.5e-6, 0.25e-6)),
    "time_units": (_case([_axis("y", "time", "second"), _axis("x", "time", "second")], (40, 30)), None, None),
    "ngff04": (_case(YX, (40, 30), zarr_format=2, ome=False), None, None),
    "sharded": (_case(YX, (64, 48), shards={0: (32, 32)}), "YX", (1e-6, 1e-6)),
    # Shards holding all three channels: a tile's read of one channel takes byte ranges.
    "sharded_cyx": (_case([_axis("c", "channel"), _axis("y"), _axis("x")], (3, 64, 48), shards={0: (3, 32, 32)}),
                    "CYX", (1e-6, 1e-6)),
}


class PendingRanges:
    """Wraps a kelvo store: every byte-range peek answers "not available yet"."""

    def __new__(cls, inner):
        from kelvo_bound import zarr as kz

        class _Pending(kz.ByteStore):
            async def get(self, key):
                return await inner.get(key)

            async def get_range(self, key, offset, length):
                return await inner.get_range(key, offset, length)

            async def get_suffix(self, key, n):
                return await inner.get_suffix(key, n)

            def status(self, key):
                return inner.status(key)

            def range_status(self, key, offset, length):
                return kz.PENDING

            def suffix_status(self, key, n):
                return kz.PENDING

        return _Pending()


def write_hand_written(root, name):
    writer, _, _ = HAND_WRITTEN[name]
    return writer(root)


def zarr_json(root, path=""):
    with open(os.path.join(str(root), path, "zarr.json")) as f:
        return json.load(f)


def unique_store_name(prefix="ome"):
    return f"{prefix}{next(_names)}"
