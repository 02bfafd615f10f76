"""The Zarr-backed point layers through the real request path, over stores written by
zarr-python: the same pixels, SVG and picks as in-line layers, the automatic radius and
opacity, failures in checking order, and the load time limit."""
from __future__ import annotations

import asyncio
import collections.abc
import itertools
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

import numpy as np
import pytest

from conftest import col, layers
from kelvo_bound import zarr as kz
from svg_raster import ink_box, paint_svg
from test_precision import camera_view

zarr = pytest.importorskip("zarr")

SVG_NS = "{http://www.w3.org/2000/svg}"
_names = itertools.count()

# Five points: four corners of the unit square and one inside; the last code is 2^32 + 1,
# which the layer narrows to 1.
X = [0.0, 1.0, 0.0, 1.0, 0.5]
Y = [0.0, 0.0, 1.0, 1.0, 0.25]
CODES = [0, 1, 2, 3, 2**32 + 1]
VALUES = [0.5, 1.5, 2.5, 3.5, 4.5]


@pytest.fixture
def zstore():
    """A zarr-python memory store registered under a fresh name; yields (name, group)."""
    name = f"zl{next(_names)}"
    store = zarr.storage.MemoryStore()
    kz.register_store(name, store)
    yield name, zarr.open_group(store, mode="w")
    kz.unregister_store(name)


def points_group(g):
    g.create_array("x", data=np.array(X, dtype="f4"))
    g.create_array("y", data=np.array(Y, dtype="f8"))
    g.create_array("codes", data=np.array(CODES, dtype="i8"))
    g.create_array("values", data=np.array(VALUES, dtype="f4"))
    g.create_array("flags", data=np.array([True, False, True, False, True]))
    labels = g.create_array("labels", shape=(3,), dtype=str)
    labels[:] = np.array(["a", "b", "c"], dtype=object)
    g.create_array("counts", data=np.array([1, 2**24 + 1, 3], dtype="i8"))
    return g


def doc(name, *entries, **kw):
    kw.setdefault("stores", {name: {"store_type": "LocalStore", "store_params": {"path": "unused"}}})
    kw.setdefault("aspect_ratio_mode", "Ignore")
    kw.setdefault("cache_enabled", False)  # every request reads the store: no thread decides
    return layers(*entries, **kw)


def zarr_points(**kw):
    return dict(dict(layer_id="pts", x_key="x", y_key="y", color_key="codes"), **kw)


def svg_circles(out):
    root = ET.fromstring(out[:-1].decode())
    return [el.attrib for el in root.iter(SVG_NS + "circle")]


async def test_point_layer_draws_picks_and_writes_svg_as_the_inline_layer(k, zstore):
    name, g = zstore
    points_group(g)
    selection = [{"criteria_mode": "Categorical", "criteria_params": {"codes_key": "codes", "included_codes": [0, 1]}}]
    filtering = [["Quantitative", {"values_key": "values", "max": 4.0}]]
    from_store = ("ZarrPointLayer", zarr_points(selection_criteria=selection, filtering_criteria=filtering,
                                                background_fill_color=[10, 200, 30]))
    # Five points: radius 2.5 and opacity 1 by the automatic rule.
    inline = ("PointLayer", dict(
        layer_id="pts", position_x=col(X), position_y=col(Y, "Float64"),
        point_radius={"size_mode": "UniformSize", "size_params": 2.5},
        fill_opacity={"opacity_mode": "UniformOpacity", "opacity_params": 1.0},
        fill_color={"color_mode": "Categorical",
                    "color_params": {"codes": col([0, 1, 2, 3, 1], "Int32"), "colormap": "Category10"}},
        selection_criteria=[{"criteria_mode": "Categorical",
                             "criteria_params": {"codes": col(CODES, "Int64"), "included_codes": [0, 1]}}],
        filtering_criteria=[{"criteria_mode": "Quantitative",
                             "criteria_params": {"values": col(VALUES), "max": 4.0}}],
        background_fill_color=[10, 200, 30]))
    for fmt in ("Raster", "Vector"):
        ours = await k.render_py(**doc(name, from_store, format=fmt, width=100, height=100))
        theirs = await k.render_py(**doc(name, inline, format=fmt, width=100, height=100))
        assert ours == theirs, fmt
        assert ours[-1] == 0
    svg = await k.render_py(**doc(name, from_store, format="Vector", width=100, height=100))
    assert len(svg_circles(svg)) == 4  # the fifth point is filtered out
    for x, y in [(0, 0), (99, 0), (50, 24), (1, 99), (60, 60)]:
        ours = await k.pick_py(x, y, **doc(name, from_store, width=100, height=100))
        theirs = await k.pick_py(x, y, **doc(name, inline, width=100, height=100))
        assert ours == theirs
        assert ours["layer_results"][0]["layer_id"] == "pts"


