"""Every form a refusal shows is one the library then takes, and keeps the values given.

A message that says what to write instead is pasted as written: its form is cut out of the
message, evaluated with the refused object bound to the name it uses (`array`, `x`,
`tuples`, `store`), put where the refused value stood, and the document is drawn again.
Where the right values can be written by hand, the picture drawn from the form is the
picture of those values: text stays text, codes stay codes, times keep their fractions of
a second and numbers their width.
"""

from __future__ import annotations

import asyncio
import datetime
import pathlib
import re

import numpy as np
import pandas as pd
import pytest

import kelvo_bound
import kelvo_bound.zarr as kz
from conftest import col, layers

N = 12  # elements of every layer


def points(**extra):
    xy = np.linspace(0.1, 0.9, N).tolist()
    return {"position_x": col(xy), "position_y": col(xy), **extra}


def histogram(data):
    return {"layer_id": "h", "orientation": "Vertical", "num_bins": 4, "data": data}


NAMES = [f"g{i}" for i in range(N)]


def bars(quantity, identifier=NAMES):
    return {"layer_id": "b", "orientation": "Vertical", "data_unit_mode_for_identifier_dim": "Data",
            "data_unit_mode_for_quantity_dim": "Data", "identifier": identifier, "quantity": quantity}


def precomputed(quantity):
    return {"layer_id": "p", "num_bins": N, "quantity": quantity}


def per_point_colour(mode, content):
    return points(fill_color={"color_mode": mode, "color_params": content})


def texts(text_vec):
    xy = np.linspace(0.1, 0.9, N).tolist()
    return {"text_vec": text_vec, "position_x": col(xy), "position_y": col(xy)}


def axis(domain):
    return {"position": "Bottom", "domain": domain}


def triangle(**extra):
    return {"polygons": col([0.1, 0.1, 0.9, 0.1, 0.5, 0.9]), "polygon_offsets": col([0, 3], "Uint32"), **extra}


def camera_view(x0, x1):
    """[x0, x1] across, [0, 1] up."""
    sx = 1 / (x1 - x0)
    return [sx, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, sx * (1 - x0 - x1), 0, 0, 1]


async def refusal(k, doc) -> str:
    """The message of the call or the request that refuses `doc`."""
    with pytest.raises(BaseException) as e:
        await k.render_py(**doc)
    assert isinstance(e.value, (k.PanicException, k.TaskPanicError)), e.value
    return str(e.value)


async def drawn(k, doc) -> bytes:
    out = await k.render_py(**doc)
    assert out[-1] == 0
    return out


async def svg(k, entry, view=None) -> bytes:
    """The layer drawn as SVG, where every value it was given shows: a point's x, a text, an
    axis's tick labels. `view` frames [x0, x1] across."""
    framing = {"camera_view": camera_view(*view)} if view else {}
    return await drawn(k, layers(entry, format="Vector", render_backend="Cpu", compute_backend="Cpu", width=200,
                                 height=100, **framing))


def form(message: str, pattern: str) -> str:
    found = re.search(pattern, message)
    assert found, f"no form matching {pattern!r} in: {message}"
    return found[1]


def paste(written: str):
    """The form as code: what it makes of the refused object, bound to the name it uses."""
    return lambda refused: eval(written, {"numpy": np, "pandas": pd, "datetime": datetime, "x": refused,
                                          "array": refused})


COLUMN = r"a column is (\{.*?\}), and a list"  # the column form of an array-like's hint
LIST = r", and a list of numbers (\S+)$"  # the list form of the same hint
LIST_HERE = r"a list of numbers here: (\S+)$"  # the hint where a list of numbers goes, never a column
TEXTS = r"goes in as a list of (?:texts|its labels): (\S+)$"  # an array-like's hint where texts go
NUMPY = r"\(numpy: (\S+)\)"  # the form of a buffer's refusal
SCALAR = r"a Python (?:int|float|bool): (.+)$"  # the form of a value of another library's type

series = pd.Series(np.linspace(0.1, 0.9, N))
times = np.datetime64("2024-05-01T00:00:00") + np.arange(N) * np.timedelta64(90, "s")
flat = np.linspace(0.1, 0.9, N)

