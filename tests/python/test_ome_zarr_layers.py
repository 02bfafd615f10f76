"""The OME-Zarr layers through the real request path, over images written by ome-zarr and
zarr-python: single-resolution layers against in-line image layers given the same numpy
slice, multiscale level choice and tiles, time-outs, and failures in checking order."""
from __future__ import annotations

import asyncio
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import ome_fixtures as f
from conftest import col, layers
from svg_raster import paint_svg
from kelvo_bound import zarr as kz

pytest.importorskip("ome_zarr")

SVG_NS = "{http://www.w3.org/2000/svg}"
DTYPES = {np.dtype("u1"): "Uint8", np.dtype("u2"): "Uint16", np.dtype("u4"): "Uint32"}
COLORS = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]


@pytest.fixture(scope="module")
def real(tmp_path_factory):
    """The ome-zarr image (3 x 1000 x 700, 5 levels) and its labels, served as a store."""
    root = tmp_path_factory.mktemp("real") / "image.zarr"
    image, labels = f.write_real_image(root)
    name = f.unique_store_name()
    kz.register_store(name, str(root))
    yield name, root, image, labels
    kz.unregister_store(name)


@pytest.fixture
def served(tmp_path):
    """Serves a hand-written case: call with its name; yields (store name, levels)."""
    names = []

    def serve(case):
        levels = f.write_hand_written(tmp_path / case, case)
        name = f.unique_store_name()
        kz.register_store(name, str(tmp_path / case))
        names.append(name)
        return name, levels

    yield serve
    for name in names:
        kz.unregister_store(name)


def doc(name, *entries, **kw):
    kw.setdefault("stores", {name: {"store_type": "LocalStore", "store_params": {"path": "unused"}}})
    kw.setdefault("aspect_ratio_mode", "Ignore")
    kw.setdefault("cache_enabled", False)
    return layers(*entries, **kw)


def diag(sx, sy):
    return [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]


def channels(n, window=(0, 60000)):
    return [{"c_index": c, "window": list(window), "color": COLORS[c % 3]} for c in range(n)]


def inline_bitmap(piece, order, offset, model, settings, layer_id="img"):
    """The in-line image of a numpy piece already in (channel, first axis, second axis)
    order; `order` is "CYX" or "CXY"."""
    return ("BitmapLayer", dict(
        layer_id=layer_id, pixel_offset=list(offset), model_matrix=model, dimension_order=order,
        shape=list(piece.shape), data=col(piece.ravel().tolist(), DTYPES[piece.dtype]),
        channel_settings=[{"window": s["window"], "color": s["color"]} for s in settings]))


async def raster_and_svg(k, name, entry, **kw):
    out = await k.render_py(**doc(name, entry, **kw))
    svg = await k.render_py(**doc(name, entry, format="Vector", **kw))
    return out, svg


# ---- single resolution -----------------------------------------------------------------

SINGLE_CASES = [
    # label, case, array order, slices (x, y), targets, channel indices
    ("yx whole", "inch", "yx", None, None, {}, [0]),
    ("yx sliced", "millimetre", "yx", (5, 25), (10, 33), {}, [0]),
    ("xy sliced", "xy", "xy", (3, 30), (2, 14), {}, [0]),
    ("tczyx with targets", "tczyx", "tczyx", (4, 20), (0, 35), {"target_t": 1, "target_z": 2}, [2, 0, 1]),
    ("tczyx without targets", "tczyx", "tczyx", None, (7, 40), {}, [1]),
    ("sharded level", "sharded", "yx", (10, 40), (20, 60), {}, [0, 0]),
]


def numpy_piece(data, order, slice_x, slice_y, targets, c_indices):
    """What the layer should draw, by numpy alone: (piece, dimension order, offset)."""
    axes = {a: i for i, a in enumerate(order)}
    ny, nx = data.shape[axes["y"]], data.shape[axes["x"]]
    x0, x1 = slice_x or (0, nx)
    y0, y1 = slice_y or (0, ny)
    planes = []
    for c in c_indices:
        index = []
        for a in order:
            index.append({"x": slice(x0, x1), "y": slice(y0, y1), "z": targets.get("target_z", 0),
                          "t": targets.get("target_t", 0), "c": c}[a])
        planes.append(data[tuple(index)])
    piece = np.stack(planes)
    y_first = axes["y"] < axes["x"]
    return piece, "CYX" if y_first else "CXY", (x0, ny - y1)