def grid_square(n):
    """n x n points covering the unit square, its edges included."""
    xs, ys = np.meshgrid(np.linspace(0, 1, n), np.linspace(0, 1, n))
    return xs.ravel(), ys.ravel()


@pytest.mark.parametrize("label, xs, ys, extra, view, radius, opacity", [
    ("four corners", [0, 1, 0, 1], [0, 0, 1, 1], {}, {}, 2.5, 1.0),
    ("ten thousand over the unit square", "grid", None, {}, {}, 2.0, 0.1),
    ("all x equal", [0.5] * 200, list(np.linspace(0, 1, 200)), {}, dict(device_pixel_ratio=2.0), 1.0, 0.015725492),
    ("a given radius of 50 stays", [0, 1, 0, 1], [0, 0, 1, 1], dict(point_radius=50.0), {}, 50.0, 1.0),
    ("a given radius is not bound by the pixel ratio", [0, 1], [0, 1], dict(point_radius=3.0),
     dict(device_pixel_ratio=0.1), 3.0, 1.0),
    ("both given", [0, 1], [0, 1], dict(point_radius=0.5, point_opacity=0.25), {}, 0.5, 0.25),
])
async def test_automatic_radius_and_opacity(k, zstore, label, xs, ys, extra, view, radius, opacity):
    name, g = zstore
    if xs == "grid":
        xs, ys = grid_square(100)
    g.create_array("x", data=np.asarray(xs, dtype="f4"))
    g.create_array("y", data=np.asarray(ys, dtype="f4"))
    g.create_array("codes", data=np.zeros(len(xs), dtype="i8"))
    out = await k.render_py(**doc(name, ("ZarrPointLayer", zarr_points(**extra)), format="Vector", **view))
    circles = svg_circles(out)
    assert len(circles) == len(xs)
    assert float(circles[0]["r"]) == pytest.approx(radius, rel=1e-6)
    assert float(circles[0].get("fill-opacity", 1)) == pytest.approx(opacity, rel=1e-6)


class RepeatedKeys(collections.abc.Mapping):
    """A mapping whose keys repeat one key, as no dict can."""

    def __init__(self, items):
        self._items = items

    def __getitem__(self, key):
        return dict(self._items)[key]

    def __iter__(self):
        return iter(k for k, _ in self._items)

    def __len__(self):
        return len(self._items)

    def keys(self):
        return [k for k, _ in self._items]

    def values(self):
        return [v for _, v in self._items]


def criterion(params, mode="Categorical"):
    return [{"criteria_mode": mode, "criteria_params": params}]


# In the order the layer checks them: its record, the unit check, the store name, then
# the loads.
FAILURES = [
    ("a string for the parameters", "ZarrPointLayer", "points", {},
     'invalid type: string "points", expected struct ZarrPointLayerParams'),
    ("unit check before the store name", "ZarrPointLayer",
     dict(data_unit_mode_x="Pixels", point_radius_unit_mode_x="Data", point_radius_unit_mode_y="Data",
          store_name="nowhere"), {},
     "point_radius_unit_mode cannot be 'data' when data_unit_mode is 'pixels'"),
    ("store name", "ZarrPointLayer", zarr_points(store_name="nowhere"), {},
     'Zarr layer store_name "nowhere" is not present in the top-level `stores` map'),
    ("no colour key", "ZarrPointLayer", zarr_points(color_key=None), {}, "Color key"),
    ("boolean coordinates", "ZarrPointLayer", zarr_points(x_key="flags"), {},
     "Unsupported zarr data type for point coordinates: bool"),
    ("no such array", "ZarrPointLayer", zarr_points(y_key="nothing"), {}, "Failed to open array at nothing: "),
    ("codes of another type", "ZarrPointLayer", zarr_points(color_key="values"), {},
     "Zarr reader error in ZarrPointLayer prepare: "),
    ("criteria: unknown variant", "ZarrPointLayer", zarr_points(filtering_criteria=criterion({}, "Range")), {},
     "unknown variant `Range`, expected `Categorical` or `Quantitative`"),
    ("criteria: missing key", "ZarrPointLayer",
     zarr_points(selection_criteria=criterion({"included_codes": [1]})), {}, "missing field `codes_key`"),
    ("criteria: code with a fraction", "ZarrPointLayer",
     zarr_points(selection_criteria=criterion({"codes_key": "codes", "included_codes": [1.5]})), {},
     "invalid type: floating point `1.5`, expected a whole number from -9,223,372,036,854,775,808 to 9,223,372,036,854,775,807"),
    ("criteria: flag not a boolean", "ZarrPointLayer",
     zarr_points(selection_criteria=criterion({"values_key": "values", "min_exclusive": 0}, "Quantitative")), {},
     "invalid type: integer `0`, expected a boolean"),
    ("criteria: params array too short", "ZarrPointLayer",
     zarr_points(selection_criteria=[["Quantitative", ["values", 1]]]), {},
     "invalid length 2, expected struct ZarrQuantitativeCriteriaParams with 5 elements"),
    ("criteria: criterion array too short", "ZarrPointLayer", zarr_points(selection_criteria=[["Categorical"]]), {},
     "invalid length 1, expected adjacently tagged enum ZarrEmphasisCriteria"),
    ("criteria: criterion array too long", "ZarrPointLayer",
     zarr_points(selection_criteria=[["Categorical", {"codes_key": "codes", "included_codes": [1]}, 0]]), {},
     "invalid length 3, expected adjacently tagged enum ZarrEmphasisCriteria"),
    ("criteria: array of another length", "ZarrPointLayer",
     zarr_points(filtering_criteria=criterion({"codes_key": "short", "included_codes": [1]})), {},
     "filtering_criteria[0].criteria_params.codes has length 3 but position_x has length 5"),
    ("float32 coordinates in 3-D", "ZarrPoint3dLayer", dict(x_key="x", y_key="y", z_key="y", color_key="codes"), {},
     "Zarr reader error in ZarrPoint3dLayer prepare: "),
    ("float32 values of a bar plot", "ZarrBarPlotLayer", dict(identifier_key="labels", quantity_key="values"), {},
     "Zarr reader error in ZarrBarLayer prepare: "),
    ("no labels array", "ZarrBarPlotLayer", dict(quantity_key="counts"), {}, "Failed to open array at : "),
    ("a string for bar plot parameters", "ZarrBarPlotLayer", "bars", {},
     'invalid type: string "bars", expected struct ZarrBarPlotLayerParams'),
    ("automatic radius with a pixel ratio of 0.1", "ZarrPointLayer", zarr_points(), dict(device_pixel_ratio=0.1),
     "Automatic point radius: its lower bound 20 (2 / device_pixel_ratio 0.1) is above its upper bound 10"),
]