words = [f"w{i}" for i in range(N)]
kinds = pd.Series([["b", "c", "a"][i % 3] for i in range(N)], dtype="category")  # codes 1, 2, 0, ...
# Half a second apart from 2024-05-01 08:00 UTC, in nanoseconds: 32 bits, or whole seconds,
# would draw them elsewhere.
t0 = np.datetime64("2024-05-01T08:00:00", "ns")
stamps = t0 + np.arange(N) * np.timedelta64(500, "ms")
ns = stamps.view("int64")
ns_view = (float(ns[0]), float(ns[-1]))
ms = stamps.astype("datetime64[ms]")
seconds = ns / 1e9
s_view = (seconds[0], seconds[-1])
berlin = pd.Series(stamps).dt.tz_localize("UTC").dt.tz_convert("Europe/Berlin")
days = [datetime.date(2024, 5, 1) + datetime.timedelta(days=i) for i in range(N)]
day_seconds = [(d - datetime.date(1970, 1, 1)).days * 86400 for d in days]
aware = [datetime.datetime(2024, 5, 1, 8, tzinfo=datetime.timezone.utc) + datetime.timedelta(milliseconds=500 * i)
         for i in range(N)]
naive = [datetime.datetime(2024, 5, 1, 8, 0, 0, 250_000), datetime.datetime(2024, 5, 1, 9, 0, 0, 750_000)]
durations = [np.timedelta64(250, "ms"), np.timedelta64(9750, "ms")]
big_seconds = seconds.astype(">f8")
big_ns = ns.astype(">i8")


def each(refused, fix):
    """The form applied to every element of a list, refused at its first."""
    return [fix(x) for x in refused]


def row(label, refused, where, fixed, right=None, view=None):
    """A refused layer entry; where its form is in the message; the entry with the form,
    made from `fix`, what the form makes of the refused object; and the entry written by
    hand with the right values, whose picture the form's must be (framed by `view`)."""
    return pytest.param(refused, where, fixed, right, view, id=label)