@pytest.mark.parametrize("label, case, order, slice_x, slice_y, targets, c_indices", SINGLE_CASES,
                         ids=[c[0] for c in SINGLE_CASES])
async def test_single_resolution_image_equals_the_inline_image(k, served, label, case, order, slice_x, slice_y,
                                                               targets, c_indices):
    name, levels = served(case)
    data = levels[0]
    piece, dim_order, offset = numpy_piece(data, order, slice_x, slice_y, targets, c_indices)
    axes = {a: i for i, a in enumerate(order)}
    model = diag(1 / data.shape[axes["x"]], 1 / data.shape[axes["y"]])
    settings = channels(3)
    settings = [dict(settings[i % 3], c_index=c) for i, c in enumerate(c_indices)]
    entry = ("OmeZarrBitmapLayer", dict(
        layer_id="img", array_path="0", array_shape=list(data.shape), array_dimension_order=order,
        model_matrix=model, slice_x=slice_x, slice_y=slice_y, channel_settings=settings, **targets))
    inline = inline_bitmap(piece, dim_order, offset, model, settings)
    out, svg = await raster_and_svg(k, name, entry, width=48, height=40)
    assert out[-1] == 0 and any(out[:-1])
    assert (out, svg) == await raster_and_svg(k, name, inline, width=48, height=40)


async def test_real_writer_image_slice_pixels_svg_and_pick(k, real):
    name, root, image, _ = real
    settings = channels(3)
    model = diag(1 / 700, 1 / 1000)
    entry = ("OmeZarrBitmapLayer", dict(
        layer_id="img", array_path="s0", array_shape=[3, 1000, 700], array_dimension_order="cyx",
        model_matrix=model, slice_x=[512, 700], slice_y=[744, 1000], channel_settings=settings))
    piece = image[:, 744:1000, 512:700]
    inline = inline_bitmap(piece, "CYX", (512, 0), model, settings)
    assert await raster_and_svg(k, name, entry, width=70, height=100) == \
        await raster_and_svg(k, name, inline, width=70, height=100)
    # Plot pixel (522.5, 0.5) of a 700 x 1000 view is array column 522, row 999: "x" 10
    # within the slice, "array_x" 522.
    picked = await k.pick_py(522.5, 0.5, **doc(name, entry, width=700, height=1000, render_backend="Cpu",
                                               compute_backend="Cpu"))
    info = picked["layer_results"][0]["info"]
    assert picked["layer_results"][0]["layer_id"] == "img"
    assert (info["x"], info["y"], info["array_x"], info["array_y"]) == ("10", "255", "522", "999")
    assert [info[f"channel_{c}"] for c in range(3)] == [str(v) for v in image[:, 999, 522]]


async def test_mask_layer_equals_the_inline_mask_and_picks_labels(k, real):
    name, root, _, labels = real
    model = diag(1 / 700, 1 / 1000)
    style = {"c_index": 0, "stroked": True, "stroke_width": {"size_mode": "UniformSize", "size_params": 2},
             "fill_color": {"color_mode": "Categorical", "color_params": {"codes": col(range(600), "Uint32"),
                                                                           "colormap": "Tableau10"}}}
    entry = ("OmeZarrBitmaskLayer", dict(
        layer_id="mask", array_path="labels/cells/s0", array_shape=[1000, 700], model_matrix=model,
        slice_x=[100, 300], slice_y=[200, 400], channel_settings=[style], stroke_width_unit_mode="Data"))
    piece = labels[None, 200:400, 100:300]
    core_style = {k_: v for k_, v in style.items() if k_ != "c_index"}
    inline = ("BitmaskLayer", dict(
        layer_id="mask", pixel_offset=[100, 600], model_matrix=model, dimension_order="CYX", shape=list(piece.shape),
        data=col(piece.ravel().tolist(), "Uint32"), channel_settings=[core_style], stroke_width_unit_mode="Data"))
    assert await raster_and_svg(k, name, entry, width=70, height=100) == \
        await raster_and_svg(k, name, inline, width=70, height=100)
    picked = await k.pick_py(150.5, 1000 - 250.5, **doc(name, entry, width=700, height=1000, render_backend="Cpu",
                                                        compute_backend="Cpu"))
    info = picked["layer_results"][0]["info"]
    assert (info["array_x"], info["array_y"], info["channel_0"]) == ("150", "250", str(labels[250, 150]))