@pytest.mark.parametrize("label, layer_type, params, view, message", FAILURES, ids=[f[0] for f in FAILURES])
async def test_failures(k, zstore, label, layer_type, params, view, message):
    name, g = zstore
    points_group(g)
    g.create_array("short", data=np.array([1, 2, 3], dtype="i8"))
    with pytest.raises(k.TaskPanicError) as e:
        await k.render_py(**doc(name, (layer_type, params), **view))
    assert message in str(e.value)


async def test_a_repeated_key_fails_the_call(k, zstore):
    name, g = zstore
    points_group(g)
    params = RepeatedKeys([("layer_id", "a"), ("x_key", "x"), ("layer_id", "b")])
    with pytest.raises(k.PanicException, match="duplicate field `layer_id`"):
        await k.render_py(**doc(name, ("ZarrPointLayer", params)))


class SlowStore(kz.ByteStore):
    """A zarr-python memory store whose every read first sleeps; logs the keys asked."""

    def __init__(self, inner, delay):
        self.inner, self.delay, self.keys = kz.ZarrPythonStore(inner), delay, []

    async def get(self, key):
        self.keys.append(key)
        await asyncio.sleep(self.delay)
        return await self.inner.get(key)

    def status(self, key):
        return self.inner.status(key)


async def test_time_limit_zero_leaves_the_layer_empty_and_incomplete(k, zstore):
    name, g = zstore
    points_group(g)
    entries = [("ZarrPointLayer", zarr_points()),
               ("ZarrPoint3dLayer", dict(x_key="y", y_key="y", z_key="y", color_key="codes"))]
    for entry in entries:
        out = await k.render_py(**doc(name, entry, timeout=0, width=20, height=20))
        assert out[-1] == 1
        assert not any(out[3:-1:4])  # nothing drawn
        svg = await k.render_py(**doc(name, entry, timeout=0, format="Vector"))
        assert svg[-1] == 1 and not svg_circles(svg)
        picked = await k.pick_py(10, 10, **doc(name, entry, timeout=0, width=20, height=20))
        assert picked["layer_results"] == []


async def test_once_the_timer_wins_no_load_runs_on(k):
    name = f"zs{next(_names)}"
    inner = zarr.storage.MemoryStore()
    points_group(zarr.open_group(inner, mode="w"))
    slow = SlowStore(inner, 0.4)
    kz.register_store(name, slow)
    try:
        out = await k.render_py(**doc(name, ("ZarrPointLayer", zarr_points()), timeout=100))
        assert out[-1] == 1
        asked = list(slow.keys)
        await asyncio.sleep(1.2)  # every fetch started has answered by now
        # The metadata arrived after the loads were dropped: no chunk was ever asked for.
        assert slow.keys == asked
        assert asked and all(key.endswith("zarr.json") for key in asked), asked
        # Without a limit the same request completes.
        out = await k.render_py(**doc(name, ("ZarrPointLayer", zarr_points())))
        assert out[-1] == 0
    finally:
        kz.unregister_store(name)