HINTS = [
    row("a Series as a column's values", ("PointLayer", points(position_x={"dtype": "Float32", "values": series})),
        COLUMN, lambda fix: ("PointLayer", points(position_x=fix(series)))),
    row("a Series where a column goes", ("PointLayer", points(position_x=series)),
        COLUMN, lambda fix: ("PointLayer", points(position_x=fix(series)))),
    row("a Series as a histogram's data", ("HistogramLayer", histogram(series)),
        LIST_HERE, lambda fix: ("HistogramLayer", histogram(fix(series))),
        ("HistogramLayer", histogram(series.tolist()))),
    row("an array where a column goes", ("PointLayer", points(position_x=flat)),
        COLUMN, lambda fix: ("PointLayer", points(position_x=fix(flat)))),
    row("an array as a histogram's data", ("HistogramLayer", histogram(flat)),
        LIST_HERE, lambda fix: ("HistogramLayer", histogram(fix(flat))), ("HistogramLayer", histogram(flat.tolist()))),
    row("an array as a bar plot's quantities", ("BarPlotLayer", bars(flat)),
        LIST_HERE, lambda fix: ("BarPlotLayer", bars(fix(flat))), ("BarPlotLayer", bars(flat.tolist()))),
    row("an array as a precomputed histogram's counts", ("PrecomputedHistogramLayer", precomputed(flat)),
        LIST_HERE, lambda fix: ("PrecomputedHistogramLayer", precomputed(fix(flat))),
        ("PrecomputedHistogramLayer", precomputed(flat.tolist()))),
    row("an array of booleans where a column goes", ("PointLayer", points(position_x=flat > 0.5)),
        COLUMN, lambda fix: ("PointLayer", points(position_x=fix(flat > 0.5)))),
    row("a memoryview of booleans", ("PointLayer", points(position_x={"dtype": "Uint8", "values": (flat > 0.5).data})),
        NUMPY, lambda fix: ("PointLayer", points(position_x={"dtype": "Uint8", "values": fix(flat > 0.5)}))),
    row("a short memoryview of booleans", ("HistogramLayer", histogram(np.ones(3, bool).data)),
        NUMPY, lambda fix: ("HistogramLayer", histogram(fix(np.ones(3, bool))))),
    row("a memoryview of half floats", ("HistogramLayer", histogram(flat.astype(np.float16).data)),
        NUMPY, lambda fix: ("HistogramLayer", histogram(fix(flat.astype(np.float16))))),
    row("a memoryview of two dimensions", ("HistogramLayer", histogram(flat.reshape(3, 4).data)),
        NUMPY, lambda fix: ("HistogramLayer", histogram(fix(flat.reshape(3, 4))))),
    row("an array of times where a column goes", ("PointLayer", points(position_x=times)),
        COLUMN, lambda fix: ("PointLayer", points(position_x=fix(times)))),
    row("a Series of times as a column's values",
        ("PointLayer", points(position_x={"dtype": "Int64", "values": pd.Series(times)})),
        COLUMN, lambda fix: ("PointLayer", points(position_x=fix(pd.Series(times))))),
    # Texts stay texts.
    row("a Series of texts as a text layer's texts", ("TextLayer", texts(pd.Series(words))),
        TEXTS, lambda fix: ("TextLayer", texts(fix(pd.Series(words)))), ("TextLayer", texts(words))),
    row("an array of texts as a text layer's texts", ("TextLayer", texts(np.array(words))),
        TEXTS, lambda fix: ("TextLayer", texts(fix(np.array(words)))), ("TextLayer", texts(words))),
    row("an Index of texts as a bar plot's names", ("BarPlotLayer", bars(flat.tolist(), pd.Index(NAMES))),
        TEXTS, lambda fix: ("BarPlotLayer", bars(flat.tolist(), fix(pd.Index(NAMES)))),
        ("BarPlotLayer", bars(flat.tolist()))),
    row("a categorical Series as a bar plot's names",
        ("BarPlotLayer", bars(flat.tolist(), pd.Series(NAMES, dtype="category"))),
        TEXTS, lambda fix: ("BarPlotLayer", bars(flat.tolist(), fix(pd.Series(NAMES, dtype="category")))),
        ("BarPlotLayer", bars(flat.tolist()))),
    # Categories are drawn by their codes.
    row("a categorical Series as category codes",
        ("PointLayer", per_point_colour("Categorical", {"codes": kinds, "colormap": "Category10"})),
        COLUMN,
        lambda fix: ("PointLayer", per_point_colour("Categorical", {"codes": fix(kinds), "colormap": "Category10"})),
        ("PointLayer", per_point_colour("Categorical", {"codes": col(kinds.cat.codes.tolist(), "Int32"),
                                                        "colormap": "Category10"}))),
    # Times keep their fractions of a second.
    row("a list of pandas timestamps as a column's values",
        ("PointLayer", points(position_x={"dtype": "Int64", "values": list(pd.Series(stamps))})),
        SCALAR,
        lambda fix: ("PointLayer", points(position_x={"dtype": "Int64", "values": each(pd.Series(stamps), fix)})),
        ("PointLayer", points(position_x=col(ns.tolist(), "Int64"))), ns_view),
    row("a list of numpy times as a column's values",
        ("PointLayer", points(position_x={"dtype": "Int64", "values": list(ms)})),
        SCALAR, lambda fix: ("PointLayer", points(position_x={"dtype": "Int64", "values": each(ms, fix)})),
        ("PointLayer", points(position_x=col(ms.view("int64").tolist(), "Int64"))),
        (float(ms.view("int64")[0]), float(ms.view("int64")[-1]))),
    row("a Series of times with a time zone where a column goes", ("PointLayer", points(position_x=berlin)),
        COLUMN, lambda fix: ("PointLayer", points(position_x=fix(berlin))),
        ("PointLayer", points(position_x=col(ns.tolist(), "Int64"))), ns_view),
    row("a list of dates as a column's values",
        ("PointLayer", points(position_x={"dtype": "Int64", "values": days})),
        SCALAR, lambda fix: ("PointLayer", points(position_x={"dtype": "Int64", "values": each(days, fix)})),
        ("PointLayer", points(position_x=col(day_seconds, "Int64"))), (day_seconds[0], day_seconds[-1])),
    row("a list of datetimes with a time zone as a column's values",
        ("PointLayer", points(position_x={"dtype": "Float64", "values": aware})),
        SCALAR, lambda fix: ("PointLayer", points(position_x={"dtype": "Float64", "values": each(aware, fix)})),
        ("PointLayer", points(position_x=col(seconds.tolist(), "Float64"))), s_view),
    row("numpy times as an axis's domain", ("AxisLinearLayer", axis([times[0], times[-1]])),
        SCALAR, lambda fix: ("AxisLinearLayer", axis(each([times[0], times[-1]], fix))),
        ("AxisLinearLayer", axis(times[[0, -1]].view("int64").tolist()))),
    row("numpy durations as an axis's domain", ("AxisLinearLayer", axis(durations)),
        SCALAR, lambda fix: ("AxisLinearLayer", axis(each(durations, fix))), ("AxisLinearLayer", axis([250, 9750]))),
    row("datetimes without a time zone as an axis's domain", ("AxisLinearLayer", axis(naive)),
        SCALAR, lambda fix: ("AxisLinearLayer", axis(each(naive, fix))),
        ("AxisLinearLayer", axis([t.replace(tzinfo=datetime.timezone.utc).timestamp() for t in naive]))),
    # Numbers keep their kind and their width.
    row("a numpy boolean as a polygon's fill switch", ("PolygonLayer", triangle(filled=np.True_)),
        SCALAR, lambda fix: ("PolygonLayer", triangle(filled=fix(np.True_))), ("PolygonLayer", triangle(filled=True))),
    row("an array of no dimension as a size",
        ("PointLayer", points(point_radius={"size_mode": "UniformSize", "size_params": np.array(4.5)})),
        SCALAR, lambda fix: ("PointLayer", points(point_radius={"size_mode": "UniformSize",
                                                                "size_params": fix(np.array(4.5))})),
        ("PointLayer", points(point_radius={"size_mode": "UniformSize", "size_params": 4.5}))),
    row("a big-endian memoryview of 64-bit floats",
        ("PointLayer", points(position_x={"dtype": "Float64", "values": big_seconds.data})),
        NUMPY, lambda fix: ("PointLayer", points(position_x={"dtype": "Float64", "values": fix(big_seconds)})),
        ("PointLayer", points(position_x=col(seconds.tolist(), "Float64"))), s_view),
    row("a big-endian memoryview of 64-bit integers",
        ("PointLayer", points(position_x={"dtype": "Int64", "values": big_ns.data})),
        NUMPY, lambda fix: ("PointLayer", points(position_x={"dtype": "Int64", "values": fix(big_ns)})),
        ("PointLayer", points(position_x=col(ns.tolist(), "Int64"))), ns_view),
]


