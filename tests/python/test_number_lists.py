"""Long number lists in every Python form a document may hold them in: lists, tuples,
memoryviews of each plain number format, array.array. Each must draw, export and pick
exactly as the same numbers read one by one, and fail with the same messages."""
import array
import collections.abc
import zlib

import numpy as np
import pytest

from conftest import layers

N = 200  # long enough to be read as one typed list


class Plain(collections.abc.Sequence):
    """A registered sequence without a buffer: read number by number, as any long list was."""

    def __init__(self, values):
        self.values = list(values)

    def __getitem__(self, i):
        return self.values[i]

    def __len__(self):
        return len(self.values)


# Small integers fit every format; the float formats also get fractions of their own
# precision, and every column a few values of its own.
_INTS = np.arange(N) * 7 % 100
FORMATS = {
    "f4": (_INTS + np.linspace(0, 0.75, N)).astype("f4"),
    "f8": _INTS / 3.0,
    "i1": _INTS.astype("i1") - 50,
    "i2": _INTS.astype("i2") * 300 - 10000,
    "i4": _INTS.astype("i4") * 20_000_000 - 1_000_000_000,
    "i8": _INTS.astype("i8") * 90_000_000_000_000_000 - 4_500_000_000_000_000_000,
    "u1": (_INTS * 2.5).astype("u1"),
    "u2": _INTS.astype("u2") * 600,
    "u4": _INTS.astype("u4") * 40_000_000,
    "u8": _INTS.astype("u8") * 180_000_000_000_000_000,
    "strided f4": np.repeat(_INTS.astype("f4") / 8, 2)[::2],
}
ARRAY_CODES = {"f": "f4", "d": "f8", "b": "i1", "h": "i2", "i": "i4", "q": "i8", "l": "i8",
               "B": "u1", "H": "u2", "I": "u4", "Q": "u8", "L": "u8"}


def forms(values):
    """The numbers of a numpy array in each form they may be given in, by label."""
    out = {"list": values.tolist(), "tuple": tuple(values.tolist()), "memoryview": memoryview(values)}
    for code, fmt in ARRAY_CODES.items():
        if np.dtype(fmt) == values.dtype and array.array(code).itemsize == values.dtype.itemsize:
            out[f"array.array {code!r}"] = array.array(code, values.tolist())
    return out


INTEGER_DTYPES = {"i1": "Int8", "i2": "Int16", "i4": "Int32", "i8": "Int64",
                  "u1": "Uint8", "u2": "Uint16", "u4": "Uint32", "u8": "Uint64"}


def point_doc(column, fmt, values):
    """A point layer drawn from `column` wherever a column may stand: both coordinates,
    the fill value, the filter values, the radius where its values make a radius, and the
    categorical stroke codes where they are integers. The camera brings the values' range
    into the plot."""
    numbers = lambda dtype: {"dtype": dtype, "values": column}
    lo, hi = float(values.min()), float(values.max())
    params = {
        "position_x": numbers("Float64"), "position_y": numbers("Float32"),
        "fill_color": {"color_mode": "Quantitative", "color_params": {"values": numbers("Float64"), "colormap": "Viridis",
                                                                      "domain": [lo, hi]}},
        "stroke_width": {"size_mode": "UniformSize", "size_params": 1},
        "filtering_criteria": [{"criteria_mode": "Quantitative",
                                "criteria_params": {"values": numbers("Float32"), "min": (lo + hi) / 4}}],
        "point_radius": {"size_mode": "UniformSize", "size_params": 3},
    }
    if hi <= 100:
        params["point_radius"] = {"size_mode": "InstancedSize", "size_params": {"values": numbers("Float32")}}
        params["point_radius_unit_mode_x"] = params["point_radius_unit_mode_y"] = "Normalized"
    if fmt in INTEGER_DTYPES:
        params["stroke_color"] = {"color_mode": "Categorical",
                                  "color_params": {"codes": numbers(INTEGER_DTYPES[fmt]), "colormap": "Tableau10"}}
    scale = 1.0 / (hi - lo)
    camera = [scale, 0, 0, 0, 0, scale, 0, 0, 0, 0, 1, 0, -lo * scale, -lo * scale, 0, 1]
    return layers(("PointLayer", params), width=64, height=48, camera_view=camera)


async def outputs(k, doc):
    """What a document gives: raster bytes, SVG bytes, a pick and its scripts."""
    cpu = dict(render_backend="Cpu", compute_backend="Cpu")
    result = {
        "raster": await k.render_py(**doc),
        "svg": await k.render_py(**doc, format="Vector", **cpu),
        "pick": await k.pick_py(40, 30, **doc, **cpu),
    }
    for code_format in ["Json", "ScriptPython", "ExpressionR", "ScriptBash", "ScriptReact"]:
        result[code_format] = k.render_to_script_py(code_format=code_format, **doc)
    return result


