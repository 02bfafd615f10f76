"""Long lists of path commands: the plain dicts {"type": ..., fields...} and the arrays
[type, fields...] that a curve of many vertices arrives as are read straight into the
curve's geometry. Such a list must draw, export and pick exactly as the same commands
read record by record (here as OrderedDicts and as registered sequences, which the reader
takes one by one), and fail with the same messages."""
import collections
import json
import math

import pytest

from conftest import layers
from test_number_lists import Plain, outputs

N = 200  # long enough to be read as one list


def commands(xs, shape=dict):
    """A closed zigzag of move_to, line_to, quadratic_to and cubic_to commands through the
    x values (normalized units), each record made by `shape`."""
    out = [shape(type="move_to", x=xs[0], y=0.1)]
    for i, x in enumerate(xs[1:], start=1):
        y = 0.2 + 0.6 * (i % 2)
        if i % 7 == 3:
            out.append(shape(type="quadratic_to", x1=x, y1=0.5, x=x, y=y))
        elif i % 7 == 5:
            out.append(shape(type="cubic_to", x1=x, y1=0.1, x2=x, y2=0.9, x=x, y=y))
        else:
            out.append(shape(type="line_to", x=x, y=y))
    out.append(shape(type="close"))
    return out


# The array form of a command, [type, fields in their order], as a list, a tuple or a
# registered sequence.
def as_list(type, **fields):
    return [type, *fields.values()]


def as_tuple(type, **fields):
    return (type, *fields.values())


def as_record(type, **fields):
    return Plain(as_list(type, **fields))


XS = [0.05 + 0.9 * i / N for i in range(N)]


def curve_doc(cmds):
    params = dict(layer_id="curve", commands=cmds, subdivisions=3, stroked=True, filled=True,
                  stroke_color={"color_mode": "UniformRgb", "color_params": [200, 30, 40]},
                  fill_color={"color_mode": "UniformRgb", "color_params": [20, 30, 240]},
                  stroke_width={"size_mode": "UniformSize", "size_params": 2},
                  data_unit_mode_x="Normalized", data_unit_mode_y="Normalized")
    return layers(("CurveLayer", params), width=96, height=64)


async def test_plain_dicts_give_the_same_output_as_records_read_one_by_one(k):
    reference = await outputs(k, curve_doc(commands(XS, collections.OrderedDict)))
    assert any(reference["raster"][3:-1:4]), "nothing drawn"
    # Tags made at run time are equal texts, not the interned names a dict display holds.
    made = [dict(c, type="".join(list(c["type"]))) for c in commands(XS)]
    for label, cmds in {"list": commands(XS), "tuple": tuple(commands(XS)), "tags made at run time": made}.items():
        got = await outputs(k, curve_doc(cmds))
        for what in reference:
            assert got[what] == reference[what], (label, what)


async def test_plain_arrays_give_the_same_output_as_records_read_one_by_one(k):
    objects = await outputs(k, curve_doc(commands(XS, collections.OrderedDict)))
    reference = await outputs(k, curve_doc(commands(XS, as_record)))
    # The same drawing as the object form; the scripts write the arrays back as arrays.
    for what in ["raster", "svg", "pick"]:
        assert reference[what] == objects[what], what
    exported = json.loads(reference["Json"])["plot_params"]["layers"][0]["layer_params"]["commands"]
    assert exported[0] == ["move_to", 0.05, 0.1] and exported[-1] == ["close"]
    made = [["".join(list(c[0])), *c[1:]] for c in commands(XS, as_list)]
    for label, cmds in {"lists": commands(XS, as_list), "tuples": commands(XS, as_tuple),
                        "tuple of lists": tuple(commands(XS, as_list)), "tags made at run time": made}.items():
        got = await outputs(k, curve_doc(cmds))
        for what in reference:
            assert got[what] == reference[what], (label, what)


async def test_layers_receive_the_commands_as_json(kt):
    # The test layer answers with the JSON text of its parameters.
    seen = set()
    for shape in [collections.OrderedDict, dict]:
        doc = layers(("TestProbeLayer", {"commands": commands(XS[:70], shape)}))
        seen.add((await kt.pick_py(0, 0, **doc))["layer_results"][0]["info"]["params"])
    assert len(seen) == 1 and seen.pop().startswith('{"commands":[{"type":"move_to","x":0.05,"y":0.1},')
    doc = layers(("TestProbeLayer", {"commands": commands(XS[:70], as_list)}))
    params = (await kt.pick_py(0, 0, **doc))["layer_results"][0]["info"]["params"]
    assert params.startswith('{"commands":[["move_to",0.05,0.1],["line_to",')


def with_record(i, record):
    cmds = commands(XS)
    cmds[i] = record
    return cmds


COMMANDS = "plot_params.layers[0].layer_params.commands"
UNKNOWN = "unknown variant `hop_to`, expected one of `move_to`, `line_to`, `cubic_to`, `quadratic_to`, `arc_to`, `close`"