@pytest.mark.parametrize("refused, where, fixed, right, view", HINTS)
async def test_the_form_a_refusal_shows_is_taken(k, refused, where, fixed, right, view):
    message = await refusal(k, layers(refused))
    entry = fixed(paste(form(message, where)))
    if right is None:
        await drawn(k, layers(entry))
        return
    assert await svg(k, entry, view) == await svg(k, right, view)


async def test_a_column_where_a_list_of_numbers_goes_is_told_its_values_alone(k):
    column = {"dtype": "Float32", "values": flat.data}
    later = await refusal(k, layers(("HistogramLayer", histogram(column))))
    assert later.endswith('a list of numbers goes here, not a column: its "values" alone'), later
    await drawn(k, layers(("HistogramLayer", histogram(column["values"]))))


RGB_FORM = r"per-element colours are (\{.*?\}\}\}), rgb holding"
FROM_ARRAY = r"from an \(n, 3\) uint8 array: (\S+);"
FROM_TUPLES = r"from \(r, g, b\) tuples: (\[.*?\])\)"
rgb = (np.arange(3 * N).reshape(N, 3) * 7 % 256).astype(np.uint8)
tuples = [tuple(c) for c in rgb.tolist()]

COLOURS = [
    ("(r, g, b) tuples as the content", per_point_colour("InstancedRgb", tuples), FROM_TUPLES),
    ("an (n, 3) array as the content", per_point_colour("InstancedRgb", rgb), FROM_ARRAY),
    ("its memoryview as the content", per_point_colour("InstancedRgbInterleaved", rgb.data), FROM_ARRAY),
    ("its flattened memoryview as the content", per_point_colour("InstancedRgb", rgb.ravel().data), FROM_ARRAY),
    ("a column without its field", per_point_colour("InstancedRgbInterleaved", col(rgb.ravel().tolist(), "Uint8")),
     FROM_ARRAY),
]