class PendingRanges(kz.ByteStore):
    """Answers every byte-range peek "not available yet"."""

    def __init__(self, inner):
        self.inner = kz.ZarrPythonStore(inner)

    async def get(self, key):
        return await self.inner.get(key)

    async def get_range(self, key, offset, length):
        return await self.inner.get_range(key, offset, length)

    async def get_suffix(self, key, n):
        return await self.inner.get_suffix(key, n)

    def status(self, key):
        return self.inner.status(key)

    def range_status(self, key, offset, length):
        return kz.PENDING

    def suffix_status(self, key, n):
        return kz.PENDING


async def test_ranges_not_ready_leave_a_layer_reading_part_of_a_shard_incomplete(kt):
    name = f"zp{next(_names)}"
    inner = zarr.storage.MemoryStore()
    g = zarr.open_group(inner, mode="w")
    g.create_array("a", data=np.arange(64, dtype="f8").reshape(8, 8), chunks=(2, 2), shards=(4, 4))
    kz.register_store(name, PendingRanges(inner))
    try:
        subset = ("TestZarrSubsetLayer", dict(path="a", start=[1, 1], shape=[2, 2]))
        whole = ("TestZarrSubsetLayer", dict(path="a", start=[0, 0], shape=[4, 4]))  # one shard, whole
        for entry, wait, status in [(subset, False, 1), (whole, False, 0), (subset, True, 0)]:
            out = await kt.render_py(**doc(name, entry, wait_for_store_gets=wait, format="Vector"))
            assert out[-1] == status, (entry, wait)
    finally:
        kz.unregister_store(name)


async def test_point_3d_layer_draws_as_the_inline_layer_on_the_gpu_only(k, zstore):
    name, g = zstore
    xs, ys, zs, codes = [-0.5, 0.0, 0.5, 0.2], [0.0, 0.5, -0.5, 0.1], [0.0, 0.0, -3.0, 1.0], [0, 1, 2, 2**32 + 3]
    for key, values, dtype in [("x", xs, "f8"), ("y", ys, "f8"), ("z", zs, "f8"), ("codes", codes, "i8")]:
        g.create_array(key, data=np.array(values, dtype=dtype))
    entry = ("ZarrPoint3dLayer", dict(layer_id="cloud", point_radius=4.0, x_key="x", y_key="y", z_key="z",
                                      color_key="codes"))
    inline = ("Point3dLayer", dict(layer_id="cloud", point_radius=4.0, position_x=col(xs), position_y=col(ys),
                                   position_z=col(zs),
                                   fill_color={"color_mode": "Categorical",
                                               "color_params": {"codes": col([0, 1, 2, 3], "Int32"),
                                                                "colormap": "Tableau10"}}))
    step_back = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -5, 1]
    out = await k.render_py(**doc(name, entry, width=60, height=40, camera_view=step_back))
    assert out[-1] == 0
    assert any(out[3:-1:4])
    assert out == await k.render_py(**doc(name, inline, width=60, height=40, camera_view=step_back))
    svg = await k.render_py(**doc(name, entry, format="Vector"))
    assert svg[-1] == 0 and not svg_circles(svg)
    # A pick from Python carries a two-dimensional coordinate, which the layer ignores.
    picked = await k.pick_py(20, 20, **doc(name, entry, width=40, height=40))
    assert picked["layer_results"] == []


@pytest.mark.parametrize("labels", [None, "<U1"], ids=["string", "fixed-width text"])
async def test_bar_plot_draws_and_picks_as_the_inline_bar_plot(k, zstore, labels):
    name, g = zstore
    points_group(g)
    if labels:
        # Labels as numpy writes them by default: texts of a fixed width.
        del g["labels"]
        g.create_array("labels", data=np.array(["a", "b", "c"], dtype=labels))
    from_store = ("ZarrBarPlotLayer", dict(layer_id="bars", identifier_key="labels", quantity_key="counts",
                                          fill_color={"color_mode": "UniformRgb", "color_params": [200, 30, 30]}))
    inline = ("BarPlotLayer", dict(layer_id="bars_bar_plot_sublayer", data_unit_mode_for_identifier_dim="Pixels",
                                   data_unit_mode_for_quantity_dim="Data", orientation="Vertical",
                                   identifier=["a", "b", "c"], quantity=[1, 2**24 + 1, 3],
                                   fill_color={"color_mode": "UniformRgb", "color_params": [200, 30, 30]}))
    view = dict(width=120, height=80, margin_left=20, margin_right=10, margin_top=5, margin_bottom=15)
    for fmt in ("Raster", "Vector"):
        ours = await k.render_py(**doc(name, from_store, format=fmt, **view))
        assert ours[-1] == 0
        assert ours == await k.render_py(**doc(name, inline, format=fmt, **view)), fmt
    picked = await k.pick_py(65, 40, **doc(name, from_store, **view))
    assert picked["layer_results"] == [
        {"layer_id": "bars_bar_plot_sublayer", "info": {"index": "1", "identifier": "b", "quantity": "16777217"}}]


# ---- histograms ----