@pytest.mark.parametrize("fmt", list(FORMATS))
async def test_every_form_gives_the_same_output_as_numbers_read_one_by_one(k, fmt):
    values = FORMATS[fmt]
    reference = await outputs(k, point_doc(Plain(values.tolist()), fmt, values))
    assert any(reference["raster"][3:-1:4]), "nothing drawn"
    assert reference["pick"]["layer_results"], "nothing picked"
    for label, column in forms(values).items():
        got = await outputs(k, point_doc(column, fmt, values))
        for what in reference:
            assert got[what] == reference[what], (fmt, label, what)


async def test_layers_receive_the_numbers_as_json(kt):
    # The test layer answers with the JSON text of its parameters.
    values = FORMATS["u8"]
    seen = set()
    for column in [Plain(values.tolist()), *forms(values).values()]:
        info = (await kt.pick_py(0, 0, **layers(("TestProbeLayer", {"v": column}))))["layer_results"][0]["info"]
        seen.add(info["params"])
    assert len(seen) == 1 and seen.pop().startswith('{"v":[0,1260000000000000000,')


NAN_FLOATS = np.where(np.arange(N) == 150, np.nan, FORMATS["f8"])


@pytest.mark.parametrize("dtype, values, index, message", [
    ("Float32", NAN_FLOATS, 150, "invalid type: null, expected a finite number"),
    ("Float64", np.where(np.arange(N) == 3, np.inf, FORMATS["f8"]), 3, "invalid type: null, expected a finite number"),
    ("Uint8", FORMATS["f8"], 0, "invalid type: floating point `0.0`, expected a whole number from 0 to 255"),
    ("Uint8", FORMATS["i2"], 0, "invalid value: integer `-10000`, expected a whole number from 0 to 255"),
    ("Int8", FORMATS["u2"], 1, "invalid value: integer `4200`, expected a whole number from -128 to 127"),
    ("Int64", FORMATS["u8"], 8, "invalid value: integer `10080000000000000000`, expected a whole number from -9,223,372,036,854,775,808 to 9,223,372,036,854,775,807"),
    ("Uint16", FORMATS["i1"], 0, "invalid value: integer `-50`, expected a whole number from 0 to 65,535"),
])
async def test_reader_errors_are_the_same_in_every_form(k, dtype, values, index, message):
    # NaN and infinities reach the reader as null in every form, lists and buffers alike,
    # and every form names the index of the value refused.
    where = f"plot_params.layers[0].layer_params.position_x.values[{index}]: "
    for label, column in {"numbers one by one": Plain(values.tolist()), **forms(values)}.items():
        doc = layers(("PointLayer", {"position_x": {"dtype": dtype, "values": column}}))
        with pytest.raises(k.TaskPanicError) as e:
            await k.render_py(**doc)
        assert str(e.value).endswith(where + message), (label, str(e.value))


@pytest.mark.parametrize("values, message", [
    (np.arange(N, dtype="c16"), 'buffer element format "Zd" (complex128) cannot be read'),
    (np.zeros(N, dtype=[("a", "i4"), ("b", "f8")]), 'buffer element format "T{'),
    (np.arange(N, dtype=">f4"), 'buffer element format ">f" cannot be read'),
    (np.arange(N, dtype="f2"), 'buffer element format "e" (float16) cannot be read'),
    (np.arange(3, dtype="f2"), 'buffer element format "e" (float16) cannot be read'),
    (np.arange(2 * N, dtype="f4").reshape(2, N), "a buffer of 2 dimensions cannot be read"),
    (np.ones(N, dtype="?"), 'buffer element format "?" (bool) cannot be read'),
    (np.ones(3, dtype="?"), 'buffer element format "?" (bool) cannot be read'),
])
def test_a_buffer_of_another_format_is_refused_naming_the_types_read(k, values, message):
    # Not plain numbers in one dimension: refused where the value stood, short buffers as
    # long ones, naming the element types that are read.
    with pytest.raises(BaseException) as e:
        k.render_py(**layers(("PointLayer", {"position_x": {"dtype": "Float32", "values": memoryview(values)}})))
    assert type(e.value) is k.PanicException
    text = str(e.value)
    assert "plot_params.layers[0].layer_params.position_x.values" in text and message in text, text
    assert ("the element types read are float32, float64, int8, int16, int32, int64, "
            "uint8, uint16, uint32 and uint64") in text, text


