"""The OME-Zarr test images open as their writers wrote them: every group and level
array through the Python store path, with zarr-python's reading of the same values."""

from __future__ import annotations

import zlib

import numpy as np
import pytest

import ome_fixtures as f
from conftest import layers
from kelvo_bound import zarr as kz

pytest.importorskip("ome_zarr")


@pytest.fixture(scope="module")
def real(tmp_path_factory):
    root = tmp_path_factory.mktemp("real") / "image.zarr"
    f.write_real_image(root, consolidate=True)
    name = f.unique_store_name()
    kz.register_store(name, str(root))
    yield name, root
    kz.unregister_store(name)


async def read(kt, store_name, path, **params):
    doc = layers(("TestZarrReadLayer", dict(store_name=store_name, path=path, **params)),
                 stores={store_name: {"store_type": "LocalStore", "store_params": {"path": "unused"}}},
                 render_backend="Cpu", compute_backend="Cpu")
    return (await kt.pick_py(0, 0, **doc))["layer_results"][0]["info"]


async def check_level(kt, store_name, root, path):
    expected = f.level_array(root, path)
    meta = await read(kt, store_name, path, read="meta")
    assert "open_error" not in meta, meta
    assert meta["shape"] == str(list(expected.shape)).replace(" ", "")
    values = await read(kt, store_name, path, read="whole", element=str(expected.dtype), summary=True)
    data = np.ascontiguousarray(expected[...])
    assert int(values["count"]) == data.size
    assert int(values["crc32"]) == zlib.crc32(data.astype(data.dtype.newbyteorder("<")).tobytes())


async def test_ome_zarr_writer_output_opens(kt, real):
    name, root = real
    group = await read(kt, name, "", read="group")
    assert "open_error" not in group, group
    assert f.zarr_json(root)["consolidated_metadata"] is not None  # written inline and read past
    level0 = f.zarr_json(root, "s0")
    assert level0["dimension_names"] == ["c", "y", "x"] and level0["storage_transformers"] == []
    for i in range(5):
        await check_level(kt, name, root, f"s{i}")
        await check_level(kt, name, root, f"labels/cells/s{i}")
    assert '"micrometer"' in group["attributes"]


@pytest.mark.parametrize("case", sorted(f.HAND_WRITTEN))
async def test_hand_written_images_open(kt, tmp_path, case):
    levels = f.write_hand_written(tmp_path, case)
    name = f.unique_store_name()
    kz.register_store(name, str(tmp_path))
    try:
        group = await read(kt, name, "", read="group")
        assert "open_error" not in group, group
        for i, data in enumerate(levels):
            await check_level(kt, name, tmp_path, str(i))
            assert np.array_equal(f.level_array(tmp_path, str(i))[...], data)
    finally:
        kz.unregister_store(name)