HISTOGRAM_VIEW = dict(width=500, height=300, margin_left=50, margin_right=50, margin_top=50, margin_bottom=50)


def histogram_group(g):
    g.create_array("h/v", data=np.array([0, 1, 2, 3], dtype="f4"))
    g.create_array("h/group", data=np.array([0, 1, 1, 0], dtype="i8"))


async def test_histogram_draws_as_the_precomputed_histogram_and_answers_brush_and_extent(k, zstore):
    name, g = zstore
    histogram_group(g)
    selected = criterion({"codes_key": "h/group", "included_codes": [1]})
    entry = ("ZarrHistogramLayer", dict(layer_id="h", data_key="h/v", num_bins=3, selection_criteria=selected))
    # 0, 1, 2, 3 in three bins: 3 falls into the last one.
    inline = ("PrecomputedHistogramLayer", dict(layer_id="h_precomputed_histogram_sublayer", orientation="Vertical",
                                                bin_min=0, bin_max=3, num_bins=3, quantity_min=0, quantity_max=2,
                                                quantity=[0, 1, 1], background_quantity=[1, 1, 2]))
    for fmt in ("Raster", "Vector"):
        ours = await k.render_py(**doc(name, entry, format=fmt, **HISTOGRAM_VIEW))
        assert ours[-1] == 0
        assert ours == await k.render_py(**doc(name, inline, format=fmt, **HISTOGRAM_VIEW)), fmt

    extent = await k.extent_py(**doc(name, entry, **HISTOGRAM_VIEW))
    assert extent == {"layer_results": [{"layer_id": "h", "x": (0.0, 3.0), "y": (0.0, 2.0), "z": None}]}
    horizontal = (entry[0], dict(entry[1], orientation="Horizontal"))
    extent = await k.extent_py(**doc(name, horizontal, **HISTOGRAM_VIEW))
    assert extent["layer_results"][0]["x"] == (0.0, 2.0) and extent["layer_results"][0]["y"] == (0.0, 3.0)

    def brush(mode, *xs):
        return {"screen_vertices": [{"x": x, "y": 7} for x in xs], "brush_units_mode_x": "Pixels",
                "brush_units_mode_y": "Data", "brush_mode": mode}

    for label, b, info in [
        ("across", brush("RangeX", 50, 450), {"min": "0", "max": "1"}),
        ("reversed", brush("RangeX", 450, 50), {"min": "0", "max": "1"}),
        ("one vertex", brush("RangeX", 150), {"min": "0.25", "max": "0.25"}),
        ("rectangle", brush("Rect", 50, 450), None),
        ("along y", brush("RangeY", 50, 450), None),
        ("polygon", brush("Polygon", 50, 450, 300), None),
    ]:
        result = await k.brush_py(b, **doc(name, entry, **HISTOGRAM_VIEW))
        if info is None:
            assert result == {"layer_results": []}, label
        else:
            assert result == {"layer_results": [{"layer_id": "h", "info": info, "element_info": {}}]}, label


@pytest.mark.parametrize("backend", [None, "Cpu"])
@pytest.mark.parametrize("values,dtype,x_range", [
    ([2**40 + 7, 2**40 + 8, 2**40 + 9], "i8", (2.0**40 + 7, 2.0**40 + 9)),
    ([-2**33, 2**33], "i8", (-2.0**33, 2.0**33)),
    ([2**63 + 5, 7], "u8", (7.0, 2.0**63)),
    ([np.nan, 1, 2, 3], "f4", (1.0, 3.0)),
    ([1, 2, 3, np.nan], "f8", (1.0, 3.0)),
    ([np.inf, 1, 2, -np.inf, 3], "f4", (1.0, 3.0)),
    ([1, 2, np.inf, 3], "f8", (1.0, 3.0)),
], ids=["2^40+7..9", "+-2^33", "uint64 past 2^63", "NaN first", "NaN last", "+-inf", "+inf in float64"])
async def test_histogram_range_and_counts_come_from_the_values(k, zstore, backend, values, dtype, x_range):
    # 64-bit integers count as themselves, not as their nearest f32 or their low 32 bits;
    # NaN and the infinities are passed over wherever they stand, on the default path as
    # without a GPU.
    name, g = zstore
    g.create_array("v", data=np.array(values, dtype=dtype))
    entry = ("ZarrHistogramLayer", dict(layer_id="h", data_key="v", num_bins=3))
    kw = dict(HISTOGRAM_VIEW, render_backend=backend, compute_backend=backend) if backend else HISTOGRAM_VIEW
    extent = (await k.extent_py(**doc(name, entry, **kw)))["layer_results"][0]
    assert extent["x"] == x_range
    numbers = sum(1 for v in values if np.isfinite(v))
    # Every number is counted once: one bar holds them all when the range is empty.
    assert extent["y"][1] == (numbers if x_range[0] == x_range[1] else 1.0)