@pytest.mark.parametrize("label, params, source", COLOURS, ids=[c[0] for c in COLOURS])
async def test_per_element_colours_refused_show_their_modes(k, label, params, source):
    message = await refusal(k, layers(("PointLayer", params)))
    values = eval(form(message, source), {"numpy": np, "array": rgb, "tuples": tuples})
    mode = eval(form(message, RGB_FORM), {"rgb": values})
    svg = await drawn(k, layers(("PointLayer", points(fill_color=mode)), format="Vector", render_backend="Cpu",
                                compute_backend="Cpu"))
    # Each point takes its own colour.
    assert all(f'fill="rgb({r}, {g}, {b})"'.encode() in svg for r, g, b in tuples), svg[:600]


@pytest.fixture
def cells(tmp_path, monkeypatch):
    """A Zarr hierarchy "cells.zarr" of point columns in the working folder; registered
    names are dropped afterwards."""
    zarr = pytest.importorskip("zarr")
    monkeypatch.chdir(tmp_path)
    group = zarr.open_group("cells.zarr", mode="w")
    group.create_array("x", data=np.linspace(0.1, 0.9, N).astype("float32"))
    group.create_array("y", data=np.linspace(0.1, 0.9, N).astype("float32"))
    group.create_array("c", data=np.arange(N, dtype="int64") % 3)
    before = set(kz.registered_store_names())
    yield "cells.zarr"
    for name in set(kz.registered_store_names()) - before:
        kz.unregister_store(name)


def from_cells(store_name):
    return ("ZarrPointLayer", {"store_name": store_name, "x_key": "x", "y_key": "y", "color_key": "c"})


@pytest.mark.parametrize("as_given", [str, pathlib.Path], ids=["text", "pathlib.Path"])
async def test_a_store_given_as_its_path_shows_its_entry_and_its_registration(k, cells, as_given):
    message = await refusal(k, layers(from_cells("cells"), stores={"cells": as_given(cells)}))
    entry, register = re.search(r"a store is (\{.*\}\}), read once registered: (.*)$", message).groups()
    exec(register, {"kelvo_bound": kelvo_bound})
    await drawn(k, layers(from_cells("cells"), stores={"cells": eval(entry)}))


@pytest.mark.parametrize("stores", [None, {"unseen": {"store_type": "LocalStore", "store_params": {"path": "x"}}}])
async def test_a_store_never_registered_shows_its_registration(k, cells, stores):
    doc = layers(from_cells("unseen"), **({"stores": stores} if stores else {}))
    message = await refusal(k, doc)
    register = form(message, r"register it before the request: (kelvo_bound\.zarr\.register_store\(.*?\))")
    exec(register, {"kelvo_bound": kelvo_bound, "store": cells})
    await drawn(k, doc)


async def test_a_numpy_number_in_a_list_is_written_as_the_hint_says(k):
    values = list(np.linspace(0.1, 0.9, N).astype(np.float32))
    message = await refusal(k, layers(("PointLayer", points(position_x=col(values)))))
    write = form(message, r"write a number as a Python float: (float\(x\))")
    await drawn(k, layers(("PointLayer", points(position_x=col([eval(write, {"x": x}) for x in values])))))


async def test_a_path_in_a_store_entry_is_written_as_text(k, cells):
    kz.register_store("cells", cells)
    entry = {"store_type": "LocalStore", "store_params": {"path": pathlib.Path(cells)}}
    message = await refusal(k, layers(from_cells("cells"), stores={"cells": entry}))
    path = paste(form(message, r"write a path as text: (\S+)$"))(entry["store_params"]["path"])
    written = {"store_type": "LocalStore", "store_params": {"path": path}}
    await drawn(k, layers(from_cells("cells"), stores={"cells": written}))


@pytest.fixture(scope="module")
def genes(tmp_path_factory):
    """The store name and the AnnData of a small table written to Zarr."""
    tables = pytest.importorskip("adata_tables")
    adata = tables.make_adata(3)
    path = tmp_path_factory.mktemp("genes") / "table.zarr"
    tables.write_table(path, 3, adata)
    kz.register_store("genes", str(path))
    yield "genes", adata
    kz.unregister_store("genes")