# ---- failures --------------------------------------------------------------------------

ERRORS = [
    ("a string", "yx", "invalid type: string \"yx\", expected struct OmeZarrBitmapLayerParams"),
    ("bad order", dict(array_dimension_order="yxy"), "Duplicate dimension 'Y'"),
    ("foreign order character", dict(array_dimension_order="yx\u00e9"), "Invalid dimension character '\u00e9'"),
    ("channel without color", dict(channel_settings=[{"c_index": 0, "window": [0, 1]}]), "missing field `color`"),
    ("short array_shape", dict(array_shape=[40]), "array_shape [40] has no entry at position 1 for the X axis"),
    ("reversed slice", dict(slice_x=[20, 10]), "slice_x (20, 10) ends before it starts"),
    ("slice past the axis", dict(slice_y=[0, 41]),
     "Zarr reader error in OmeZarrBitmapLayer prepare: slice_y (0, 41) reaches past the Y size 40 in array_shape"),
    ("over 32 bits", dict(array_shape=[40, 2**33]), "array_shape columns 0 to 8589934592 of 8589934592 need more than 32 bits"),
    ("no array", dict(array_path="nothing"), "Failed to open array at nothing: "),
    ("bad metadata", dict(array_metadata={"zarr_format": 7}), "Failed to create array at 0: "),
    ("no channels", dict(channel_settings=[]), "channel_settings must contain at least one channel"),
    ("colour out of range", dict(channel_settings=[{"c_index": 0, "window": [0, 1], "color": [2, 0, 0]}]),
     "Channel 0 color (2, 0, 0) has components outside the range [0.0, 1.0]."),
    ("channel past the C axis", dict(array_dimension_order="cyx", array_shape=[1, 40, 30]),
     "Zarr reader error in OmeZarrBitmapLayer prepare: "),
]


@pytest.mark.parametrize("label, change, message", ERRORS, ids=[e[0] for e in ERRORS])
async def test_errors_name_their_cause(k, served, label, change, message):
    name, _ = served("inch")
    params = dict(array_path="0", array_shape=[40, 30], channel_settings=channels(1))
    params = change if isinstance(change, str) else dict(params, **change)
    with pytest.raises((k.TaskPanicError, k.PanicException)) as caught:
        await k.render_py(**doc(name, ("OmeZarrBitmapLayer", params), format="Vector"))
    assert message in str(caught.value), str(caught.value)


# ---- multiscale ------------------------------------------------------------------------


def multiscale(layer_type="OmeZarrBitmapMultiscaleLayer", **kw):
    kw.setdefault("layer_id", "img")
    kw.setdefault("channel_settings", channels(3))
    return (layer_type, kw)


# Data units are metres: the real image is 700 x 1000 micrometres.
def camera(zoom, cx, cy):
    """A camera showing the data point (cx, cy) in the middle of the plot, `zoom` times
    closer than the data square [0, 1]^2."""
    return camera_xy(zoom, zoom, cx, cy)


def camera_xy(zx, zy, cx, cy):
    """As `camera`, zoomed zx times across and zy times up."""
    return [zx, 0, 0, 0, 0, zy, 0, 0, 0, 0, 1, 0, zx * (1 - 2 * cx), zy * (1 - 2 * cy), 0, 1]


def level_sizes(root):
    return [f.level_array(root, f"s{i}").shape for i in range(5)]


async def test_multiscale_draws_the_chosen_levels_tiles_without_seams(k, real):
    name, root, image, _ = real
    sizes = level_sizes(root)
    # A 100 x 100 view of the whole image (0.7 mm across at zoom 1/0.0007...).
    for zoom, expected_level in [(1 / 0.001, 3), (1 / 0.0005, 2), (1 / 0.0001, 0)]:
        view = dict(width=100, height=100, camera_view=camera(zoom, 0.0003, 0.0004))
        ms = await k.render_py(**doc(name, multiscale(), **view))
        assert ms[-1] == 0
        level = f.level_array(root, f"s{expected_level}")
        ny, nx = level.shape[1:]
        sy, sx = 1000 / ny * 1e-6, 700 / nx * 1e-6
        json_scales = f.zarr_json(root)["attributes"]["ome"]["multiscales"][0]["datasets"][expected_level]
        scale = json_scales["coordinateTransformations"][0]["scale"]
        model = diag(scale[2] * 1e-6, scale[1] * 1e-6)
        single = ("OmeZarrBitmapLayer", dict(layer_id="img", array_path=f"s{expected_level}",
                                             array_shape=list(level.shape), array_dimension_order="cyx",
                                             model_matrix=model, channel_settings=channels(3)))
        assert ms == await k.render_py(**doc(name, single, **view)), (zoom, expected_level, sizes)