@pytest.mark.parametrize("label, cmds, object_text, array_text", [
    ("NaN coordinate", with_record(150, dict(type="line_to", x=math.nan, y=0.5)),
     "[150].x: invalid value: floating point `NaN`, expected a finite number",
     "[150][1]: invalid type: null, expected a finite number"),
    ("infinite control point", with_record(3, dict(type="quadratic_to", x1=-math.inf, y1=0, x=0.5, y=0.5)),
     "[3].x1: invalid value: floating point `-inf`, expected a finite number",
     "[3][1]: invalid type: null, expected a finite number"),
    ("missing field", with_record(9, dict(type="line_to", x=0.5)),
     "[9]: missing field `y`", "[9]: invalid length 1, expected PathCommand `line_to` with 2 elements"),
    ("unknown command", with_record(9, dict(type="hop_to", x=0.5, y=0.5)), "[9]: " + UNKNOWN, "[9]: " + UNKNOWN),
    ("text coordinate", with_record(9, dict(type="line_to", x="0.5", y=0.5)),
     '[9].x: invalid type: string "0.5", expected a finite number', '[9][1]: invalid type: string "0.5", expected a finite number'),
])
async def test_reader_errors_are_the_same_in_every_form(k, label, cmds, object_text, array_text):
    # Each form names the command and its field as it was written.
    shapes = {collections.OrderedDict: object_text, dict: object_text,
              lambda **c: as_record(**c): array_text, lambda **c: as_list(**c): array_text}
    for shape, text in shapes.items():
        doc = curve_doc([shape(**c) for c in cmds])
        with pytest.raises(k.TaskPanicError) as e:
            await k.render_py(**doc)
        assert str(e.value).endswith(": " + COMMANDS + text), (label, str(e.value))


async def test_other_shapes_of_records_keep_the_generic_rule(k):
    # Integers, other key orders, extra keys and arcs are read record by record, as before.
    arc = dict(type="arc_to", rx=0.1, ry=0.1, x_axis_rotation=0.0, large_arc=False, sweep=True, x=0.3, y=0.3)
    for label, change in {
        "integer": lambda c: dict(c, x=1) if c["type"] == "line_to" and c["x"] > 0.9 else c,
        "key order": lambda c: dict(reversed(list(c.items()))),
        "extra key": lambda c: dict(c, note="ignored"),
        "arc": lambda c: arc if c["type"] == "quadratic_to" else c,
    }.items():
        changed = [change(c) for c in commands(XS)]
        svg = [await k.render_py(**curve_doc([shape(c) for c in changed]), format="Vector", render_backend="Cpu",
                                 compute_backend="Cpu") for shape in (collections.OrderedDict, dict)]
        assert svg[0] == svg[1], label


# ---- Lists read by several threads ------------------------------------------------------

LONG = 70_000  # read in chunks of tens of thousands of commands, each by a thread of its own


def long_commands(kinds):
    """LONG commands through the plot: a move_to and line_to commands only, read in one
    pass that writes each one's numbers where they go, or every kind, which takes a second."""
    xs = [0.05 + 0.9 * i / LONG for i in range(LONG)]
    if kinds == "every kind":
        return commands(xs)
    return [dict(type="move_to", x=xs[0], y=0.1)] + [dict(type="line_to", x=x, y=0.2 + 0.6 * (i % 2))
                                                     for i, x in enumerate(xs[1:], start=1)]


async def drawn(k, doc):
    return await k.render_py(**doc), await k.pick_py(40, 30, **doc)


@pytest.mark.parametrize("kinds", ["lines only", "every kind"])
async def test_a_long_list_draws_what_its_records_read_one_by_one_draw(k, kinds):
    cmds = long_commands(kinds)
    reference = await drawn(k, curve_doc([collections.OrderedDict(c) for c in cmds]))
    assert any(reference[0][3:-1:4]), "nothing drawn"
    as_text = lambda t: "".join(list(t))  # noqa: E731
    forms = {"dicts": cmds, "lists": [as_list(**c) for c in cmds], "tuple of tuples": tuple(as_tuple(**c) for c in cmds),
             "dicts, tags made at run time": [dict(c, type=as_text(c["type"])) for c in cmds],
             "lists, tags made at run time": [[as_text(c["type"]), *list(c.values())[1:]] for c in cmds]}
    for label, form in forms.items():
        assert await drawn(k, curve_doc(form)) == reference, label


async def test_a_record_far_down_a_long_list_decides_how_all_of_it_is_read(k):
    # A record that is not in the plain form sends the whole list to the record by record
    # rule, wherever it lies; a number that is not finite fails, named where it stands.
    cmds = long_commands("lines only")
    cmds[60_000] = dict(type="line_to", x=1, y=0.5)  # an integer
    reference = await drawn(k, curve_doc([collections.OrderedDict(c) for c in cmds]))
    for shape in [dict, as_list]:
        assert await drawn(k, curve_doc([shape(**c) for c in cmds])) == reference, shape.__name__
    cmds[60_000] = dict(type="line_to", x=math.nan, y=0.5)
    for shape, text in {dict: "[60000].x: invalid value: floating point `NaN`, expected a finite number",
                        as_list: "[60000][1]: invalid type: null, expected a finite number"}.items():
        with pytest.raises(k.TaskPanicError) as e:
            await k.render_py(**curve_doc([shape(**c) for c in cmds]))
        assert str(e.value).endswith(": " + COMMANDS + text), str(e.value)