async def test_the_reader_keeps_no_reference_to_a_buffer(k):
    values = np.arange(N, dtype="f4")
    view = memoryview(values)
    pending = k.render_py(**layers(("PointLayer", {"position_x": {"dtype": "Float32", "values": view},
                                                   "position_y": {"dtype": "Float32", "values": view}})))
    view.release()  # refused while anything still holds the buffer
    values[:] = -1
    out = await pending
    reference = await k.render_py(**layers(("PointLayer", {
        "position_x": {"dtype": "Float32", "values": list(range(N))},
        "position_y": {"dtype": "Float32", "values": list(range(N))}})))
    assert out == reference


# ---- Long buffers ------------------------------------------------------------------------

BLOCK = 4096  # elements a block of a column's bounds holds
LONG = 300 * BLOCK + 123  # blocks enough for every computing thread, and a partial last one
_WALK = np.cumsum(np.random.default_rng(3).standard_normal(LONG)) + 1.7e9


def column_probe(info):
    return {key: info[key] for key in ("dtype", "count", "crc32", "bounds")}


def expected_probe(dtype, values, bounded=True):
    """What the library should hold of a column of these values: their bytes as the element
    type holds them, and the least and greatest value of each block, in double."""
    held = np.ascontiguousarray(values)
    bounds = "none"
    if bounded:
        blocks = -(-len(held) // BLOCK)
        wide = np.pad(held.astype("f8"), (0, blocks * BLOCK - len(held)), mode="edge").reshape(blocks, BLOCK)
        ranges = np.stack([wide.min(axis=1), wide.max(axis=1)], axis=1)
        bounds = f"{blocks} {zlib.crc32(ranges.tobytes())}"
    return {"dtype": dtype, "count": str(len(held)), "crc32": str(zlib.crc32(held.tobytes())), "bounds": bounds}


@pytest.mark.parametrize("label, dtype, values, held", [
    ("float64", "Float64", _WALK, _WALK),
    ("float32", "Float32", _WALK.astype("f4"), _WALK.astype("f4")),
    ("float64, every third", "Float64", _WALK[::3], _WALK[::3]),
    ("float64, reversed", "Float64", _WALK[::-1], _WALK[::-1]),
    ("int64", "Int64", (_WALK * 1e6).astype("i8"), (_WALK * 1e6).astype("i8")),
    ("int16", "Int16", (_WALK % 30000).astype("i2"), (_WALK % 30000).astype("i2")),
    ("uint8", "Uint8", (_WALK % 256).astype("u1"), (_WALK % 256).astype("u1")),
    ("float32 read as Float64: the same values in double", "Float64", _WALK.astype("f4"), _WALK.astype("f4").astype("f8")),
])
async def test_a_long_buffer_is_copied_whole_with_the_bounds_of_its_blocks(kt, label, dtype, values, held):
    # Copied in blocks on the computing threads: every element lands where it belongs, and
    # the bounds of every block are those of its elements.
    doc = layers(("TestColumnLayer", {"column": {"dtype": dtype, "values": memoryview(values)}}))
    info = (await kt.pick_py(0, 0, **doc))["layer_results"][0]["info"]
    assert column_probe(info) == expected_probe(dtype, held), label


@pytest.mark.parametrize("label, column, held", [
    ("a list", lambda v: v.tolist(), _WALK[:5000]),
    ("float64 read as Float32: values rounded, bounds not kept", lambda v: memoryview(v), _WALK[:5000].astype("f4")),
])
async def test_a_column_not_copied_from_its_own_buffer_holds_no_bounds(kt, label, column, held):
    dtype = "Float32" if held.dtype == np.float32 else "Float64"
    doc = layers(("TestColumnLayer", {"column": {"dtype": dtype, "values": column(_WALK[:5000])}}))
    info = (await kt.pick_py(0, 0, **doc))["layer_results"][0]["info"]
    assert column_probe(info) == expected_probe(dtype, held, bounded=False), label


async def test_the_first_value_that_is_not_a_number_is_named_in_a_long_buffer(k):
    # Found by whichever thread copies its block: the first of them is named.
    values = _WALK.copy()
    values[[200 * BLOCK + 9, 70 * BLOCK + 4095, 299 * BLOCK]] = [np.nan, np.inf, -np.inf]
    doc = layers(("PointLayer", {"position_x": {"dtype": "Float64", "values": memoryview(values)}}))
    with pytest.raises(k.TaskPanicError) as e:
        await k.render_py(**doc)
    assert str(e.value).endswith(f"position_x.values[{70 * BLOCK + 4095}]: invalid type: null, expected a finite number")