async def test_multiscale_picks_answer_from_the_finest_tile(k, real):
    name, root, image, _ = real
    view = dict(width=100, height=100, camera_view=camera(1 / 0.0001, 0.0003, 0.0004), render_backend="Cpu",
                compute_backend="Cpu")
    picked = await k.pick_py(50.5, 50.5, **doc(name, multiscale(), **view))
    result = picked["layer_results"][0]
    assert result["layer_id"].startswith("img_level0_tile_")
    ax, ay = int(result["info"]["array_x"]), int(result["info"]["array_y"])
    assert (ax, 1000 - 1 - ay) == (300, 400)
    assert [result["info"][f"channel_{c}"] for c in range(3)] == [str(v) for v in image[:, ay, ax]]


async def test_multiscale_failure_names_its_cause_not_the_tiles_it_cancelled(k, real):
    # Every tile fails; the first failure ends the others, whose cancellation must never
    # be what the request reports.
    name = real[0]
    bad = channels(3)
    bad[1] = dict(bad[1], color=[2, 0, 0])
    view = dict(width=100, height=100, camera_view=camera(1 / 0.0001, 0.0003, 0.0004), cache_enabled=False)
    for i in range(40):
        with pytest.raises(k.TaskPanicError) as caught:
            await k.render_py(**doc(name, multiscale(channel_settings=bad), **view))
        assert "Channel 1 color (2, 0, 0) has components outside the range" in str(caught.value), (i, caught.value)


class SlowChunk(kz.ByteStore):
    """A directory store whose reads of one key sleep first."""

    def __init__(self, root, slow_key, delay):
        self.inner, self.slow_key, self.delay, self.keys = kz.DirectoryStore(root), slow_key, delay, []

    async def get(self, key):
        self.keys.append(key)
        if key == self.slow_key:
            await asyncio.sleep(self.delay)
        return await self.inner.get(key)

    def status(self, key):
        return self.inner.status(key)


async def test_a_late_finest_tile_shows_the_coarser_level_and_picks_from_it(k, real):
    name, root, image, _ = real
    slow_name = f.unique_store_name("slow")
    # At this view level 0 is chosen; its chunk (row 1, column 1) of channel 0 is late.
    view = dict(width=100, height=100, camera_view=camera(1 / 0.0001, 0.0003, 0.0004))
    kz.register_store(slow_name, SlowChunk(str(root), "s0/c/0/2/1", 2.0))
    try:
        out = await k.render_py(**doc(slow_name, multiscale(), timeout=1000, **view))
        assert out[-1] == 1
        # The coarser level shows through where the late tile is: not transparent.
        pixels = np.frombuffer(out[:-1], np.uint8).reshape(100, 100, 4)
        assert pixels[..., 3].min() > 0
        picked = await k.pick_py(50.5, 50.5, **doc(slow_name, multiscale(), timeout=1000, **view))
        assert picked["layer_results"][0]["layer_id"].startswith("img_level1_tile_")
    finally:
        kz.unregister_store(slow_name)


async def test_metadata_time_out_draws_and_picks_nothing(k, real):
    name, root, _, _ = real
    slow_name = f.unique_store_name("slow")
    kz.register_store(slow_name, SlowChunk(str(root), "zarr.json", 1.0))
    try:
        out = await k.render_py(**doc(slow_name, multiscale(), timeout=100, width=20, height=20))
        assert out[-1] == 1 and not any(out[:-1])
        picked = await k.pick_py(10, 10, **doc(slow_name, multiscale(), timeout=100, width=20, height=20))
        assert picked["layer_results"] == []
    finally:
        kz.unregister_store(slow_name)


@pytest.mark.parametrize("case, message", [
    ("time_units", "Expected space unit for X axis, got non-space unit: second"),
    ("ngff04", "OME attribute missing"),
])
async def test_multiscale_metadata_failures(k, served, case, message):
    name, _ = served(case)
    with pytest.raises(k.TaskPanicError, match=message):
        await k.render_py(**doc(name, multiscale(channel_settings=channels(1)), format="Vector"))


