"""Every form a refusal shows is one the library then takes.

A message that says what to write instead is pasted as written: its form is cut out of the
message, evaluated with the reader's own objects bound to the names it uses (`array`, `x`,
`tuples`, `store`), put where the refused value stood, and the document is drawn again.
"""

from __future__ import annotations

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


def bars(quantity):
    return {"layer_id": "b", "orientation": "Vertical", "data_unit_mode_for_identifier_dim": "Data",
            "data_unit_mode_for_quantity_dim": "Data", "identifier": [str(i) for i in range(N)],
            "quantity": quantity}


def precomputed(quantity):
    return {"layer_id": "p", "num_bins": N, "quantity": quantity}


def per_point_colour(mode, content):
    return points(fill_color={"color_mode": mode, "color_params": content})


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


def form(message: str, pattern: str) -> str:
    found = re.search(pattern, message)
    assert found, f"no form matching {pattern!r} in: {message}"
    return found[1]


COLUMN = r"a column is (\{.*?\}), and a list"  # the column form of an array-like's hint
LIST = r", and a list of numbers (\S+)$"  # the list form of the same hint
NUMPY = r"\(numpy: (\S+)\)"  # the form of a buffer's refusal

series = pd.Series(np.linspace(0.1, 0.9, N))
times = np.datetime64("2024-05-01T00:00:00") + np.arange(N) * np.timedelta64(90, "s")
flat = np.linspace(0.1, 0.9, N)

# (label, the refused layer, where the form is in the message, names it uses, the layer with it)
HINTS = [
    ("a Series as a column's values", ("PointLayer", points(position_x={"dtype": "Float32", "values": series})),
     COLUMN, {"x": series}, lambda fix: ("PointLayer", points(position_x=fix))),
    ("a Series where a column goes", ("PointLayer", points(position_x=series)),
     COLUMN, {"x": series}, lambda fix: ("PointLayer", points(position_x=fix))),
    ("a Series as a histogram's data", ("HistogramLayer", histogram(series)),
     LIST, {"x": series}, lambda fix: ("HistogramLayer", histogram(fix))),
    ("an array where a column goes", ("PointLayer", points(position_x=flat)),
     COLUMN, {"array": flat}, lambda fix: ("PointLayer", points(position_x=fix))),
    ("an array as a histogram's data", ("HistogramLayer", histogram(flat)),
     LIST, {"array": flat}, lambda fix: ("HistogramLayer", histogram(fix))),
    ("an array as a bar plot's quantities", ("BarPlotLayer", bars(flat)),
     LIST, {"array": flat}, lambda fix: ("BarPlotLayer", bars(fix))),
    ("an array as a precomputed histogram's counts", ("PrecomputedHistogramLayer", precomputed(flat)),
     LIST, {"array": flat}, lambda fix: ("PrecomputedHistogramLayer", precomputed(fix))),
    ("the column form where a list of numbers goes", ("HistogramLayer", histogram(flat)),
     COLUMN, {"array": flat}, None),
    ("an array of booleans where a column goes", ("PointLayer", points(position_x=flat > 0.5)),
     COLUMN, {"array": flat > 0.5}, lambda fix: ("PointLayer", points(position_x=fix))),
    ("a memoryview of booleans", ("PointLayer", points(position_x={"dtype": "Uint8", "values": (flat > 0.5).data})),
     NUMPY, {"array": flat > 0.5}, lambda fix: ("PointLayer", points(position_x={"dtype": "Uint8", "values": fix}))),
    ("a short memoryview of booleans", ("HistogramLayer", histogram(np.ones(3, bool).data)),
     NUMPY, {"array": np.ones(3, bool)}, lambda fix: ("HistogramLayer", histogram(fix))),
    ("a memoryview of half floats", ("HistogramLayer", histogram(flat.astype(np.float16).data)),
     NUMPY, {"array": flat.astype(np.float16)}, lambda fix: ("HistogramLayer", histogram(fix))),
    ("a memoryview of two dimensions", ("HistogramLayer", histogram(flat.reshape(3, 4).data)),
     NUMPY, {"array": flat.reshape(3, 4)}, lambda fix: ("HistogramLayer", histogram(fix))),
    ("an array of times where a column goes", ("PointLayer", points(position_x=times)),
     COLUMN, {"array": times}, lambda fix: ("PointLayer", points(position_x=fix))),
    ("a Series of times as a column's values",
     ("PointLayer", points(position_x={"dtype": "Int64", "values": pd.Series(times)})),
     COLUMN, {"x": pd.Series(times)}, lambda fix: ("PointLayer", points(position_x=fix))),
]


@pytest.mark.parametrize("label, refused, where, names, fixed", HINTS, ids=[h[0] for h in HINTS])
async def test_the_form_a_refusal_shows_is_taken(k, label, refused, where, names, fixed):
    message = await refusal(k, layers(refused))
    fix = eval(form(message, where), {"numpy": np, **names})
    if fixed is None:
        # Shown for a column, not for a list of numbers: the list's own refusal then says so.
        later = await refusal(k, layers(("HistogramLayer", histogram(fix))))
        assert later.endswith('a list of numbers goes here, not a column: its "values" alone'), later
        fix = fix["values"]
        fixed = lambda fix: ("HistogramLayer", histogram(fix))  # noqa: E731
    await drawn(k, layers(fixed(fix)))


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


async def test_a_store_given_as_its_path_shows_its_entry_and_its_registration(k, cells):
    message = await refusal(k, layers(from_cells("cells"), stores={"cells": cells}))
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
