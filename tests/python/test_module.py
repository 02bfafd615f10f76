"""The extension module, its request frame and its failure convention."""
import asyncio
import collections.abc
import dataclasses
import inspect
import logging
import math
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from conftest import col, layers, _testing_dir

FUNCTIONS = [
    ("log_info", "(s)"),
    ("render_py", "(**kwds)"),
    ("pick_py", "(screen_x, screen_y, **kwds)"),
    ("brush_py", "(brush_params, **kwds)"),
    ("extent_py", "(**kwds)"),
    ("render_to_script_py", "(**kwds)"),
]


def test_functions_in_order_with_their_signatures(k):
    names = [n for n, v in vars(k).items() if callable(v) and not isinstance(v, type)]
    assert names == [n for n, _ in FUNCTIONS]
    for name, signature in FUNCTIONS:
        fn = getattr(k, name)
        assert fn.__text_signature__ == signature
        assert str(inspect.signature(fn)) == signature
        assert fn.__doc__  # under the signature, which help() shows first


def test_exception_classes(k):
    assert k.PanicException.__bases__ == (BaseException,)
    assert issubclass(k.TaskPanicError, Exception)


def test_log_info_reaches_python_logging_with_cached_level():
    # The bridge judges a target's level when it first sees the target, and any earlier
    # record of it in this process (a bar plot's pick logs one) would have fixed it, so
    # this runs in a process of its own.
    done = run_python("""
        import logging
        import kelvo_bound._internal as k
        records = []
        class Collect(logging.Handler):
            def emit(self, record):
                records.append((record.name, record.levelno, record.getMessage()))
        logger = logging.getLogger("kelvo_core.bindings.python")
        logger.setLevel(logging.INFO)
        logger.addHandler(Collect())
        k.log_info("x")
        # Raising the level in Python later does not stop records of that target.
        logger.setLevel(logging.ERROR)
        k.log_info("still")
        print(records)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str([("kelvo_core.bindings.python", 20, "x"), ("kelvo_core.bindings.python", 20, "still")])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda k: k.render_py(1), "render_py() takes 0 positional arguments but 1 was given"),
        (lambda k: k.pick_py(1), "pick_py() missing required argument 'screen_y' (pos 2)"),
        (lambda k: k.pick_py(1, 2, screen_x=3), "argument for pick_py() given by name ('screen_x') and position (1)"),
        (lambda k: k.pick_py("a", 2), "pick_py() argument 'screen_x' must be a real number, not str"),
        # log_info names the argument concerned, `s` or the unexpected keyword.
        (lambda k: k.log_info(3), "log_info() argument 's' must be str, not int"),
        (lambda k: k.log_info(s=3), "log_info() argument 's' must be str, not int"),
        (lambda k: k.log_info("x", t=1), "log_info() got an unexpected keyword argument 't'"),
        (lambda k: k.log_info(s="x", t=1), "log_info() got an unexpected keyword argument 't'"),
        (lambda k: k.log_info("x", s="y"), "argument for log_info() given by name ('s') and position (1)"),
        (lambda k: k.log_info(), "log_info() missing required argument 's' (pos 1)"),
        (lambda k: k.brush_py(), "brush_py() missing required argument 'brush_params' (pos 1)"),
    ],
)
def test_argument_errors_are_type_errors(k, call, message):
    with pytest.raises(TypeError) as e:
        call(k)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "doc, message",
    [
        (dict(width=100.0), "width: invalid type: floating point `100.0`, expected a whole number from 0 to 4,294,967,295"),
        (dict(width=-1), "width: invalid value: integer `-1`, expected a whole number from 0 to 4,294,967,295"),
        (dict(width=4294967296), "width: invalid value: integer `4294967296`, expected a whole number from 0 to 4,294,967,295"),
        (dict(width=10), "missing field `plot_type`"),
        (dict(plot_type="LayeredPlot"), "missing field `plot_params`"),
        (dict(plot_params={"layers": []}), "missing field `plot_type`"),
        (layers(format="vector"), "unknown variant `vector`, expected `Raster` or `Vector`"),
        (layers(format={"Raster": 1, "Vector": 2}), "expected map with a single key"),
        (layers(format=3), "expected a string or a map with a single key"),
        (layers(render_backend="gpu"), "unknown variant `gpu`, expected `Gpu` or `Cpu`"),
        (layers(view_mode="2D"), "unknown variant `2D`, expected `2d` or `3d`"),
        (layers(camera_view=[1.0] * 15), "invalid length 15, expected an array of length 16"),
        (layers(camera_view="abcdefghijklmnop"), "must be real number, not str"),
        (layers(plot_id=None), "'NoneType' object cannot be converted to 'str'"),
        (layers(unused=print), "unsupported type: builtin_function_or_method"),
        (dict(plot_type="Other", plot_params={"layers": []}), "unknown variant `Other`, expected `LayeredPlot`"),
        (dict(plot_type=1, plot_params={"layers": []}), "invalid value: integer `1`"),
        (dict(plot_type="LayeredPlot", plot_params={}), "missing field `layers`"),
        (dict(plot_type="LayeredPlot", plot_params=[[], []]), "invalid length 2"),
        (dict(plot_type="LayeredPlot", plot_params={"layers": [["PointLayer"]]}), "invalid length 1"),
        (dict(plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": "PointLayer"}]}), "missing field `layer_params`"),
        (layers(stores={1: {}}), "store names must be text, got int"),
    ],
)
def test_unreadable_documents_raise_the_panic_exception(k, doc, message):
    with pytest.raises(BaseException) as e:
        k.render_py(**doc)
    assert type(e.value) is k.PanicException
    assert not isinstance(e.value, Exception)
    assert str(e.value).startswith("result check failed: ")
    assert message in str(e.value)


BRUSH = dict(brush_units_mode_x="Pixels", brush_units_mode_y="Pixels", brush_mode="Rect")
PLOT_FORM = '; a plot is plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": ..., "layer_params": {...}}, ...]}'


@pytest.mark.parametrize(
    "label, call, text",
    [
        ("negative size", lambda k: k.render_py(**layers(width=-10)), "width: invalid value: integer `-10`, expected a whole number from 0 to 4,294,967,295"),
        ("fractional size", lambda k: k.render_py(**layers(width=64.5)), "width: invalid type: floating point `64.5`, expected a whole number from 0 to 4,294,967,295"),
        ("size as text", lambda k: k.render_py(**layers(height="100")), 'height: invalid type: string "100", expected a whole number from 0 to 4,294,967,295'),
        ("time limit as float", lambda k: k.render_py(**layers(timeout=1.0)), "timeout: invalid type: floating point `1.0`, expected a whole number from 0 to 4,294,967,295"),
        ("camera element", lambda k: k.render_py(**layers(camera_view=[1.0] * 15 + ["x"])),
         "camera_view[15]: must be real number, not str"),
        ("margin as text", lambda k: k.render_py(**layers(margin_top="2")), "margin_top: must be real number, not str"),
        ("store without its description", lambda k: k.render_py(**layers(stores={"s": {"store_type": "MemoryStore"}})),
         "stores.s: missing field `store_params`"),
        ("store description without its field",
         lambda k: k.render_py(**layers(stores={"my store": {"store_type": "MemoryStore", "store_params": {"text": "x"}}})),
         'stores["my store"].store_params: missing field `message`'),
        ("layer entry", lambda k: k.render_py(plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": "PointLayer"}]}),
         "plot_params.layers[0]: missing field `layer_params`"),
        ("layer entry as a pair", lambda k: k.render_py(plot_type="LayeredPlot", plot_params=[[("PointLayer", {}), ("PointLayer",)]]),
         "plot_params[0][1]: invalid length 1, expected struct LayerParams with 2 elements"),
        ("value in a layer's parameters",
         lambda k: k.render_py(**layers(("PointLayer", {"position_x": {"dtype": "Float32", "values": [1.0, object()]}}))),
         "plot_params.layers[0].layer_params.position_x.values[1]: unsupported type: object; a document holds None, "
         "booleans, numbers, texts, bytes, sequences, sets, mappings and dataclass instances"),
        ("brush vertex", lambda k: k.brush_py(dict(BRUSH, screen_vertices=[{"x": 1, "y": 2}, {"x": 1}]), **layers()),
         "brush_params.screen_vertices[1]: missing field `y`"),
        # The mistakes of a first day: each message names the key and shows what to write.
        ("document key itself", lambda k: k.render_py(width=10), "missing field `plot_type`" + PLOT_FORM),
        ("layer list as the plot's parameters",
         lambda k: k.render_py(plot_type="LayeredPlot", plot_params=[{"layer_type": "PointLayer", "layer_params": {}}]),
         "plot_params[0]: invalid type: map, expected a sequence" + PLOT_FORM),
        ("brush without a unit mode",
         lambda k: k.brush_py({"screen_vertices": [], "brush_units_mode_y": "Pixels", "brush_mode": "RangeX"},
                              **layers()),
         'brush_params: missing field `brush_units_mode_x`; a brush is {"screen_vertices": [{"x": 150, "y": 0}, '
         '{"x": 250, "y": 0}], "brush_units_mode_x": "Pixels", "brush_units_mode_y": "Pixels", "brush_mode": '
         '"RangeX"}, its vertices in canvas pixels from the bottom-left corner'),
    ],
)
def test_document_errors_name_where_the_value_stood(k, label, call, text):
    with pytest.raises(BaseException) as e:
        call(k)
    assert type(e.value) is k.PanicException, label
    assert str(e.value) == "result check failed: " + text, label


# What the errors about a column's form add, so that a plain list is met with the form wanted.
COLUMN_FORM = '; a column is {"dtype": "Float32", "values": [...]}'


@pytest.mark.parametrize(
    "label, entries, text",
    [
        ("NaN in a column given as a list", [("PointLayer", {"position_x": col([0.5, 0.5, 0.5, float("nan")])})],
         "plot_params.layers[0].layer_params.position_x.values[3]: invalid type: null, expected a finite number"),
        ("bare column for InstancedOpacity",
         [("RectLayer", {}), ("PointLayer", {"fill_opacity": {"opacity_mode": "InstancedOpacity", "opacity_params": [1.99, 0.5]}})],
         "plot_params.layers[1].layer_params.fill_opacity.opacity_params: invalid length 2, expected fewer elements in array"),
        ("bare column for a column's values",
         [("PointLayer", {"fill_opacity": {"opacity_mode": "InstancedOpacity", "opacity_params": {"values": [1.99, 0.5]}}})],
         "plot_params.layers[0].layer_params.fill_opacity.opacity_params.values: "
         "invalid type: floating point `1.99`, expected variant identifier" + COLUMN_FORM),
        # A plain list where a column goes, short or long enough to be read as one typed array.
        ("plain list for a polygon's offsets",
         [("PolygonLayer", {"polygons": col([0, 0, 1, 0, 0, 1]), "polygon_offsets": [0, 3]})],
         "plot_params.layers[0].layer_params.polygon_offsets: invalid type: integer `0`, expected variant identifier"
         + COLUMN_FORM),
        ("long plain list for positions",
         [("PointLayer", {"position_x": [0.5] * 100, "position_y": col([0.5] * 100)})],
         "plot_params.layers[0].layer_params.position_x: "
         "invalid type: floating point `0.5`, expected variant identifier" + COLUMN_FORM),
        ("lower-case dtype", [("PointLayer", {"position_x": {"dtype": "float32", "values": [0.5]}})],
         "plot_params.layers[0].layer_params.position_x: unknown variant `float32`, expected one of `Uint8`, "
         "`Uint16`, `Uint32`, `Uint64`, `Int8`, `Int16`, `Int32`, `Int64`, `Float32`, `Float64`" + COLUMN_FORM),
        ("RGBA colour", [("PointLayer", {"fill_color": {"color_mode": "UniformRgb", "color_params": [255, 0, 0, 128]}})],
         "plot_params.layers[0].layer_params.fill_color.color_params: invalid length 4, expected fewer elements in "
         "array; a colour is [r, g, b] from 0 to 255; its opacity is a key of its own (fill_opacity for fill_color)"),
        ("RGBA background colour", [("LineLayer", {"background_stroke_color": [200, 200, 200, 128]})],
         "plot_params.layers[0].layer_params.background_stroke_color: invalid length 4, expected fewer elements in "
         "array; a colour is [r, g, b] from 0 to 255; its opacity is a key of its own (fill_opacity for fill_color)"),
        ("bare colour", [("RectLayer", {"stroke_color": [255, 0, 0]})],
         "plot_params.layers[0].layer_params.stroke_color: invalid type: integer `255`, expected variant identifier; "
         'a colour is {"color_mode": "UniformRgb", "color_params": [255,0,0]}'),
        ("bare radius on a PointLayer", [("PointLayer", {"point_radius": 5})],
         "plot_params.layers[0].layer_params.point_radius: invalid type: integer `5`, expected adjacently tagged enum "
         'SizeMode; a size is {"size_mode": "UniformSize", "size_params": 5}'),
        ("bare opacity", [("LineLayer", {"stroke_opacity": 0.5})],
         "plot_params.layers[0].layer_params.stroke_opacity: invalid type: floating point `0.5`, expected adjacently "
         'tagged enum OpacityMode; an opacity is {"opacity_mode": "UniformOpacity", "opacity_params": 0.5}'),
        ("points as curve commands", [("CurveLayer", {"commands": [[0.1, 0.2], [0.3, 0.4]]})],
         "plot_params.layers[0].layer_params.commands[0]: invalid type: floating point `0.1`, expected variant "
         'identifier; a command is ["line_to", x, y] or {"type": "line_to", "x": x, "y": y}, a path starts with '
         '["move_to", x, y]'),
        ("numbers as curve commands", [("CurveLayer", {"commands": [0.0, 0.5]})],
         "plot_params.layers[0].layer_params.commands[0]: invalid type: floating point `0.0`, expected internally "
         'tagged enum PathCommand; a command is ["line_to", x, y] or {"type": "line_to", "x": x, "y": y}, a path '
         'starts with ["move_to", x, y]'),
    ],
)
async def test_layer_parameter_errors_name_where_the_value_stood(k, label, entries, text):
    with pytest.raises(k.TaskPanicError) as e:
        await k.render_py(**layers(*entries))
    assert str(e.value).endswith(": " + text), (label, str(e.value))


RATIO = "device_pixel_ratio: invalid value: {}, expected a number above 0 that a 32-bit float holds"
HISTOGRAM = "plot_params.layers[0].layer_params.{}: invalid value: floating point `{}`, expected a finite number"


def _histogram(**ends):
    return layers(("HistogramLayer", dict(layer_id="h", orientation="Vertical", data=[1, 2, 2, 3], num_bins=2, **ends)),
                  format="Vector")


# A value that is not a number where one is wanted is refused by its key, whatever form it
# takes: the document's pixel ratio when the call reads it, a layer's field when the
# request reads the layer (as null it would read as a field left out: other bars).
@pytest.mark.parametrize(
    "label, doc, text",
    [
        ("ratio NaN", layers(device_pixel_ratio=math.nan), RATIO.format("floating point `NaN`")),
        ("ratio inf", layers(device_pixel_ratio=math.inf), RATIO.format("floating point `inf`")),
        ("ratio -1", layers(device_pixel_ratio=-1), RATIO.format("integer `-1`")),
        ("ratio 0", layers(device_pixel_ratio=0), RATIO.format("integer `0`")),
        ("ratio -0.0", layers(device_pixel_ratio=-0.0), RATIO.format("floating point `-0.0`")),
        ("ratio past a 32-bit float", layers(device_pixel_ratio=1e39),
         RATIO.format("floating point `1000000000000000000000000000000000000000.0`")),
        ("histogram data_min NaN", _histogram(data_min=math.nan, data_max=4), HISTOGRAM.format("data_min", "NaN")),
        ("histogram data_max inf", _histogram(data_min=0, data_max=math.inf), HISTOGRAM.format("data_max", "inf")),
        ("histogram data_min -inf alone", _histogram(data_min=-math.inf), HISTOGRAM.format("data_min", "-inf")),
        ("a style's uniform size NaN",
         layers(("PointLayer", {"point_radius": {"size_mode": "UniformSize", "size_params": math.nan}}), format="Vector"),
         "plot_params.layers[0].layer_params.point_radius.size_params: invalid value: floating point `NaN`, "
         "expected a finite number"),
    ],
)
async def test_a_value_that_is_not_a_number_is_refused_by_its_key(k, label, doc, text):
    with pytest.raises(BaseException) as e:
        await k.render_py(**doc)
    expected = ("result check failed: " if label.startswith("ratio") else "request task panicked: ") + text
    assert str(e.value) == expected, label


async def test_a_ratio_above_0_and_a_field_left_out_are_taken(k):
    for ratio in (2, 0.5, 1e-30):
        assert (await k.render_py(**layers(device_pixel_ratio=ratio, format="Vector")))[-1] == 0
    # None leaves a field out: the range is the data's, as with no data_min at all.
    assert await k.render_py(**_histogram(data_min=None, data_max=4)) == await k.render_py(**_histogram())


class _Column(collections.abc.Sequence):
    """A registered sequence that is neither a list nor a tuple."""

    def __init__(self, *items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        return len(self.items)


class _Frozen(collections.abc.Mapping):
    def __getitem__(self, key):
        return {"b": 1, "a": 2}[key]

    def __iter__(self):
        return iter(["b", "a"])

    def __len__(self):
        return 2


@dataclasses.dataclass
class _Point:
    y: float
    x: float


@dataclasses.dataclass
class _MappingDataclass(collections.abc.Mapping):
    """Registered as a mapping: read through the mapping, not through its fields."""

    hidden: int

    def __getitem__(self, key):
        return {"shown": 1}[key]

    def __iter__(self):
        return iter(["shown"])

    def __len__(self):
        return 1


@pytest.mark.parametrize(
    "value, expected",
    [
        ([1.5, float("nan"), float("inf"), -float("inf"), 2], "[1.5,null,null,null,2]"),
        ((1, -2, 2**64 - 1, -(2**63)), "[1,-2,18446744073709551615,-9223372036854775808]"),
        ([True, None, "t", 0.5], '[true,null,"t",0.5]'),
        (_Column(1, 2.5, "c"), '[1,2.5,"c"]'),
        (frozenset([3]), "[3]"),
        (_Frozen(), '{"b":1,"a":2}'),
        (_Point(y=1, x=float("nan")), '{"y":1,"x":null}'),
        (_MappingDataclass(hidden=5), '{"shown":1}'),
        ({"n": [[1.0, 2], (3,)]}, '{"n":[[1.0,2],[3]]}'),
    ],
    ids=["floats", "ints", "scalars", "sequence", "set", "mapping", "dataclass", "mapping-dataclass", "nested"],
)
async def test_layer_params_reach_the_layer_as_json(kt, value, expected):
    doc = layers(("TestProbeLayer", {"v": value}))
    info = (await kt.pick_py(0, 0, **doc))["layer_results"][0]["info"]
    assert info["params"] == '{"v":%s}' % expected


async def test_plot_params_refuse_only_inside_layer_params(kt):
    # Bytes and keys that are not text are plain data outside the layers' parameters.
    doc = dict(plot_type="LayeredPlot",
               plot_params={"layers": [{"layer_type": "TestProbeLayer", "layer_params": {}, "note": b"x", 1: 2}],
                            "title": b"t", 2: None})
    assert (await kt.extent_py(**doc))["layer_results"][0]["layer_id"] == "probe"
    pair = dict(plot_type="LayeredPlot", plot_params=[[("TestProbeLayer", {"v": float("nan")})]])
    info = (await kt.pick_py(0, 0, **pair))["layer_results"][0]["info"]
    assert info["params"] == '{"v":null}'


@pytest.mark.parametrize(
    "params, message",
    [
        ({"v": b"x"}, "invalid type: byte array"),
        ({"v": {1: "x"}}, "object member names must be text, got int"),
        ({"v": 2**64}, "integer does not fit in 64 bits"),
        ({"v": object()}, "unsupported type: object"),
    ],
)
def test_unreadable_layer_params_fail_the_call(k, params, message):
    with pytest.raises(BaseException) as e:
        k.render_py(**layers(("PointLayer", params)))
    assert type(e.value) is k.PanicException
    assert message in str(e.value)


async def test_list_shrinking_while_read_is_safe(kt):
    values = [1.0, None, 2.0, 3.0]

    class Shrinker(collections.abc.Mapping):
        def __getitem__(self, key):
            del values[1:]
            return 0

        def __iter__(self):
            return iter(["k"])

        def __len__(self):
            return 1

    values[1] = Shrinker()
    info = (await kt.pick_py(0, 0, **layers(("TestProbeLayer", {"v": values}))))["layer_results"][0]["info"]
    assert info["params"] == '{"v":[1.0,{"k":0}]}'


def test_truth_test_that_raises_fails_the_call_with_that_error(k):
    class Bad:
        def __bool__(self):
            raise ValueError("no truth here")

    with pytest.raises(BaseException) as e:
        k.render_py(**layers(cache_enabled=Bad()))
    assert type(e.value) is ValueError
    assert str(e.value) == "no truth here"
    assert e.value.__notes__ == ["raised while kelvo read cache_enabled"]


class _RaisingItems(collections.abc.Sequence):
    """A sequence whose second item raises what it was given."""

    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i == 1:
            raise self.error
        if i > 2:
            raise IndexError(i)
        return 1.0


class _RaisingMapping(collections.abc.Mapping):
    def __init__(self, error):
        self.error = error

    def __getitem__(self, key):
        raise self.error

    def __iter__(self):
        return iter(["k"])

    def __len__(self):
        return 1


class _LyingLength(collections.abc.Sequence):
    """Reports 2**40 items and holds three."""

    def __len__(self):
        return 2**40

    def __getitem__(self, i):
        if i > 2:
            raise IndexError(i)
        return 1.0


class _LyingMapping(collections.abc.Mapping):
    def __getitem__(self, key):
        return 1.0

    def __iter__(self):
        return iter(["k"])

    def __len__(self):
        return 2**40


# Errors raised by the caller's own objects while the document is read reach the caller
# as themselves (Ctrl-C above all), with a note naming where the value stood.
@pytest.mark.parametrize(
    "label, error, call, where",
    [
        ("Ctrl-C in a layer's column", KeyboardInterrupt(),
         lambda k, bad: k.render_py(**layers(("PointLayer", {"position_x": {"dtype": "Float32", "values": bad}}))),
         "plot_params.layers[0].layer_params.position_x.values"),
        ("Ctrl-C in a camera matrix", KeyboardInterrupt(), lambda k, bad: k.render_py(**layers(camera_view=bad)),
         "camera_view"),
        ("Ctrl-C in a mapping's value", KeyboardInterrupt(),
         lambda k, bad: k.render_py(**layers(("PointLayer", _RaisingMapping(bad.error)))),
         "plot_params.layers[0].layer_params"),
        ("Ctrl-C in a brush vertex list", KeyboardInterrupt(),
         lambda k, bad: k.brush_py(dict(BRUSH, screen_vertices=bad), **layers()), None),
        ("Ctrl-C in a script's document", KeyboardInterrupt(),
         lambda k, bad: k.render_to_script_py(code_format="Json", **layers(("PointLayer", {"v": bad}))),
         "plot_params.layers[0].layer_params.v"),
        ("SystemExit", SystemExit(4),
         lambda k, bad: k.render_py(**layers(("PointLayer", {"v": bad}))), "plot_params.layers[0].layer_params.v"),
        ("an error of the caller's own class", LookupError("no such item"),
         lambda k, bad: k.render_py(**layers(("PointLayer", {"v": bad}))), "plot_params.layers[0].layer_params.v"),
    ],
    ids=lambda v: v if isinstance(v, str) and not v.startswith("plot_params") and v != "camera_view" else "",
)
def test_errors_the_callers_objects_raise_while_read_reach_the_caller_as_themselves(k, label, error, call, where):
    with pytest.raises(BaseException) as e:
        call(k, _RaisingItems(error))
    assert e.value is error, (label, repr(e.value))
    if where is not None:
        assert f"raised while kelvo read {where}" in (getattr(e.value, "__notes__", None) or [""])[0], label


@pytest.mark.parametrize(
    "label, value, where, message",
    [
        ("sequence", _LyingLength(), "plot_params.layers[0].layer_params.v",
         "invalid length: the sequence yields 3 elements, but its length reports 1099511627776"),
        ("mapping", _LyingMapping(), "plot_params.layers[0].layer_params.v",
         "invalid length: the mapping yields 1 elements, but its length reports 1099511627776"),
    ],
)
def test_a_length_that_lies_fails_naming_where_the_value_stood(k, label, value, where, message):
    with pytest.raises(BaseException) as e:
        k.render_py(**layers(("PointLayer", {"v": value})))
    assert type(e.value) is k.PanicException, label
    assert str(e.value) == f"result check failed: {where}: {message}", label


def test_document_read_before_loop_check(k):
    # No running loop: an unreadable document still reports the panic, a readable one
    # raises asyncio's RuntimeError.
    with pytest.raises(BaseException) as e:
        k.render_py(width=1.5)
    assert type(e.value) is k.PanicException
    with pytest.raises(RuntimeError) as e:
        k.render_py()
    assert str(e.value).startswith("no running event loop; a request is awaited inside a coroutine, run from plain "
                                   "code by asyncio.run: import kelvo_bound._internal as kelvo, then async def main(): "
                                   "return await kelvo.render_py(**doc), then rgba = asyncio.run(main())")


async def test_value_forms_are_accepted(kt):
    # Forms that must all read: enums as one-entry maps, bools for integers, tuples,
    # plot_params before plot_type, integer plot type, layers as pairs, dataclasses.
    import dataclasses

    @dataclasses.dataclass
    class Plot:
        layers: list

    docs = [
        dict(plot_params={"layers": []}, plot_type="LayeredPlot", width=True, height=1),
        dict(plot_type=0, plot_params=Plot(layers=[["TestProbeLayer", {"layer_id": "a"}]]), format={"Raster": None}),
        dict(plot_type=b"LayeredPlot", plot_params=[[]], camera_view=tuple(range(16)), device_pixel_ratio=2),
        dict(plot_type={"LayeredPlot": None}, plot_params={"layers": []}, schema_version=None, margin_left=3,
             svg_include_document="no", wait_for_store_gets=None, cache_enabled=0),
    ]
    for doc in docs:
        result = await kt.extent_py(**doc)
        assert "layer_results" in result


async def test_default_render_is_transparent(k):
    out = await k.render_py()
    assert len(out) == 40001
    assert out == bytes(40001)


@pytest.mark.parametrize("name, closest", [
    ("Polygons", "PolygonLayer"),
    ("pointlayer", "PointLayer"),
    ("PointLayer ", "PointLayer"),
    ("Histogram", "HistogramLayer"),
    ("ZarrHistogram", "ZarrHistogramLayer"),
])
async def test_unregistered_layer_type_fails_naming_every_type_closest_first(k, name, closest):
    awaitable = k.render_py(**layers((name, {})))
    with pytest.raises(k.TaskPanicError) as e:
        await awaitable
    prefix = f"request task panicked: Unknown layer type: {name}; the layer types, closest first: "
    assert str(e.value).startswith(prefix)
    listed = str(e.value)[len(prefix):].split(", ")
    assert listed[0] == closest
    shipped = {n for n in k.render_py.__doc__.replace(",", " ").split() if n.endswith("Layer") and n[0].isupper()}
    assert shipped <= set(listed) and len(listed) == len(set(listed))


@pytest.mark.parametrize("label, doc, message", [
    ("an array where a column goes", layers(("PointLayer", {"position_x": np.zeros(3)})),
     'plot_params.layers[0].layer_params.position_x: unsupported type: numpy.ndarray; an array goes in as its '
     'memoryview: a column is {"dtype": "Float64", "values": array.data}, and a list of numbers array.data'),
    ("an array as a column's values", layers(("PointLayer", {"position_x": {"dtype": "Float32", "values": np.zeros(3)}})),
     "plot_params.layers[0].layer_params.position_x.values: unsupported type: numpy.ndarray; an array goes in as "),
    ("a numpy float", layers(("PointLayer", {"position_x": {"dtype": "Float32", "values": [np.float32(1)]}})),
     "position_x.values[0]: unsupported type: numpy.float32; write a number as a Python float: float(x)"),
    ("a numpy integer", layers(("PointLayer", {"point_shape_mode": np.int64(1)})),
     "point_shape_mode: unsupported type: numpy.int64; write a whole number as a Python int: int(x)"),
    ("a numpy type as a column's type", layers(("PointLayer", {"position_x": {"dtype": np.float32, "values": [0.5]}})),
     'position_x.dtype: unsupported type: type; an element type is named by text: "Float32"'),
    ("a numpy dtype as a column's type", layers(("PointLayer", {"position_x": {"dtype": np.dtype("uint16"), "values": []}})),
     'position_x.dtype: unsupported type: numpy.dtypes.UInt16DType; an element type is named by text: "Uint16"'),
    ("a numpy type no column holds", layers(("PointLayer", {"position_x": {"dtype": np.float16, "values": []}})),
     'position_x.dtype: unsupported type: type; an element type is named by text, one of "Uint8", "Uint16", '
     '"Uint32", "Uint64", "Int8", "Int16", "Int32", "Int64", "Float32", "Float64"'),
    ("a memoryview as curve commands", layers(("CurveLayer", {"commands": np.zeros(6).data})),
     "commands: unsupported type: memoryview; commands are a list such as "),
    ("an array as curve commands", layers(("CurveLayer", {"commands": np.zeros((3, 2))})),
     'commands: unsupported type: numpy.ndarray; commands are a list such as [["move_to", x0, y0], ["line_to", x1, '
     'y1], ...]: from an (n, 2) array xy, [["move_to" if i == 0 else "line_to", x, y] for i, (x, y) in '
     "enumerate(xy.tolist())]"),
    ("any other object", layers(("PointLayer", {"position_x": object()})),
     "position_x: unsupported type: object; a document holds None, booleans, numbers, texts, bytes, sequences, sets, "
     "mappings and dataclass instances"),
])
def test_a_value_of_an_unread_type_is_refused_saying_what_to_write(k, label, doc, message):
    with pytest.raises(BaseException) as e:
        k.render_py(**doc)
    assert type(e.value) is k.PanicException, label
    assert message in str(e.value), label


async def test_the_fix_shown_for_an_array_of_curve_commands_draws_the_curve(k):
    with pytest.raises(BaseException) as e:
        k.render_py(**layers(("CurveLayer", {"commands": np.zeros((3, 2))})))
    fix = str(e.value).split("from an (n, 2) array xy, ", 1)[1]
    commands = eval(fix, {"xy": np.array([[0.1, 0.1], [0.9, 0.1], [0.5, 0.9]])})
    svg = await k.render_py(**layers(("CurveLayer", {"commands": commands}), format="Vector", render_backend="Cpu",
                                     compute_backend="Cpu"))
    assert svg.count(b"<path") == 1


def rgb(*values):
    return {"color_mode": "UniformRgb", "color_params": list(values)}


@pytest.mark.parametrize("label, params, message", [
    ("a 0-1 colour", {"fill_color": rgb(0.5, 0.5, 0.5)},
     "plot_params.layers[0].layer_params.fill_color.color_params[0]: invalid type: floating point `0.5`, "
     "expected a whole number from 0 to 255"),
    ("a colour past 255", {"fill_color": rgb(0, 256, 0)},
     "fill_color.color_params[1]: invalid value: integer `256`, expected a whole number from 0 to 255"),
    ("a text where a width goes", {"stroke_width": {"size_mode": "UniformSize", "size_params": "2"}},
     'stroke_width.size_params: invalid type: string "2", expected a finite number'),
    ("codes past 32 bits", {"position_x": {"dtype": "Uint32", "values": [2**32]}},
     "position_x.values[0]: invalid value: integer `4294967296`, expected a whole number from 0 to 4,294,967,295"),
    ("a fraction in an integer column", {"position_x": {"dtype": "Int8", "values": [0.5]}},
     "position_x.values[0]: invalid type: floating point `0.5`, expected a whole number from -128 to 127"),
])
async def test_a_number_refused_is_described_in_words(k, label, params, message):
    with pytest.raises(k.TaskPanicError) as e:
        await k.render_py(**layers(("PointLayer", params)))
    assert message in str(e.value), label


@pytest.mark.parametrize("label, entry, message", [
    ("coordinates", ("PointLayer", {"layer_id": "pts", "position_x": {"dtype": "Float32", "values": [1, 2, 3, 4]},
                                    "position_y": {"dtype": "Float32", "values": [1, 2, 3, 4, 5]}}),
     'layer "pts" (PointLayer, plot_params.layers[0]): position_y has length 5 but position_x has length 4'),
    ("a style column", ("RectLayer", {"position_x0": {"dtype": "Float32", "values": [1, 2]},
                                      "position_y0": {"dtype": "Float32", "values": [1, 2]},
                                      "stroke_color": {"color_mode": "Quantitative", "color_params": {
                                          "values": {"dtype": "Float32", "values": [1]}, "colormap": "Viridis"}}}),
     "layer plot_params.layers[0] (RectLayer): stroke_color.color_params.values has length 1 but position_x0 has "
     "length 2"),
    ("a criterion", ("TextLayer", {"layer_id": "t", "text_vec": ["a"], "position_x": {"dtype": "Float32", "values": [0]},
                                   "position_y": {"dtype": "Float32", "values": [0]},
                                   "filtering_criteria": [{"criteria_mode": "Quantitative", "criteria_params": {
                                       "values": {"dtype": "Float32", "values": [1, 2]}}}]}),
     'layer "t" (TextLayer, plot_params.layers[0]): filtering_criteria[0].criteria_params.values has length 2 but '
     "text_vec has length 1"),
])
async def test_columns_of_different_lengths_name_the_layer_both_keys_and_both_lengths(k, label, entry, message):
    with pytest.raises(k.TaskPanicError) as e:
        await k.render_py(**layers(entry))
    assert str(e.value) == "request task panicked: " + message, label


async def test_pick_brush_extent_on_an_empty_plot(k):
    assert await k.pick_py(100, 50, **layers(width=200, aspect_ratio_mode="Ignore")) == {
        "data_coord": {"TwoD": {"x": 0.5, "y": 0.5}},
        "screen_coord": {"x": 100.0, "y": 50.0},
        "layer_results": [],
    }
    assert await k.extent_py() == {"layer_results": []}
    brush = {"screen_vertices": [], "brush_units_mode_x": "Pixels", "brush_units_mode_y": "Data", "brush_mode": "Rect"}
    assert await k.brush_py(brush) == {"layer_results": []}


@dataclasses.dataclass
class _BrushFields(collections.abc.Mapping):
    """A brush description is read by its dataclass fields, even when it is a mapping too."""

    screen_vertices: list
    brush_units_mode_x: str
    brush_units_mode_y: str
    brush_mode: str

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter([])

    def __len__(self):
        return 0


async def test_brush_params_dataclass_is_read_by_its_fields(kt):
    brush = _BrushFields([_Point(x=1.0, y=2.0)], "Pixels", "Data", "Polygon")
    result = await kt.brush_py(brush, **layers(("TestProbeLayer", {})))
    assert result["layer_results"][0]["info"] == {"vertices": "1", "data_vertices": "present"}


@pytest.mark.parametrize(
    "point, expected",
    [
        ((100, 50), {"TwoD": {"x": 0.5, "y": 0.5}}),
        ((0, 0), {"TwoD": {"x": 0.0, "y": 0.0}}),
        ((200, 100), {"TwoD": {"x": 1.0, "y": 1.0}}),
    ],
)
async def test_pick_unprojects_ignore_mode(k, point, expected):
    result = await k.pick_py(*point, **layers(width=200, height=100, aspect_ratio_mode="Ignore"))
    assert result["data_coord"] == expected


async def test_pick_in_margins_and_contain(k, kt):
    doc = layers(("TestProbeLayer", {}), width=200, height=100, aspect_ratio_mode="Ignore", margin_left=10, margin_bottom=20)
    for point in [(5, 50), (100, 10)]:
        result = await kt.pick_py(*point, **doc)
        assert result["data_coord"] is None
        # Every layer is still asked.
        assert result["layer_results"][0]["info"]["has_data_coord"] == "false"
    assert (await kt.pick_py(10, 20, **doc))["data_coord"] == {"TwoD": {"x": 0.0, "y": 0.0}}
    contain = layers(width=200, height=100)
    assert (await k.pick_py(50, 0, **contain))["data_coord"] == {"TwoD": {"x": 0.0, "y": 0.0}}
    assert (await k.pick_py(150, 100, **contain))["data_coord"] == {"TwoD": {"x": 1.0, "y": 1.0}}


async def test_non_invertible_camera_fails_only_inside(k):
    camera = [0.0] + [0.0] * 4 + [1.0] + [0.0] * 4 + [1.0] + [0.0] * 4 + [1.0]
    with pytest.raises(k.TaskPanicError, match="Forward projection matrix is not invertible"):
        await k.pick_py(50, 50, **layers(camera_view=camera))
    assert (await k.pick_py(-5, 50, **layers(camera_view=camera)))["data_coord"] is None


async def test_layer_result_shapes_and_order(kt):
    doc = layers(
        ("TestProbeLayer", {"layer_id": "first"}),
        ("TestProbeLayer", {"layer_id": "silent", "answer": False}),
        ("TestProbeLayer", {"layer_id": "second"}),
    )
    picked = await kt.pick_py(1.5, 2.5, **doc)
    assert [r["layer_id"] for r in picked["layer_results"]] == ["first", "second"]
    assert picked["layer_results"][0]["info"]["screen"] == "1.5,2.5"
    extent = await kt.extent_py(**doc)
    assert extent == {"layer_results": [
        {"layer_id": "first", "x": (0.0, 1.5), "y": (-2.0, 2.0), "z": None},
        {"layer_id": "second", "x": (0.0, 1.5), "y": (-2.0, 2.0), "z": None},
    ]}
    inside = {"screen_vertices": [{"x": 0, "y": 0}, {"x": 100, "y": 100}], "brush_units_mode_x": "Pixels",
              "brush_units_mode_y": {"Data": None}, "brush_mode": {"RangeX": 7}}
    brushed = await kt.brush_py(inside, **doc)
    first = brushed["layer_results"][0]
    assert list(first) == ["layer_id", "info", "element_info"]
    assert first["info"] == {"vertices": "2", "data_vertices": "present"}
    assert first["element_info"] == {"data_x": ["0", "1"]}
    # Keys other than the four, and a vertex's keys other than x and y, are never read:
    # their values need not be plain data.
    extra = dict(inside, extra=object(), screen_vertices=({"x": 0, "y": 0, "label": object()}, {"x": 100, "y": 100}))
    assert await kt.brush_py(extra, **doc) == brushed
    outside = dict(inside, screen_vertices=[{"x": 0, "y": 0}, {"x": 500, "y": 0}])
    assert (await kt.brush_py(outside, **doc))["layer_results"][0]["info"]["data_vertices"] == "absent"
    # NaN passes the inside tests, as it does for a pick; vertices may be dataclasses.
    nan = dict(inside, screen_vertices=[_Point(x=float("nan"), y=0.0), {"x": 1, "y": 2}])
    assert (await kt.brush_py(nan, **doc))["layer_results"][0]["info"] == {"vertices": "2", "data_vertices": "present"}


@pytest.mark.parametrize(
    "brush, message",
    [
        ({"screen_vertices": [], "brush_units_mode_x": "Pixels", "brush_units_mode_y": "Pixels"}, "missing field `brush_mode`"),
        ({"screen_vertices": [], "brush_units_mode_x": "Pixels", "brush_units_mode_y": "Pixels", "brush_mode": "Lasso"},
         "unknown variant `Lasso`"),
        ({"screen_vertices": [{"x": 1}], "brush_units_mode_x": "Pixels", "brush_units_mode_y": "Pixels",
          "brush_mode": "Rect"}, "missing field `y`"),
        (5, "invalid type: integer `5`"),
        ({"screen_vertices": [], "brush_units_mode_x": "Pixels", "brush_units_mode_y": "Pixels", "brush_mode": "Rect",
          1: "x"}, "mapping keys must be text, got int"),
        ({"screen_vertices": [{"x": 1, "y": 2, 3: 4}], "brush_units_mode_x": "Pixels", "brush_units_mode_y": "Pixels",
          "brush_mode": "Rect"}, "mapping keys must be text, got int"),
    ],
)
def test_unreadable_brush_params_raise_the_panic_exception(k, brush, message):
    with pytest.raises(BaseException) as e:
        k.brush_py(brush)
    assert type(e.value) is k.PanicException
    assert message in str(e.value)


async def test_incomplete_prepare_sets_the_status_byte(kt):
    out = await kt.render_py(**layers(("TestWaitLayer", {"wait_ms": 1, "incomplete": True}), format="Vector"))
    assert out[-1] == 1
    out = await kt.render_py(**layers(("TestWaitLayer", {"wait_ms": 1}), format="Vector"))
    assert out[-1] == 0


async def _counters(kt):
    info = (await kt.pick_py(0, 0, **layers(("TestProbeLayer", {}))))["layer_results"][0]["info"]
    return int(info["live_wait_layers"]), int(info["destroyed_wait_layers"])


async def test_cancelling_a_request_frees_it(kt):
    live_before, destroyed_before = await _counters(kt)
    future = kt.render_py(**layers(("TestWaitLayer", {"wait_ms": 60_000}), ("TestWaitLayer", {"wait_ms": 60_000})))
    # Wait (boundedly) until the request has made its layers, however slow the machine.
    for _ in range(1000):
        if (await _counters(kt))[0] == live_before + 2:
            break
        await asyncio.sleep(0.01)
    assert (await _counters(kt))[0] == live_before + 2
    future.cancel()
    for _ in range(1000):
        live, destroyed = await _counters(kt)
        if live == live_before:
            break
        await asyncio.sleep(0.01)
    assert (live, destroyed) == (live_before, destroyed_before + 2)
    assert future.cancelled()


async def test_many_concurrent_requests_complete_independently(kt):
    docs = [layers(("TestWaitLayer", {"wait_ms": 50 - i, "incomplete": i % 2 == 1}), format="Vector") for i in range(40)]
    results = await asyncio.gather(*(kt.render_py(**d) for d in docs))
    assert [r[-1] for r in results] == [i % 2 for i in range(40)]
    failing = kt.render_py(**layers(("Nope", {})))
    ok = kt.render_py(**layers(("TestWaitLayer", {"wait_ms": 20}), format="Vector"))
    with pytest.raises(kt.TaskPanicError):
        await failing
    assert (await ok)[-1] == 0


def run_python(code):
    # The caller's PYTHONPATH stays behind the testing directory: it may name the build
    # under test, which must win over an installed copy.
    path = os.pathsep.join(p for p in [_testing_dir(), os.environ.get("PYTHONPATH", "")] if p)
    env = dict(os.environ, KELVO_TESTING_DIR=_testing_dir(), PYTHONPATH=path)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120, env=env)


def test_interpreter_exit_with_requests_in_flight():
    done = run_python("""
        import asyncio, kelvo_testing._internal as kt
        doc = dict(plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": "TestWaitLayer", "layer_params": {"wait_ms": 30}}]}, format="Vector")
        async def main():
            for _ in range(20):
                kt.render_py(**doc)
            await asyncio.sleep(0.03)
        asyncio.run(main())
        print("clean exit")
    """)
    assert done.returncode == 0, done.stderr
    assert "clean exit" in done.stdout


# Ways a script ends while raster requests are in flight, each with the exit status
# Python gives it on its own: exit() then runs the GPU driver's finalisers, which crash or
# hang (about one run in ten) when they run while a worker is still creating a device.
_EXIT_PATHS = {
    "exception escapes asyncio.run": ("""
        async def main():
            await asyncio.gather(fail_soon(), *renders())
        asyncio.run(main())
    """, 1),
    "sys.exit inside the loop": ("""
        async def main():
            futures = renders()
            await asyncio.sleep(0.01)
            sys.exit(3)
        asyncio.run(main())
    """, 3),
    "futures never awaited": ("""
        async def main():
            renders()
            await asyncio.sleep(0.01)
        asyncio.run(main())
    """, 0),
    "KeyboardInterrupt": ("""
        # Python leaves SIGINT ignored when it starts so (as a background job does).
        signal.signal(signal.SIGINT, signal.default_int_handler)
        async def main():
            asyncio.get_running_loop().call_later(0.01, signal.raise_signal, signal.SIGINT)
            await asyncio.gather(*renders())
        asyncio.run(main())
    """, -signal.SIGINT),
}

_EXIT_PRELUDE = """
import asyncio, signal, sys
import kelvo_bound._internal as k
def renders():
    return [k.render_py(width=512, height=512, plot_type="LayeredPlot", plot_params={"layers": []}) for _ in range(60)]
async def fail_soon():
    await asyncio.sleep(0.01)
    raise RuntimeError("fail soon")
"""


# A request that holds its device far longer than the exit's bound: the exit does not
# wait for it, ends with Python's status, and ends before the C runtime's finalisers,
# which must not run while GPU work is in flight. An exit step the script registers
# before any request stands for them (the C runtime runs the newest steps first).
_OUTLIVED_DRAIN = ("""
import asyncio, ctypes, sys
import kelvo_testing._internal as kt
libc = ctypes.CDLL(None)
libc.on_exit(ctypes.cast(libc.abort, ctypes.c_void_p), None)
waiting = dict(plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": "TestWaitLayer", "layer_params": {"wait_ms": 60000, "open_device": True}}]})
probe = dict(plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": "TestProbeLayer", "layer_params": {}}]},
             render_backend="Cpu", compute_backend="Cpu")
async def main():
    future = kt.render_py(**waiting)
    while (await kt.pick_py(0, 0, **probe))["layer_results"][0]["info"]["waiting_with_gpu"] != "1":
        await asyncio.sleep(0.01)
    sys.exit(3)
asyncio.run(main())
""", 3)


def test_interpreter_exit_paths_with_raster_requests_in_flight():
    runs = 30
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in [_testing_dir(), os.environ.get("PYTHONPATH", "")] if p))
    # The slow one first, so that it overlaps the others.
    jobs = [("GPU work outlives the exit bound", 0, *_OUTLIVED_DRAIN)]
    jobs += [(name, i, _EXIT_PRELUDE + textwrap.dedent(code), expected)
             for name, (code, expected) in _EXIT_PATHS.items() for i in range(runs)]
    jobs.reverse()
    outcomes = {}

    def start(code):
        return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True, env=env)

    # A few at a time: each process starts its own worker threads and GPU devices.
    running = []
    while jobs or running:
        while jobs and len(running) < 4:
            job = jobs.pop()
            running.append((job, start(job[2]), time.monotonic()))
        (job, proc, began) = running.pop(0)
        try:
            _, err = proc.communicate(timeout=max(1.0, 60 - (time.monotonic() - began)))
            outcomes[job[:2]] = (proc.returncode, job[3], err)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            outcomes[job[:2]] = ("hang", job[3], "")
    for (name, i), (code, expected, err) in sorted(outcomes.items()):
        assert code == expected, f"{name}, run {i}: exit status {code} instead of {expected}\n{err[-1500:]}"
        assert "panicked" not in err, f"{name}, run {i}: {err[-1500:]}"


def test_renders_in_a_forked_child_after_renders_in_the_parent():
    # The child has only the thread that forked: the worker, blocking and decoding pools,
    # the timers they drive and the gate on live GPU contexts are made anew there.
    done = run_python("""
        import asyncio, multiprocessing as mp, sys
        import numpy as np, zarr
        import kelvo_bound._internal as k
        from kelvo_bound import zarr as kz
        store = {}
        zarr.create_array(store=zarr.storage.MemoryStore(store), name="v", shape=(4,), chunks=(2,), dtype="f4",
                          compressors=None, fill_value=0)[:] = np.arange(4, dtype="f4")
        kz.register_store("s", {key: bytes(value.to_bytes()) for key, value in store.items()})
        square = {"layer_type": "RectLayer", "layer_params": {"layer_id": "r", "data_unit_mode_x": "Pixels",
            "data_unit_mode_y": "Pixels", "x": {"dtype": "Float32", "values": [2]}, "y": {"dtype": "Float32", "values": [2]},
            "width": {"size_mode": "UniformSize", "size_params": 4}, "height": {"size_mode": "UniformSize", "size_params": 4},
            "fill_color": {"color_mode": "UniformRgb", "color_params": [255, 0, 0]}}}
        histogram = {"layer_type": "ZarrHistogramLayer", "layer_params": {"layer_id": "h", "orientation": "Vertical",
            "store_name": "s", "data_key": "v", "num_bins": 2}}
        doc = dict(plot_type="LayeredPlot", plot_params={"layers": [square]}, width=8, height=8)
        async def render(entry=square, **kw):
            return await k.render_py(**dict(doc, plot_params={"layers": [entry]}, **kw))
        def child(queue):
            queue.put((asyncio.run(render()), asyncio.run(render(histogram, format="Vector", timeout=60000))))
        if __name__ == "__main__":
            parent = asyncio.run(render()), asyncio.run(render(histogram, format="Vector", timeout=60000))
            context = mp.get_context("fork")
            for _ in range(2):
                queue = context.Queue()
                process = context.Process(target=child, args=(queue,))
                process.start()
                answer = queue.get(timeout=60)
                process.join(timeout=60)
                assert process.exitcode == 0, process.exitcode
                assert answer == parent
            assert asyncio.run(render()) == parent[0]
            print("forked renders agree")
    """)
    assert "forked renders agree" in done.stdout, done.stderr[-3000:]



# A forked child's exit code, or "hang" when it has not ended within `seconds` (it is
# then killed): for the subprocess scripts that fork.
_CHILD_OUTCOME = """
import os, time
def child_outcome(pid, seconds):
    deadline = time.monotonic() + seconds
    while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    if ended[0] == 0:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return "hang"
    return os.waitstatus_to_exitcode(ended[1])
"""


def test_a_child_forked_while_renders_run_renders_too():
    # Forked while another thread keeps 40 renders in flight, each making and dropping its
    # device and compiling its shaders: a child that inherited a lock of the GPU loader or
    # driver held waited for ever in its first raster. The parent's GPU library logs on
    # the way (records that reach Python need the interpreter lock, which the forking
    # thread holds).
    done = run_python(_CHILD_OUTCOME + textwrap.dedent("""
        import asyncio, logging, os, threading, time
        import kelvo_bound._internal as k
        logging.getLogger("wgpu_native").setLevel(logging.DEBUG)
        logging.getLogger("wgpu_native").addHandler(logging.NullHandler())
        square = {"layer_type": "RectLayer", "layer_params": {"layer_id": "r", "data_unit_mode_x": "Pixels",
            "data_unit_mode_y": "Pixels", "x": {"dtype": "Float32", "values": [2]}, "y": {"dtype": "Float32", "values": [2]},
            "width": {"size_mode": "UniformSize", "size_params": 4}, "height": {"size_mode": "UniformSize", "size_params": 4},
            "fill_color": {"color_mode": "UniformRgb", "color_params": [255, 0, 0]},
            "fill_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 0.5}}}
        doc = dict(plot_type="LayeredPlot", plot_params={"layers": [square]}, width=8, height=8)
        async def render():
            return await k.render_py(**doc)
        expected = asyncio.run(render())
        stop = threading.Event()
        async def keep_busy():
            while not stop.is_set():
                await asyncio.gather(*(render() for _ in range(40)))
        busy = threading.Thread(target=lambda: asyncio.run(keep_busy()))
        busy.start()
        outcomes = []
        for _ in range(5):
            time.sleep(0.2)
            pid = os.fork()
            if pid == 0:
                os._exit(0 if asyncio.run(render()) == expected else 3)
            outcomes.append(child_outcome(pid, 20))
        stop.set()
        busy.join()
        print("children:", outcomes)
    """))
    assert "children: [0, 0, 0, 0, 0]" in done.stdout, done.stdout + done.stderr[-3000:]


def test_pools_forked_while_renders_run_render_in_every_child():
    # Multiprocessing pools fork their workers while another thread keeps 40 renders in
    # flight. The software GPU compiles shaders lazily while it executes a submission, on
    # threads of its own and holding its compiler's lock; a worker forked meanwhile
    # inherited that lock held and hung in its first device creation (about one pool in
    # twenty to forty, so most runs of 20 pools met one). A fork must wait until no device
    # of this process is alive.
    done = run_python("""
        import asyncio, multiprocessing as mp, threading, time
        import kelvo_bound._internal as k
        square = {"layer_type": "RectLayer", "layer_params": {"layer_id": "r", "data_unit_mode_x": "Pixels",
            "data_unit_mode_y": "Pixels", "x": {"dtype": "Float32", "values": [2]}, "y": {"dtype": "Float32", "values": [2]},
            "width": {"size_mode": "UniformSize", "size_params": 4}, "height": {"size_mode": "UniformSize", "size_params": 4},
            "fill_color": {"color_mode": "UniformRgb", "color_params": [255, 0, 0]},
            "fill_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 0.5}}}
        points = {"layer_type": "PointLayer", "layer_params": {"layer_id": "p", "data_unit_mode_x": "Pixels",
            "data_unit_mode_y": "Pixels", "position_x": {"dtype": "Float32", "values": [1, 5]},
            "position_y": {"dtype": "Float32", "values": [1, 5]},
            "fill_color": {"color_mode": "UniformRgb", "color_params": [0, 0, 255]}}}
        text = {"layer_type": "TextLayer", "layer_params": {"layer_id": "t", "text_vec": ["a"],
            "position_x": {"dtype": "Float32", "values": [1]}, "position_y": {"dtype": "Float32", "values": [1]}}}
        doc = dict(plot_type="LayeredPlot", plot_params={"layers": [square, points, text]}, width=8, height=8)
        async def render_once():
            return await k.render_py(**doc)
        def render(_=None):
            return asyncio.run(render_once())
        if __name__ == "__main__":
            expected = render()
            stop = threading.Event()
            async def keep_busy():
                while not stop.is_set():
                    await asyncio.gather(*(k.render_py(**doc) for _ in range(40)))
            busy = threading.Thread(target=lambda: asyncio.run(keep_busy()))
            busy.start()
            time.sleep(0.3)
            outcomes = []
            for _ in range(20):
                pool = mp.get_context("fork").Pool(8)
                try:
                    pictures = pool.map_async(render, range(8), chunksize=1).get(timeout=10)
                    outcomes.append("right" if all(p == expected for p in pictures) else "wrong")
                    pool.close()
                    pool.join()
                except mp.TimeoutError:
                    outcomes.append("hang")
                    pool.terminate()
            stop.set()
            busy.join()
            print("pools:", " ".join(outcomes))
    """)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == "pools: " + " ".join(["right"] * 20), done.stdout + done.stderr[-3000:]


def test_a_fork_goes_on_only_once_no_device_is_alive():
    # A request keeps its device while its prepare waits (as a reduction's would): a fork
    # made meanwhile goes on only once that device is gone, so the child finds the wait
    # over. A child forked at once found it still waiting, its device half the parent's.
    done = run_python("""
        import asyncio, os, threading
        import kelvo_testing._internal as kt
        waiting = dict(plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": "TestWaitLayer",
            "layer_params": {"wait_ms": 1000, "open_device": True}}]})
        probe = dict(plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": "TestProbeLayer", "layer_params": {}}]},
                     render_backend="Cpu", compute_backend="Cpu")
        async def waiting_with_gpu():
            return int((await kt.pick_py(0, 0, **probe))["layer_results"][0]["info"]["waiting_with_gpu"])
        started = threading.Event()
        async def hold_a_device():
            future = kt.render_py(**waiting)
            while await waiting_with_gpu() != 1:
                await asyncio.sleep(0.01)
            started.set()
            await future
        holder = threading.Thread(target=lambda: asyncio.run(hold_a_device()))
        holder.start()
        assert started.wait(60)
        pid = os.fork()
        if pid == 0:
            os._exit(asyncio.run(waiting_with_gpu()))
        print("the child found", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), "prepares waiting with a device")
        holder.join()
    """)
    assert "the child found 0 prepares" in done.stdout, done.stdout + done.stderr[-3000:]


# Renders that draw large points over a 1024-pixel square: seconds to minutes of drawing
# on a software adapter, which the draw cuts into parts of about a quarter of a second;
# and a tiny render of one red square. Shared by the scripts that need draws long enough
# to outlast what they check.
_LONG_DRAWS = """
import asyncio, os, time
import numpy as np
import kelvo_bound._internal as k

def long_draw(n, radius=80, side=1024, seed=7):
    rng = np.random.default_rng(seed)
    def column(values):
        return {"dtype": "Float32", "values": values.astype(np.float32).data}
    return dict(plot_type="LayeredPlot", width=side, height=side, plot_params={"layers": [{
        "layer_type": "PointLayer", "layer_params": {"layer_id": "p", "data_unit_mode_x": "Pixels",
        "data_unit_mode_y": "Pixels", "point_radius_unit_mode_x": "Pixels", "point_radius_unit_mode_y": "Pixels",
        "position_x": column(rng.uniform(0, side, n)), "position_y": column(rng.uniform(0, side, n)),
        "point_radius": {"size_mode": "UniformSize", "size_params": radius},
        "fill_color": {"color_mode": "UniformRgb", "color_params": [0, 120, 255]},
        "fill_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 0.3}}}]})

square = {"layer_type": "RectLayer", "layer_params": {"layer_id": "r", "data_unit_mode_x": "Pixels",
    "data_unit_mode_y": "Pixels", "x": {"dtype": "Float32", "values": [2]}, "y": {"dtype": "Float32", "values": [2]},
    "width": {"size_mode": "UniformSize", "size_params": 4}, "height": {"size_mode": "UniformSize", "size_params": 4},
    "fill_color": {"color_mode": "UniformRgb", "color_params": [255, 0, 0]}}}

def tiny(side=32):
    return dict(plot_type="LayeredPlot", plot_params={"layers": [square]}, width=side, height=side)

def cpu_seconds():
    t = os.times()
    return t.user + t.system
"""


def test_a_fork_beside_long_draws_returns_within_its_bound():
    # Two renders draw 300,000 points of radius 100 pixels each on other threads (about 12
    # s of drawing here, four times the fork and the second before it, so that they outlast
    # the fork on a quiet machine too) while the main thread forks and a Python thread
    # ticks every 10 ms.
    # The fork gives the live devices part of its bound, then waits only for the short
    # parts of the draws in flight, not until the draws are over (a draw submitted whole
    # would hold fork() for as long as it runs, with the interpreter lock held); the child
    # draws its own picture.
    done = run_python(_CHILD_OUTCOME + _LONG_DRAWS + textwrap.dedent("""
        import threading
        big, small = long_draw(300_000, radius=100), tiny(8)
        async def render(doc):
            return await k.render_py(**doc)
        expected = asyncio.run(render(small))
        draws = [threading.Thread(target=lambda: asyncio.run(render(big))) for _ in range(2)]
        for draw in draws:
            draw.start()
        longest, stop = [0.0], threading.Event()
        def tick():
            last = time.monotonic()
            while not stop.is_set():
                time.sleep(0.01)
                now = time.monotonic()
                longest[0], last = max(longest[0], now - last), now
        ticker = threading.Thread(target=tick)
        ticker.start()
        time.sleep(1.0)
        longest[0] = 0.0
        began = time.monotonic()
        pid = os.fork()
        if pid == 0:
            os._exit(0 if asyncio.run(render(small)) == expected else 3)
        fork_s = time.monotonic() - began
        drawing = sum(draw.is_alive() for draw in draws)
        time.sleep(0.1)
        stall_s = longest[0]
        child = child_outcome(pid, 60)
        for draw in draws:
            draw.join()
        stop.set()
        ticker.join()
        print(f"fork {fork_s:.2f} s, longest stall {stall_s:.2f} s, draws running {drawing}, child {child}")
    """))
    assert done.returncode == 0, done.stderr[-3000:]
    fork_s, stall_s, drawing, child = re.fullmatch(
        r"fork ([\d.]+) s, longest stall ([\d.]+) s, draws running (\d), child (\S+)", done.stdout.strip()).groups()
    # The draws outlasted the fork, or the case shows nothing.
    assert drawing == "2", done.stdout
    assert child == "0", done.stdout + done.stderr[-3000:]
    assert float(fork_s) < 5.0, done.stdout
    assert float(stall_s) < 1.0, done.stdout


def test_cancelled_draws_stop_within_a_part_and_give_up_their_devices():
    # One long render for each device the process may hold at once (a minute or more of
    # drawing each, alone), cancelled once they draw. Each stops between two parts and drops
    # its device, so a tiny raster render issued next gets a device at once, and what the
    # process spends afterwards is not their drawing. A draw that ran on to its end would
    # keep its device, its worker and the cores, and the tiny render would wait minutes.
    done = run_python(_LONG_DRAWS + textwrap.dedent("""
        async def main():
            doc = long_draw(400_000)
            draws = [k.render_py(**doc) for _ in range(max(2, os.cpu_count()))]
            await asyncio.sleep(3.0)
            for draw in draws:
                draw.cancel()
            began = time.monotonic()
            out = await k.render_py(**tiny())
            tiny_s = time.monotonic() - began
            assert out[-1] == 0 and len(out) == 32 * 32 * 4 + 1
            # The tiny render needed one device given up; the others may still end a part.
            await asyncio.sleep(2.0)
            spent = cpu_seconds()
            await asyncio.sleep(2.0)
            spent = cpu_seconds() - spent
            print(f"tiny {tiny_s:.2f} s, cpu {spent:.2f} s in 2 s, cancelled {all(d.cancelled() for d in draws)}")
        asyncio.run(main())
    """))
    assert done.returncode == 0, done.stderr[-3000:]
    tiny_s, spent, cancelled = re.fullmatch(r"tiny ([\d.]+) s, cpu ([\d.]+) s in 2 s, cancelled (\w+)",
                                            done.stdout.strip()).groups()
    assert cancelled == "True", done.stdout
    # Alone the tiny render takes a fraction of a second; the bound leaves room for a
    # loaded machine and the last part of each draw, and is far below a draw's length.
    assert float(tiny_s) < 20.0, done.stdout
    # Draws that ran on would keep every core busy: several CPU-seconds a second.
    assert float(spent) < 1.0, done.stdout
    # Nothing of the cancelled requests reaches standard error as a failure.
    assert "panicked" not in done.stderr, done.stderr[-3000:]


def test_a_render_cancelled_while_it_waits_for_a_device_lets_go_at_once():
    # Every device the process may hold draws a long render; one more render, with a
    # layer the testing module counts, waits for a device and is cancelled there. It must
    # end (dropping its layers) while the draws go on, not once a device is free: the
    # threads that draws run on once all drew, and the waiting render could not even
    # reach the gate to hear its cancellation.
    done = run_python(_LONG_DRAWS + textwrap.dedent("""
        import kelvo_testing._internal as k
        async def live_layers():
            probe = dict(plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": "TestProbeLayer",
                                                                             "layer_params": {}}]})
            return int((await k.pick_py(0, 0, **probe))["layer_results"][0]["info"]["live_wait_layers"])
        async def main():
            doc = long_draw(400_000)
            draws = [k.render_py(**doc) for _ in range(max(2, os.cpu_count()))]
            await asyncio.sleep(3.0)
            counted = {"layer_type": "TestWaitLayer", "layer_params": {"wait_ms": 0}}
            waiting = k.render_py(**dict(doc, plot_params={"layers": [counted, *doc["plot_params"]["layers"]]}))
            await asyncio.sleep(1.0)
            before = await live_layers()
            waiting.cancel()
            deadline = time.monotonic() + 10.0
            while await live_layers() and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            after, drawing = await live_layers(), sum(not d.done() for d in draws)
            for draw in draws:
                draw.cancel()
            print(f"live before {before}, after {after}, draws running {drawing}")
        asyncio.run(main())
    """))
    assert done.returncode == 0, done.stderr[-3000:]
    # The draws outlasted the wait, or the case shows nothing.
    assert re.fullmatch(r"live before 1, after 0, draws running [1-9]\d*", done.stdout.strip()), done.stdout


def test_renders_cancelled_at_random_moments_never_take_the_process_down():
    # Raster renders of points (device, draw, read-back) and of a Zarr histogram (store
    # reads, GPU reductions), each cancelled after a random part of its own time and
    # awaited: one at a time, four at a time, and one at a time on two loops in two
    # threads. A cancellation that meets a draw's answer on its way back must not emit into
    # what the answer has freed (that takes the interpreter down within a few hundred).
    # Afterwards both documents still draw what they drew before.
    done = run_python("""
        import asyncio, random, threading, time
        import numpy as np, zarr
        import kelvo_bound._internal as k
        from kelvo_bound import zarr as kz
        rng = np.random.default_rng(3)
        store = {}
        zarr.create_array(store=zarr.storage.MemoryStore(store), name="v", shape=(200_000,), chunks=(50_000,),
                          dtype="f4", compressors=None, fill_value=0)[:] = rng.normal(size=200_000).astype("f4")
        kz.register_store("s", {key: bytes(value.to_bytes()) for key, value in store.items()})
        def column(values):
            return {"dtype": "Float32", "values": np.asarray(values, dtype=np.float32).data}
        points = dict(width=1024, height=1024, plot_type="LayeredPlot", plot_params={"layers": [{
            "layer_type": "PointLayer", "layer_params": {"position_x": column(rng.random(50)),
            "position_y": column(rng.random(50)), "point_radius": {"size_mode": "UniformSize", "size_params": 30.0}}}]})
        histogram = dict(width=128, height=128, timeout=60000, cache_enabled=False, plot_type="LayeredPlot",
                         plot_params={"layers": [{"layer_type": "ZarrHistogramLayer", "layer_params": {
                             "layer_id": "h", "orientation": "Vertical", "store_name": "s", "data_key": "v",
                             "num_bins": 16}}]})
        documents = (points, histogram)

        async def timed(doc):
            began = time.monotonic()
            out = await k.render_py(**doc)
            return out, time.monotonic() - began

        async def cancelled_once(pick, took):
            which = pick.randrange(len(documents))
            request = k.render_py(**documents[which])
            await asyncio.sleep(pick.uniform(0, 1.3 * took[which]))
            request.cancel()
            try:
                await request
            except asyncio.CancelledError:
                pass

        async def cancel_many(seed, alone, in_fours, took):
            pick = random.Random(seed)
            for _ in range(alone):
                await cancelled_once(pick, took)
            for _ in range(in_fours // 4):
                await asyncio.gather(*(cancelled_once(pick, took) for _ in range(4)))

        async def main():
            drawn = [await timed(doc) for doc in documents]
            took = [t for _, t in drawn]
            await cancel_many(1, 150, 152, took)
            failures = []
            def on_its_own_loop(seed):
                try:
                    asyncio.run(cancel_many(seed, 50, 0, took))
                except BaseException as e:
                    failures.append(repr(e))
            loops = [threading.Thread(target=on_its_own_loop, args=(seed,)) for seed in (2, 3)]
            for loop in loops:
                loop.start()
            for loop in loops:
                loop.join()
            after = [await k.render_py(**doc) for doc in documents]
            print(failures or ("the same afterwards" if after == [out for out, _ in drawn] else "drawn otherwise"))
        asyncio.run(main())
    """)
    assert done.returncode == 0, f"exit {done.returncode}: {done.stderr[-3000:]}"
    assert done.stdout.strip() == "the same afterwards", done.stdout
    assert "panicked" not in done.stderr, done.stderr[-3000:]


def test_a_request_that_needs_no_gpu_never_waits_for_other_requests_draws():
    # 600 small raster renders queue for the devices and draw; a second later a vector
    # render of a Zarr point layer on the CPU backends reads a memory store. Draws run on
    # threads of their own, so the request is as quick as alone, give or take a loaded
    # machine; draws on the workers would keep them one driver call after another, and its
    # store reads would begin only once most draws were over (7 s here, 47 s under load).
    done = run_python("""
        import asyncio, time
        import numpy as np, zarr
        import kelvo_bound._internal as k
        from kelvo_bound import zarr as kz
        store = zarr.storage.MemoryStore()
        group = zarr.open_group(store, mode="w")
        for name, values in {"x": [0.1, 0.5, 0.9], "y": [0.2, 0.5, 0.8], "c": [0, 1, 2]}.items():
            group.create_array(name, data=np.array(values))
        kz.register_store("s", store)
        cpu_only = dict(stores={"s": {"store_type": "MemoryStore", "store_params": {"message": "-"}}},
                        format="Vector", render_backend="Cpu", compute_backend="Cpu", cache_enabled=False,
                        plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": "ZarrPointLayer",
                        "layer_params": {"layer_id": "p", "x_key": "x", "y_key": "y", "color_key": "c"}}]})
        column = {"dtype": "Float32", "values": [0.5]}
        raster = dict(width=64, height=64, plot_type="LayeredPlot", plot_params={"layers": [{
            "layer_type": "PointLayer", "layer_params": {"position_x": column, "position_y": column,
            "point_radius": {"size_mode": "UniformSize", "size_params": 8.0}}}]})
        async def timed(doc):
            began = time.monotonic()
            out = await k.render_py(**doc)
            return time.monotonic() - began, out
        async def main():
            alone, expected = await timed(cpu_only)
            draws = [asyncio.ensure_future(k.render_py(**raster)) for _ in range(600)]
            await asyncio.sleep(1.0)
            beside, out = await timed(cpu_only)
            waiting = sum(not d.done() for d in draws)
            drawn = await asyncio.gather(*draws)
            print(f"alone {alone:.2f} s, beside {beside:.2f} s, draws waiting {waiting}, "
                  f"same {out == expected and expected[-1] == 0}, all drawn {all(d[-1] == 0 for d in drawn)}")
        asyncio.run(main())
    """)
    assert done.returncode == 0, done.stderr[-3000:]
    alone, beside, waiting, same, drawn = re.fullmatch(
        r"alone ([\d.]+) s, beside ([\d.]+) s, draws waiting (\d+), same (\w+), all drawn (\w+)",
        done.stdout.strip()).groups()
    assert same == "True" and drawn == "True", done.stdout
    # The draws outlasted the request, or the case shows nothing.
    assert int(waiting) > 0, done.stdout
    assert float(beside) < 3.0, done.stdout


# Starts every kind of thread the library (and its store module) runs: the workers of the
# runtime and the threads that hand results over, the GPU driver's threads, the Zarr decoding threads, the CPU
# reductions' computing threads (a histogram of 300,000 values on the CPU) and the store
# module's read threads (a mapping store that is not a dict). Registering a store imports
# zarr-python, and with it numpy, whose BLAS would start threads of its own: told not to,
# every thread but the main one is the library's.
_ALL_LIBRARY_THREADS = """
import array, asyncio, json, os, signal, sys, threading
os.environ["OPENBLAS_NUM_THREADS"] = os.environ["OMP_NUM_THREADS"] = "1"
from collections.abc import Mapping
import kelvo_bound._internal as k
from kelvo_bound import zarr as kz
signal.signal(signal.SIGINT, signal.default_int_handler)
n, chunk = 300_000, 50_000
values = {"zarr.json": json.dumps({"zarr_format": 3, "node_type": "group", "attributes": {}}).encode(),
          "v/zarr.json": json.dumps({"zarr_format": 3, "node_type": "array", "shape": [n], "data_type": "float32",
              "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": [chunk]}},
              "chunk_key_encoding": {"name": "default", "configuration": {"separator": "/"}},
              "fill_value": 0.0, "codecs": [{"name": "bytes", "configuration": {"endian": "little"}}],
              "attributes": {}}).encode()}
for c in range(n // chunk):
    values[f"v/c/{c}"] = array.array("f", range(c * chunk, (c + 1) * chunk)).tobytes()
class Served(Mapping):
    def __getitem__(self, key):
        return values[key]
    def __iter__(self):
        return iter(values)
    def __len__(self):
        return len(values)
kz.register_store("s", Served())
histogram = {"layer_type": "ZarrHistogramLayer", "layer_params": {"layer_id": "h", "orientation": "Vertical",
    "store_name": "s", "data_key": "v", "num_bins": 4}}
async def main():
    doc = dict(plot_type="LayeredPlot", plot_params={"layers": [histogram]}, width=8, height=8, timeout=60000)
    pictures = await asyncio.gather(k.render_py(**doc), k.render_py(**doc, compute_backend="Cpu", format="Vector"))
    assert all(picture[-1] == 0 for picture in pictures)
asyncio.run(main())
"""

# The signals a library thread must leave to the program's own threads.
_ASYNC_SIGNALS = ["SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGCHLD", "SIGPIPE"]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/task")
def test_every_library_thread_blocks_the_asynchronous_signals():
    done = run_python(_ALL_LIBRARY_THREADS + f"""
wanted = 0
for name in {_ASYNC_SIGNALS!r}:
    wanted |= 1 << (getattr(signal, name) - 1)
python_threads = {{t.native_id: t.name for t in threading.enumerate()}}
threads = []
for tid in os.listdir("/proc/self/task"):
    if int(tid) == threading.main_thread().native_id:
        continue
    with open(f"/proc/self/task/{{tid}}/status") as f:
        fields = dict(line.split(":", 1) for line in f.read().splitlines())
    threads.append((python_threads.get(int(tid), "native"), int(fields["SigBlk"], 16) & wanted == wanted))
print("threads:", len(threads), sorted({{name for name, _ in threads}}))
print("unblocked:", sorted(name for name, ok in threads if not ok))
""")
    assert done.returncode == 0, done.stderr[-3000:]
    assert int(done.stdout.split("threads: ")[1].split()[0]) >= 8, done.stdout
    assert "kelvo-store-read" in done.stdout, done.stdout
    assert "unblocked: []" in done.stdout, done.stdout


def test_ctrl_c_reaches_a_main_thread_waiting_after_renders():
    # The kernel hands a process-wide signal to any thread that does not block it; a
    # library thread that takes a Ctrl-C never wakes the main thread from its wait.
    script = _ALL_LIBRARY_THREADS + """
try:
    print("waiting", flush=True)
    threading.Event().wait()
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""
    path = os.pathsep.join(p for p in [_testing_dir(), os.environ.get("PYTHONPATH", "")] if p)
    env = dict(os.environ, PYTHONPATH=path)
    runs, outcomes = 45, []
    pending = list(range(runs))
    while pending:
        batch = [subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, env=env) for _ in pending[:8]]
        del pending[:8]
        for proc in batch:
            assert proc.stdout.readline().strip() == "waiting", proc.stderr.read()[-2000:]
        for proc in batch:
            proc.send_signal(signal.SIGINT)
        for proc in batch:
            try:
                out, _ = proc.communicate(timeout=10)
                outcomes.append(out.strip())
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
                outcomes.append("lost")
    assert outcomes == ["interrupted"] * runs, (f"{outcomes.count('lost')} of {runs} Ctrl-C lost", set(outcomes))


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm")
def test_renders_one_after_another_hand_their_memory_back():
    # Each render of 2048 x 2048 pixels frees blocks of 16 MiB (render targets, read-back,
    # result) on several threads. What a request freed must be given back by the time its
    # result arrives, so resident memory stays level once the first renders are done.
    done = run_python("""
        import asyncio, os
        import kelvo_bound._internal as k
        def resident_mb():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
        square = {"layer_type": "RectLayer", "layer_params": {"layer_id": "r", "data_unit_mode_x": "Pixels",
            "data_unit_mode_y": "Pixels", "x": {"dtype": "Float32", "values": [2]}, "y": {"dtype": "Float32", "values": [2]},
            "width": {"size_mode": "UniformSize", "size_params": 4}, "height": {"size_mode": "UniformSize", "size_params": 4},
            "fill_color": {"color_mode": "UniformRgb", "color_params": [255, 0, 0]}}}
        doc = dict(plot_type="LayeredPlot", plot_params={"layers": [square]}, width=2048, height=2048)
        async def main():
            for i in range(1, 31):
                rgba = await k.render_py(**doc)
                assert rgba[-1] == 0
                del rgba
                if i == 5:
                    warm = resident_mb()
            print(f"renders 6 to 30 added {resident_mb() - warm:.0f} MB")
        asyncio.run(main())
    """)
    assert done.returncode == 0, done.stderr[-3000:]
    added = float(done.stdout.split("added ")[1].split(" MB")[0])
    assert added < 40, done.stdout


# A status call that outlives the exit's bound, from a text layer asking the font store.
_BLOCKED_STATUS = """
import asyncio, atexit, os, signal, sys, threading, time
import kelvo_bound._internal as k
from kelvo_bound import zarr as kz
entered = threading.Event()
def status(store, key):
    entered.set()
    {status}
kz.zarr_get_status = status
doc = dict(plot_type="LayeredPlot", format="Vector", plot_params={{"layers": [{{"layer_type": "TextLayer", "layer_params": {{
    "layer_id": "t", "text_vec": ["a"], "position_x": {{"dtype": "Float32", "values": [1]}},
    "position_y": {{"dtype": "Float32", "values": [1]}}, "font_family": "NoSuchFamily"}}}}]}})
async def main():
    k.render_py(**doc)
    await asyncio.to_thread(entered.wait)
asyncio.run(main())
"""
_NEVER_ANSWERS = "threading.Event().wait()"
# Both want the interpreter lock back after finalisation has begun, which CPython answers
# by ending the thread: the call must be abandoned without touching the interpreter.
_SLEEPS_PAST_THE_BOUND = """end = time.monotonic() + 15
    while time.monotonic() < end:
        time.sleep(0.001)"""
_SPINS_PAST_THE_BOUND = """end = time.monotonic() + 15
    while time.monotonic() < end:
        pass"""


_BLOCKED_STATUS_EXITS = [
    ("the wait ends at its bound", _NEVER_ANSWERS, "", "blocked status call outlived"),
    # Registered after the module's hook, so it runs first and interrupts it a little later.
    ("Ctrl-C ends the wait", _NEVER_ANSWERS, """
signal.signal(signal.SIGINT, signal.default_int_handler)
atexit.register(lambda: threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start())
""", "KeyboardInterrupt"),
    ("a status that sleeps in steps outlives the bound", _SLEEPS_PAST_THE_BOUND, "", "blocked status call outlived"),
    ("a status that spins outlives the bound", _SPINS_PAST_THE_BOUND, "", "blocked status call outlived"),
]


@pytest.mark.parametrize("how, status, extra, expected", _BLOCKED_STATUS_EXITS, ids=[row[0] for row in _BLOCKED_STATUS_EXITS])
def test_interpreter_exit_does_not_wait_for_ever_for_a_blocked_store_status_call(how, status, extra, expected):
    # The script's own exit status is the process's.
    code = _BLOCKED_STATUS.format(status=status) + extra + "print('blocked status call outlived', flush=True)\nsys.exit(3)\n"
    done = run_python(code)
    assert done.returncode == 3, (how, done.returncode, done.stderr[-2000:])
    assert expected in done.stdout + done.stderr, (how, done.stdout, done.stderr[-2000:])
    assert "panicked" not in done.stderr
    assert "Fatal Python error" not in done.stderr, (how, done.stderr[-2000:])


# A request nobody awaited outlives the loop that `asyncio.run` closes behind it. It must end
# without a word: no traceback of the closed loop refusing its result, and no panic report
# of a store read it could no longer start there. Python's own notice of a store read's
# coroutine that never ran may remain. The script waits until the library has let go of
# the future, which it does once the request has ended.
_NEVER_AWAITED_DOCS = {
    "drawn": """
doc = dict(plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": "PointLayer", "layer_params": {
    "position_x": {"dtype": "Float32", "values": [0.5]}, "position_y": {"dtype": "Float32", "values": [0.5]}}}]})
""",
    "read from a store on the loop": """
import numpy as np, zarr
from kelvo_bound import zarr as kz
store = zarr.storage.MemoryStore()
group = zarr.open_group(store, mode="w")
for name, values in {"x": [0.5], "y": [0.5], "c": [0]}.items():
    group.create_array(name, data=np.array(values))
kz.register_store("s", store)
doc = dict(stores={"s": {"store_type": "MemoryStore", "store_params": {"message": "-"}}}, plot_type="LayeredPlot",
           plot_params={"layers": [{"layer_type": "ZarrPointLayer", "layer_params": {
               "layer_id": "p", "x_key": "x", "y_key": "y", "color_key": "c"}}]})
""",
}

_NEVER_AWAITED = """
import asyncio, sys, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)
import kelvo_bound._internal as k
{doc}
async def main():
    return k.render_py(**doc)  # the await forgotten
future = asyncio.run(main())
deadline = time.monotonic() + 60
while {wait} and sys.getrefcount(future) > 2 and time.monotonic() < deadline:
    time.sleep(0.01)
print("ended" if sys.getrefcount(future) == 2 else "still running")
"""


@pytest.mark.parametrize("what", list(_NEVER_AWAITED_DOCS))
@pytest.mark.parametrize("wait", [True, False], ids=["script goes on", "script exits at once"])
def test_a_request_never_awaited_ends_quietly_after_its_loop_closed(what, wait):
    done = run_python(_NEVER_AWAITED.format(doc=_NEVER_AWAITED_DOCS[what], wait=wait))
    assert done.returncode == 0, done.stderr[-2000:]
    if wait:
        assert "ended" in done.stdout
    for noise in ("Traceback", "Error", "panicked"):
        assert noise not in done.stderr, done.stderr[-2000:]


def test_small_requests_in_flight_share_a_bounded_number_of_gpu_contexts():
    # Each GPU context holds a device and the driver's threads; hundreds of small
    # requests in flight take their turn for one instead of all holding one at once.
    done = run_python("""
        import asyncio
        import kelvo_bound._internal as k
        def memory(field):
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))
        doc = dict(plot_type="LayeredPlot", plot_params={"layers": []}, width=16, height=16)
        async def main():
            await k.render_py(**doc)
            start = memory("VmRSS")
            results = await asyncio.gather(*(k.render_py(**doc) for _ in range(300)))
            assert all(len(r) == 16 * 16 * 4 + 1 for r in results)
            # The peak over the whole process: an upper bound of the burst's growth.
            grew = memory("VmHWM") - start
            print(f"grew {grew / 2**20:.0f} MiB")
            assert grew < 1.5e9, grew / 2**20
        asyncio.run(main())
        print("bounded")
    """)
    assert "bounded" in done.stdout, done.stdout + done.stderr[-3000:]


@pytest.mark.parametrize("level, lowest", [("DEBUG", 10), ("WARNING", None)])
def test_gpu_library_records_reach_python_at_the_level_its_logger_asks_for(level, lowest):
    # The GPU library's level is set once per process, from the logger of its target,
    # so each level runs in a process of its own.
    done = run_python(f"""
        import asyncio, logging
        import kelvo_bound._internal as k
        levels = []
        class Collect(logging.Handler):
            def emit(self, record):
                levels.append(record.levelno)
        logger = logging.getLogger("wgpu_native")
        logger.setLevel(logging.{level})
        logger.addHandler(Collect())
        async def main():
            await k.render_py(plot_type="LayeredPlot", plot_params={{"layers": []}})
        asyncio.run(main())
        print(min(levels, default=None))
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(lowest)


@pytest.mark.parametrize(
    "set_before_import, level, lowest",
    [
        # The root logger at DEBUG would let the driver's info and debug records through.
        ("", "WARNING", None),
        ('logging.getLogger("wgpu_native").setLevel(logging.DEBUG)', "DEBUG", 10),
        ('logging.getLogger("wgpu_native").setLevel(logging.ERROR)', "ERROR", None),
    ],
    ids=["default", "user DEBUG", "user ERROR"],
)
def test_gpu_library_logger_defaults_to_warning_unless_the_user_set_a_level(set_before_import, level, lowest):
    done = run_python(f"""
        import asyncio, logging
        records = []
        class Collect(logging.Handler):
            def emit(self, record):
                records.append((record.name, record.levelno))
        logging.basicConfig(level=logging.DEBUG, handlers=[Collect()])
        {set_before_import}
        import kelvo_bound._internal as k
        async def main():
            await k.render_py(plot_type="LayeredPlot", plot_params={{"layers": []}})
        asyncio.run(main())
        k.log_info("own")
        print(logging.getLevelName(logging.getLogger("wgpu_native").level))
        print(min((n for name, n in records if name == "wgpu_native"), default=None))
        print(("kelvo_core.bindings.python", 20) in records)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [level, str(lowest), "True"]


def test_module_executes_once_per_process():
    done = run_python("""
        import sys, kelvo_bound._internal
        del sys.modules["kelvo_bound._internal"]
        try:
            import kelvo_bound._internal
        except BaseException as e:
            print(type(e).__name__, e)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("PanicException result check failed: ")


def test_logging_bridge_that_cannot_be_made_fails_the_import():
    done = run_python("""
        import sys
        sys.modules["logging"] = None
        try:
            import kelvo_bound._internal
        except BaseException as e:
            print(type(e).__name__, e)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("PanicException Failed to initialize python logging: ")