@pytest.mark.parametrize("case", ["tczyx", "xy", "inch", "millimetre", "two_scales", "sharded"])
async def test_multiscale_opens_every_hand_written_pyramid(k, served, case):
    name, levels = served(case)
    _, order, pixel = f.HAND_WRITTEN[case]
    c = levels[0].shape[order.index("C")] if "C" in order else 1
    settings = channels(min(c, 3))
    out = await k.render_py(**doc(name, multiscale(channel_settings=settings), format="Vector"))
    assert out[-1] == 0


class Counting(kz.ByteStore):
    """A directory store that logs the keys asked."""

    def __init__(self, root):
        self.inner, self.keys = kz.DirectoryStore(root), []

    async def get(self, key):
        self.keys.append(key)
        return await self.inner.get(key)

    def status(self, key):
        return self.inner.status(key)


async def test_multiscale_reads_only_visible_chunks_and_a_warm_render_reads_nothing(k, real):
    name, root, _, _ = real
    counting = Counting(str(root))
    counted = f.unique_store_name("count")
    kz.register_store(counted, counting)
    try:
        # Level 2 (250 x 175 px, one chunk across) is chosen; the view shows a corner.
        view = dict(width=100, height=100, camera_view=camera(1 / 0.0005, 0.0001, 0.0001))
        out = await k.render_py(**doc(counted, multiscale(), **view))
        assert out[-1] == 0
        chunks = [key for key in counting.keys if not key.endswith("zarr.json")]
        # Only levels 4 down to 2 are read, one chunk per channel each.
        assert sorted({key.split("/")[0] for key in chunks}) == ["s2", "s3", "s4"]
        assert len(chunks) == 3 * 3
        # Each level's metadata is read once, by the pyramid's description: the tiles are
        # handed theirs.
        metadata = [key for key in counting.keys if key.endswith("zarr.json")]
        assert sorted(metadata) == ["s0/zarr.json", "s1/zarr.json", "s2/zarr.json", "s3/zarr.json", "s4/zarr.json",
                                    "zarr.json"]

        # With the memo on, each worker thread keeps what it read (a request's task moves
        # between threads, so which entries it finds varies): a render whose metadata
        # step ran on a warm thread reads no metadata at all, and fewer chunks.
        warm = []
        for _ in range(24):
            counting.keys.clear()
            out = await k.render_py(**doc(counted, multiscale(), cache_enabled=True, **view))
            assert out[-1] == 0
            if not any(key.endswith("zarr.json") for key in counting.keys):
                warm.append(len(counting.keys))
        assert warm and min(warm) < len(chunks), warm
    finally:
        kz.unregister_store(counted)


async def test_ranges_not_ready_leave_the_coarser_level_showing(k, served):
    name, levels = served("sharded_cyx")
    pending = f.unique_store_name("pending")
    kz.register_store(pending, f.PendingRanges(kz.registered_store(name)))
    try:
        # 64 um across 64 px: level 0 (48 x 64 um of 1 um pixels) is chosen, level 1 under it.
        view = dict(width=64, height=64, camera_view=camera(1 / 64e-6, 24e-6, 32e-6))
        entry = multiscale(channel_settings=channels(3))
        waited = await k.render_py(**doc(pending, entry, **view))
        assert waited[-1] == 0
        out = await k.render_py(**doc(pending, entry, wait_for_store_gets=False, **view))
        assert out[-1] == 1
        pixels = np.frombuffer(out[:-1], np.uint8).reshape(64, 64, 4)
        assert pixels[:, 8:56, 3].min() > 0  # the unsharded coarse level fills the image's place
        assert out != waited
    finally:
        kz.unregister_store(pending)


# ---- multiscale: one level's picture, wherever finer tiles lie --------------------------


def pixels(out, width, height):
    return np.frombuffer(out[:-1], np.uint8).reshape(height, width, 4)


def rasterise(svg, width, height):
    """The SVG document as a renderer paints it, straight-alpha RGBA rows."""
    image = paint_svg(svg[:-1].decode())
    assert image.shape == (height, width, 4)
    return image


def single_level(root, group, level, layer_type, **kw):
    """The single-resolution layer of one pyramid level, placed as the pyramid places it."""
    path = f"{group}/s{level}" if group else f"s{level}"
    scale = f.zarr_json(root, group)["attributes"]["ome"]["multiscales"][0]["datasets"][level]
    scale = scale["coordinateTransformations"][0]["scale"]
    shape = f.level_array(root, path).shape
    order = "cyx" if len(shape) == 3 else "yx"
    return (layer_type, dict(layer_id="one", array_path=path, array_shape=list(shape), array_dimension_order=order,
                             model_matrix=diag(scale[-1] * 1e-6, scale[-2] * 1e-6), **kw))