_rng = np.random.default_rng(2045)
# 100,000 nanosecond timestamps spread over 10 minutes, as in docs/zarr.md.
TIMESTAMPS = 1_700_000_000_000_000_000 + _rng.integers(0, 600 * 10**9, 100_000)


def numpy_counts(values, bins):
    """numpy.histogram's counts over the range of the numbers; integers over their offsets
    from the minimum, which an f64 holds exactly, so that numpy counts them exactly too."""
    if values.dtype.kind in "iu":
        lo = values.min()
        offsets = (values - lo).astype(np.int64)
        return np.histogram(offsets, bins=bins, range=(0, int(offsets.max())))[0]
    finite = values[np.isfinite(values)]
    return np.histogram(finite, bins=bins)[0]


@pytest.mark.parametrize("backend", [None, "Cpu"])
@pytest.mark.parametrize("label, values", [
    ("100,000 nanosecond timestamps over 10 minutes", TIMESTAMPS),
    ("2^62 + [0, 10^6)", np.int64(2**62) + np.arange(0, 10**6, 20, dtype=np.int64)),
    ("uint64 2^63 + [0, 2^40)", np.uint64(2**63) + _rng.integers(0, 2**40, 50_000).astype(np.uint64)),
    ("float64 seconds over 10 minutes", 1.7e9 + _rng.uniform(0, 600, 20_000)),
    ("float32 with infinities", np.concatenate([_rng.normal(0, 1, 5000), [np.inf, -np.inf, np.inf]]).astype("f4")),
])
async def test_histogram_counts_as_numpy_counts(k, zstore, backend, label, values):
    # The counts numpy makes over the same bins, drawn as a precomputed histogram of them
    # draws, and the range as exact as a Python float holds it.
    name, g = zstore
    g.create_array("v", data=values)
    counts = [int(c) for c in numpy_counts(values, 10)]
    finite = values[np.isfinite(values)] if values.dtype.kind == "f" else values
    lo, hi = finite.min(), finite.max()
    entry = ("ZarrHistogramLayer", dict(layer_id="h", data_key="v", num_bins=10))
    inline = ("PrecomputedHistogramLayer", dict(
        layer_id="h_precomputed_histogram_sublayer", bin_min=float(lo), bin_max=float(hi),
        num_bins=10, quantity_min=0, quantity_max=max(counts), quantity=counts, background_quantity=counts))
    kw = dict(HISTOGRAM_VIEW, render_backend=backend, compute_backend=backend) if backend else HISTOGRAM_VIEW
    for fmt in ("Raster", "Vector") if backend is None else ("Vector",):
        ours = await k.render_py(**doc(name, entry, format=fmt, **kw))
        assert ours[-1] == 0
        assert ours == await k.render_py(**doc(name, inline, format=fmt, **kw)), fmt
    extent = (await k.extent_py(**doc(name, entry, **kw)))["layer_results"][0]
    assert extent["x"] == (float(lo), float(hi))
    assert extent["y"] == (0.0, float(max(counts)))


def test_numpy_counts_the_readme_timestamps_directly_as_over_their_offsets():
    # docs/zarr.md compares with numpy.histogram(timestamps, 10) itself: numpy rounds each
    # to an f64 (256 ns apart there), which moves none of these across an edge.
    direct = np.histogram(TIMESTAMPS, bins=10)[0]
    assert list(direct) == list(numpy_counts(TIMESTAMPS, 10))
    assert all(9_000 < c < 11_000 for c in direct)


async def test_the_readme_timestamps_framed_by_their_extent_show_ten_bars(k, zstore):
    """Ten minutes of nanosecond timestamps at 1.7e18, framed as docs/zarr.md frames them:
    each bin a tenth of the plot wide, where double precision puts its edges (a 32-bit
    float steps by 137 s there, about a fifth of the plot), and as high as its count."""
    name, g = zstore
    g.create_array("t", data=TIMESTAMPS)
    entry = ("ZarrHistogramLayer", dict(layer_id="h", data_key="t", num_bins=10, fill_color=[200, 30, 30]))
    width, height, left, right, top, bottom = 600, 400, 60, 20, 20, 50
    framed = dict(width=width, height=height, margin_left=left, margin_right=right, margin_top=top,
                  margin_bottom=bottom)
    ranges = (await k.extent_py(**doc(name, entry, **framed)))["layer_results"][0]
    (x0, x1), (_, most) = ranges["x"], ranges["y"]
    framed["camera_view"] = camera_view(x0, 0, x1, 1.05 * most)
    counts = numpy_counts(TIMESTAMPS, 10)
    plot_w, plot_h = width - left - right, height - top - bottom
    svg = await k.render_py(**doc(name, entry, format="Vector", **framed))
    bars = [tuple(float(r.get(a)) for a in ("x", "y", "width", "height"))
            for r in ET.fromstring(svg[:-1].decode()).iter(SVG_NS + "rect") if r.get("fill") == "rgb(200, 30, 30)"]
    # Half a pixel in from each edge: bars a pixel apart.
    want = [(j * plot_w / 10 + 0.5, plot_h * (1 - c / (1.05 * most)), plot_w / 10 - 1, plot_h * c / (1.05 * most))
            for j, c in enumerate(counts)]
    assert np.allclose(bars, want, atol=1e-2, rtol=0), bars
    raster = np.frombuffer((await k.render_py(**doc(name, entry, **framed)))[:-1], np.uint8).reshape(height, width, 4)
    red = np.all(raster[height - bottom - 2, :, :3].astype(int) == (200, 30, 30), axis=1)
    starts = np.nonzero(red & ~np.r_[False, red[:-1]])[0]
    assert np.allclose(starts, left + np.arange(10) * plot_w / 10, atol=1), starts
    # A brush over the second bar answers its edges, to a microsecond.
    brushed = {"screen_vertices": [{"x": left + plot_w / 10 * j, "y": 7} for j in (1, 2)],
               "brush_units_mode_x": "Pixels", "brush_units_mode_y": "Data", "brush_mode": "RangeX"}
    info = (await k.brush_py(brushed, **doc(name, entry, **framed)))["layer_results"][0]["info"]
    assert abs(float(info["min"]) - (x0 + (x1 - x0) / 10)) < 1e3, info
    assert abs(float(info["max"]) - (x0 + (x1 - x0) / 5)) < 1e3, info