async def test_a_dot_plot_given_an_index_of_genes_draws_those_genes(k, genes):
    store, adata = genes
    names = adata.var_names[:4]

    def dots(var_names):
        return ("AdataZarrDotPlotLayer", {"layer_id": "d", "store_name": store, "groupby": "cell_type",
                                          "var_names": var_names})

    message = await refusal(k, layers(dots(names)))
    fixed = dots(paste(form(message, TEXTS))(names))
    assert await svg(k, fixed) == await svg(k, dots(list(names)))


ramp = {"values": col(np.linspace(0, 1, N).tolist())}


@pytest.mark.parametrize("entry, colormap", [
    (lambda colormap: ("PointLayer", points(fill_color={"color_mode": "Quantitative",
                                                        "color_params": {**ramp, **colormap}})),
     {"colormap": "viridis_r"}),
    (lambda colormap: ("LegendColormapQuantitativeLayer", {"title": "v", **colormap}), {"colormap": "Magma_r"}),
], ids=["a colour mode", "a colormap legend"])
async def test_a_reversed_colormap_name_shows_the_reverse_switch(k, entry, colormap):
    message = await refusal(k, layers(entry(colormap)))
    written = eval(form(message, r"a reversed colormap is (\{.*?\})$"))
    stem = colormap["colormap"][:-2]
    right = {"colormap": stem[0].upper() + stem[1:], "reverse": True}
    assert await svg(k, entry(written)) == await svg(k, entry(right))


@pytest.mark.parametrize("call, result", [
    (lambda kelvo, doc: kelvo.render_py(**doc), bytes),
    (lambda kelvo, doc: kelvo.pick_py(50, 50, **doc), dict),
], ids=["render_py", "pick_py"])
def test_a_request_without_a_running_loop_shows_how_to_run_it(k, call, result):
    doc = layers(("PointLayer", points()))
    with pytest.raises(RuntimeError) as e:
        call(k, doc)
    steps = form(str(e.value), r"run from plain code by asyncio.run: (.*) \(a notebook")
    # Each step as written, one after another, as a script would hold them.
    scope = {"asyncio": asyncio, "doc": doc, "x": 50, "y": 50}
    for step in steps.split(", then "):
        exec(step, scope)
    answer = [v for name, v in scope.items() if name not in ("asyncio", "doc", "x", "y", "main", "kelvo")
              and not name.startswith("__")]
    assert len(answer) == 1 and isinstance(answer[0], result), scope.keys()


def test_a_folder_given_as_a_store_name_shows_the_name_first(cells):
    folder = pathlib.Path(cells)
    with pytest.raises(TypeError) as refused:
        kz.register_store(folder, folder)
    register = form(str(refused.value), r"its folder second: (kelvo_bound\.zarr\.register_store\(.*?\))$")
    exec(register, {"kelvo_bound": kelvo_bound, "x": folder})
    assert "cells" in kz.registered_store_names()


@pytest.mark.parametrize("label, times", [
    ("numpy times", np.array(["2024-05-01T08:00", "NaT", "2024-05-01T08:02"] * (N // 3), dtype="datetime64[s]")),
    ("a pandas Series", pd.Series(pd.to_datetime(["2024-05-01 08:00", None, "2024-05-01 08:02"] * (N // 3)))),
    ("a pandas Series with a time zone",
     pd.Series(pd.to_datetime(["2024-05-01 08:00", None, "2024-05-01 08:02"] * (N // 3))).dt.tz_localize("UTC")),
    ("numpy durations", np.array([60, "NaT", 120] * (N // 3), dtype="timedelta64[s]")),
])
async def test_missing_times_are_named_before_the_form_that_would_place_them_far_off(k, label, times):
    # NaT's bits read as the least Int64: the count form alone would draw each missing
    # time 292 years before 1970, where the document means no value.
    message = await refusal(k, layers(("PointLayer", points(position_x=times))))
    assert re.search(rf"holds {N // 3} missing (times|durations) \(NaT\), which no number stands for: leave them "
                     r"out of every column first; then ", message), (label, message)
    kept = times[~pd.isna(times)]
    fixed = paste(form(message, COLUMN))(kept)
    expected = (kept.to_numpy("datetime64[ns]") if isinstance(kept, pd.Series) else kept).view("int64")
    assert np.asarray(fixed["values"]).tolist() == expected.tolist(), label