MASK_STYLE = {"c_index": 0, "filled": False, "stroked": True, "stroke_color": {"color_mode": "Categorical", "color_params": {
    "codes": col(range(700), "Uint32"), "colormap": "Tableau10"}}}


def mask_style(width):
    return dict(MASK_STYLE, stroke_width={"size_mode": "UniformSize", "size_params": width})


LEVEL_CASES = [
    # label, multiscale layer, single-resolution layer (type, group, keys), view
    # Zoomed in past level 0 (2 px a pixel) about a corner of four level-0 tiles: the
    # coarser levels lie under them and must not show.
    ("image at half opacity, zoomed in",
     multiscale(opacity=0.5), ("OmeZarrBitmapLayer", "", dict(channel_settings=channels(3), opacity=0.5)),
     dict(width=100, height=100, camera_view=camera(2e4, 256e-6, 256e-6))),
    ("mask outlines, zoomed in",
     multiscale("OmeZarrBitmaskMultiscaleLayer", group_path="labels/cells", channel_settings=[mask_style(2)]),
     ("OmeZarrBitmaskLayer", "labels/cells", dict(channel_settings=[mask_style(2)])),
     dict(width=100, height=100, camera_view=camera(2e4, 256e-6, 256e-6))),
    # The whole mask at level 1 (one pixel a pixel, 2 x 2 tiles): bands 6 px wide reach
    # across the tile edges.
    ("mask outlines across tile edges, whole view at level 1",
     multiscale("OmeZarrBitmaskMultiscaleLayer", group_path="labels/cells", channel_settings=[mask_style(6)]),
     ("OmeZarrBitmaskLayer", "labels/cells", dict(channel_settings=[mask_style(6)])),
     dict(width=350, height=500, camera_view=camera_xy(1 / 700e-6, 1 / 1000e-6, 350e-6, 500e-6))),
    # Level 1 columns 154 to 254 and rows 100 to 200: the view ends two pixels short of
    # the tile edge at column 256 (and at row 244 below, out of reach), and bands 8 px
    # wide near the right edge meet the gap at columns 260 and 261 of the tile beyond it,
    # which no tile loads.
    ("mask outlines against a tile out of view, level 1",
     multiscale("OmeZarrBitmaskMultiscaleLayer", group_path="labels/cells", channel_settings=[mask_style(8)]),
     ("OmeZarrBitmaskLayer", "labels/cells", dict(channel_settings=[mask_style(8)])),
     dict(width=100, height=100, camera_view=camera(1 / 200e-6, 408e-6, 700e-6))),
]


@pytest.mark.parametrize("label, entry, single, view", LEVEL_CASES, ids=[c[0] for c in LEVEL_CASES])
async def test_a_view_at_one_level_equals_that_levels_single_layer(k, real, label, entry, single, view):
    name, root, _, _ = real
    level = 1 if "level 1" in label else 0
    layer_type, group, keys = single
    one = single_level(root, group, level, layer_type, **keys)
    width, height = view["width"], view["height"]
    ms, ms_svg = await raster_and_svg(k, name, entry, **view)
    expected, expected_svg = await raster_and_svg(k, name, one, **view)
    assert ms[-1] == 0 and pixels(ms, width, height)[..., 3].any()
    assert np.array_equal(pixels(ms, width, height), pixels(expected, width, height))
    drawn = rasterise(ms_svg, width, height)
    assert np.array_equal(drawn, rasterise(expected_svg, width, height))
    # The raster and the SVG tell the same story (within the rounding of blending).
    assert np.abs(drawn.astype(int) - pixels(ms, width, height)).max() <= 2