@pytest.mark.parametrize("dtype", ["f4", "f8"])
async def test_a_histogram_with_infinities_draws_its_bars(k, zstore, dtype):
    # Infinities kept in the range would give it an infinite end: counts in the extent
    # answer, a picture without a bar, status 0. The raster shows the bars the SVG shows.
    name, g = zstore
    values = np.array([np.inf, 0.5, 1.5, 1.5, 2.5, 3.5, 3.5, 3.5, -np.inf, 4.0], dtype=dtype)
    g.create_array("v", data=values)
    entry = ("ZarrHistogramLayer", dict(layer_id="h", data_key="v", num_bins=4, fill_color=[200, 30, 30]))
    # Data 0.5 to 4.0 along x and counts 0 to 4 up, over the plot area inside the margins.
    a, b, c, d = 0.5, 4.0, 0.0, 4.0
    sx, sy = 1 / (b - a), 1 / (d - c)
    width, height = 160, 120
    view = dict(width=width, height=height, margin_left=30, margin_right=10, margin_top=10, margin_bottom=30,
                camera_view=[sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, -1 - sx * (2 * a - 1), -1 - sy * (2 * c - 1), 0, 1])
    raster = await k.render_py(**doc(name, entry, **view))
    svg = await k.render_py(**doc(name, entry, format="Vector", **view))
    assert raster[-1] == 0 and svg[-1] == 0
    # Bins of 0.875 from 0.5: 0.5 | 1.5 1.5 | 2.5 | 3.5 3.5 3.5 4.0 (the maximum in the last).
    heights = [float(r.get("height")) for r in ET.fromstring(svg[:-1].decode()).iter(SVG_NS + "rect")
               if r.get("fill") == "rgb(200, 30, 30)"]
    assert heights == pytest.approx([80 * n / 4 for n in (1, 2, 1, 4)])

    def red(rgba):
        return np.all(np.abs(rgba[:, :, :3].astype(int) - (200, 30, 30)) <= 2, axis=2) & (rgba[:, :, 3] == 255)

    drawn = red(np.frombuffer(raster[:-1], dtype=np.uint8).reshape(height, width, 4))
    painted = red(paint_svg(svg[:-1].decode()))
    # Four bars over half the plot area, the same pixels within their edges.
    assert drawn.sum() > 0.4 * 120 * 80
    assert abs(int(drawn.sum()) - int(painted.sum())) <= 0.05 * painted.sum()
    assert all(abs(x - y) <= 1 for x, y in zip(ink_box(drawn.astype(np.uint8) * 255, 128),
                                                 ink_box(painted.astype(np.uint8) * 255, 128)))
    extent = (await k.extent_py(**doc(name, entry, **view)))["layer_results"][0]
    assert extent["x"] == (0.5, 4.0) and extent["y"] == (0.0, 4.0)