async def test_a_late_finest_tile_picks_and_draws_each_level_where_it_loaded(k, real):
    name, root, _, _ = real
    slow_name = f.unique_store_name("slow")
    # Level 0 is chosen; the view shows array columns 250 to 350, so level-0 tiles of
    # columns 0 (x < 6 px) and 1; channel 0's chunk of tile column 1 is late.
    view = dict(width=100, height=100, camera_view=camera(1 / 0.0001, 0.0003, 0.0004), timeout=500)
    kz.register_store(slow_name, SlowChunk(str(root), "s0/c/0/2/1", 2.0))
    try:
        level0 = await k.render_py(**doc(name, single_level(root, "", 0, "OmeZarrBitmapLayer",
                                                            channel_settings=channels(3)), **view))
        level1 = await k.render_py(**doc(name, single_level(root, "", 1, "OmeZarrBitmapLayer",
                                                            channel_settings=channels(3)), **view))
        for run in range(3):
            out = await k.render_py(**doc(slow_name, multiscale(), **view))
            assert out[-1] == 1, run
            drawn = pixels(out, 100, 100)
            assert np.array_equal(drawn[:, :6], pixels(level0, 100, 100)[:, :6]), run
            assert np.array_equal(drawn[:, 6:], pixels(level1, 100, 100)[:, 6:]), run
            answers = []
            for x in (2.5, 50.5):
                picked = await k.pick_py(x, 50.5, **doc(slow_name, multiscale(), **view))
                answers.append(picked["layer_results"][0]["layer_id"])
            assert answers == ["img_level0_tile_1_0", "img_level1_tile_0_0"], run
    finally:
        kz.unregister_store(slow_name)


# ---- multiscale SVG: tiles whose edges fall inside output pixels ----------------------


def fill_style():
    return {"c_index": 0, "fill_color": {"color_mode": "Categorical", "color_params": {
        "codes": col(range(700), "Uint32"), "colormap": "Tableau10"}}}


SEAM_CASES = [
    # label, layer, view, slow chunk
    # 1.23 px a level-0 pixel: tile edges at 256 * 1.23 px from the image's corner.
    ("image at a fractional zoom", multiscale(), dict(camera_view=camera(1.23e4, 256e-6, 512e-6)), None),
    ("mask fill at a fractional zoom",
     multiscale("OmeZarrBitmaskMultiscaleLayer", group_path="labels/cells", channel_settings=[fill_style()]),
     dict(camera_view=camera(1.23e4, 256e-6, 512e-6)), None),
    # A late level-0 tile (columns 256 on): level 1 shows in its place, beside the level-0
    # tile on its left, their edge 42.6 px from the plot's.
    ("image with a late finest tile", multiscale(), dict(camera_view=camera(1.23e4, 262e-6, 400e-6), timeout=500),
     "s0/c/0/2/1"),
    # Stretched 0.7 times across: level-0 pixels are 0.7 x 1.1 output pixels. Centred off
    # the micrometre grid: centred on it, every tenth texel edge falls on a row of pixel
    # centres, where either texel is right.
    ("image stretched unevenly", multiscale(), dict(camera_view=camera_xy(0.7e4, 1.1e4, 300.2e-6, 520.3e-6)), None),
]


@pytest.mark.parametrize("label, entry, view, slow", SEAM_CASES, ids=[c[0] for c in SEAM_CASES])
async def test_multiscale_svg_has_no_see_through_seams(k, real, label, entry, view, slow):
    name, root, _, _ = real
    if slow:
        name = f.unique_store_name("slow")
        kz.register_store(name, SlowChunk(str(root), slow, 2.0))
    try:
        ms, ms_svg = await raster_and_svg(k, name, entry, width=100, height=100, **view)
    finally:
        if slow:
            kz.unregister_store(name)
    assert ms[-1] == (1 if slow else 0)
    drawn, painted = pixels(ms, 100, 100), rasterise(ms_svg, 100, 100)
    assert (drawn[..., 3] == 255).sum() > 5000, label
    # Inside the image (every pixel the raster paints whole) the SVG paints whole too.
    see_through = (drawn[..., 3] == 255) & (painted[..., 3] < 255)
    assert not see_through.any(), (label, see_through.sum(), np.argwhere(see_through)[:5])
    assert np.array_equal(drawn[..., 3] == 0, painted[..., 3] == 0), label
    # And with the same colours, but for pixels whose centre lies on a texel edge, where
    # either neighbouring texel is right.
    differ = np.abs(drawn.astype(int) - painted.astype(int)).max(axis=2) > 2
    assert differ.mean() < 0.01, (label, differ.sum())
    # Tile clips are whole output pixels: none is a sliver.
    for rect in ET.fromstring(ms_svg[:-1].decode()).iter(f"{SVG_NS}rect"):
        for key in ("x", "y", "width", "height"):
            assert float(rect.get(key)).is_integer(), (label, rect.attrib)