async def test_histogram_never_mixes_two_versions_of_its_data(k):
    # The memo may answer a key with the picture of the data it first saw, but a picture
    # always shows one version of the data: registering the name again over other data,
    # or rewriting the array in place and asking under another key, counts the new values
    # over their own range, background and foreground alike.
    name = f"zl{next(_names)}"

    def registered(values):
        store = zarr.storage.MemoryStore()
        g = zarr.open_group(store, mode="w")
        g.create_array("h/v", data=np.array(values, dtype="f4"))
        g.create_array("h/group", data=np.array([0, 1, 1, 0], dtype="i8"))
        kz.register_store(name, store)
        return g

    def entry(codes):
        selected = criterion({"codes_key": "h/group", "included_codes": codes})
        return ("ZarrHistogramLayer", dict(layer_id="h", data_key="h/v", num_bins=3, cache_data=False,
                                           selection_criteria=selected))

    def inline(lo, hi, background, foreground):
        return ("PrecomputedHistogramLayer", dict(layer_id="h_precomputed_histogram_sublayer", bin_min=lo, bin_max=hi,
                                                  num_bins=3, quantity_min=0, quantity_max=max(background),
                                                  quantity=foreground, background_quantity=background))

    async def drawn(layer, **kw):
        return await k.render_py(**doc(name, layer, format="Vector", **dict(HISTOGRAM_VIEW, **kw)))

    g = registered([0, 1, 2, 3])
    try:
        steps = [
            ("first data", None, [1], inline(0, 3, [1, 1, 2], [0, 1, 1])),
            ("registered again", lambda: registered([0, 0, 0, 30]), [1], inline(0, 30, [3, 0, 1], [2, 0, 0])),
            ("rewritten in place, same key: the earlier picture", lambda: g.create_array(
                "h/v", data=np.array([5, 6, 7, 8], dtype="f4"), overwrite=True), [1], inline(0, 30, [3, 0, 1], [2, 0, 0])),
            ("rewritten in place, another selection", None, [0], inline(5, 8, [1, 1, 2], [1, 0, 1])),
        ]
        for label, change, codes, expected in steps:
            if change:
                g = change() or g
            got = await drawn(entry(codes), cache_enabled=True)
            assert got[-1] == 0, label
            assert got == await drawn(expected), label
    finally:
        kz.unregister_store(name)


_LATE_FOREGROUND = """
import asyncio, logging, sys
import numpy as np, zarr
import kelvo_bound._internal as k
from kelvo_bound import zarr as kz

messages = []
class Collect(logging.Handler):
    def emit(self, record):
        messages.append((record.name, record.levelno, record.getMessage()))
logger = logging.getLogger("kelvo_core.bindings.python")
logger.setLevel(logging.INFO)
logger.addHandler(Collect())

class LateCodes(kz.ByteStore):
    def __init__(self, inner):
        self.inner = kz.ZarrPythonStore(inner)
    async def get(self, key):
        if key.startswith("group/"):
            await asyncio.sleep(2)
        return await self.inner.get(key)
    def status(self, key):
        return self.inner.status(key)

inner = zarr.storage.MemoryStore()
g = zarr.open_group(inner, mode="w")
g.create_array("v", data=np.array([0, 1, 2, 3], dtype="f4"))
g.create_array("group", data=np.array([0, 1, 1, 0], dtype="i8"))
kz.register_store("late", LateCodes(inner))
params = dict(layer_id="h", data_key="v", num_bins=3,
              selection_criteria=[["Categorical", {"codes_key": "group", "included_codes": [1]}]])
# The camera frames the three bins, 0 to 3 across and counts to 4 up: the SVG leaves out
# the bars that cannot touch the view.
doc = dict(width=500, height=300, margin_left=50, margin_right=50, margin_top=50, margin_bottom=50,
           format="Vector", timeout=300, cache_enabled=False, aspect_ratio_mode="Ignore",
           camera_view=[1 / 3, 0, 0, 0, 0, 1 / 4, 0, 0, 0, 0, 1, 0, -2 / 3, -3 / 4, 0, 1],
           stores={"late": {"store_type": "LocalStore", "store_params": {"path": "-"}}},
           plot_type="LayeredPlot",
           plot_params={"layers": [{"layer_type": "ZarrHistogramLayer", "layer_params": params}]})

async def main():
    return await k.render_py(**doc)

out = asyncio.run(main())
sys.stdout.write(repr((out[-1], out[:-1].decode(), messages)))
"""


def test_a_late_foreground_leaves_the_background_bars_and_is_logged():
    # The logging bridge fixes a target's level when it first sees it, so the logger is
    # set up in a process of its own before the first record.
    done = subprocess.run([sys.executable, "-c", _LATE_FOREGROUND], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    status, svg, messages = eval(done.stdout)
    assert status == 1
    assert messages == [("kelvo_core.bindings.python", 20,
                         "Other error during ZarrHistogramLayer prepare (foreground histogram): "
                         "the load time limit passed")]
    root = ET.fromstring(svg)
    bars = [r.get("fill") for r in root.iter(SVG_NS + "rect") if r.get("fill")]
    assert bars == ["rgb(200, 200, 200)"] * 3  # the background bars only
    # Both axes: ticks down from the bottom edge and left from the left edge.
    lines = [{k: float(v) for k, v in line.attrib.items() if k[0] in "xy"} for line in root.iter(SVG_NS + "line")]
    assert any(t["x1"] == t["x2"] and t["y1"] == 250 and t["y2"] > 250 for t in lines)
    assert any(t["y1"] == t["y2"] and t["x1"] == 50 and t["x2"] < 50 for t in lines)
