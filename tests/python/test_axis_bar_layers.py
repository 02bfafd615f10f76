"""Axes and bar plots through the real request path: exact SVG geometry and labels, the
raster against the SVG of the same document, picks and errors."""
import math
import re
import subprocess
import sys
import textwrap
import struct
import xml.etree.ElementTree as ET

import pytest

from conftest import layers

SVG_NS = "{http://www.w3.org/2000/svg}"

# 400 x 300 with the margins of the design's examples: the plot area runs from x 50 to
# 390 and, measured upwards, from y 30 to 280.
FRAME = dict(width=400, height=300, margin_left=50, margin_right=10, margin_top=20, margin_bottom=30,
             aspect_ratio_mode="Ignore")


def groups_of(svg_bytes):
    """Every group that holds marks: (clip id, (dx, dy), [(tag, attributes, text)])."""
    root = ET.fromstring(svg_bytes[:-1].decode())
    out = []
    for g in root.iter(SVG_NS + "g"):
        m = re.fullmatch(r"translate\(([^,]+),([^)]+)\)", g.get("transform", ""))
        if not m:
            continue
        clip = re.fullmatch(r"url\(#(.*)_clip_path\)", g.get("clip-path", ""))
        marks = [(el.tag[len(SVG_NS):], el.attrib, el.text) for el in g]
        out.append((clip.group(1) if clip else None, (float(m.group(1)), float(m.group(2))), marks))
    return out


async def svg_groups(k, *entries, **kw):
    return groups_of(await k.render_py(**layers(*entries, format="Vector", **{**FRAME, **kw})))


def lines(group):
    return [tuple(float(a[n]) for n in ("x1", "y1", "x2", "y2")) for tag, a, _ in group[2] if tag == "line"]


def f32(v):
    return struct.unpack("f", struct.pack("f", v))[0]


def texts(group):
    """(text, x, y, anchor, rotation) of every text, the numbers as 32-bit floats."""
    out = []
    for tag, a, t in group[2]:
        if tag != "text":
            continue
        rotation, rx, ry = (float(v) for v in re.fullmatch(r"rotate\(([^ ]+) ([^ ]+) ([^ ]+)\)", a["transform"]).groups())
        assert (rx, ry) == (float(a["x"]), float(a["y"]))
        out.append((t, f32(float(a["x"])), f32(float(a["y"])), a["text-anchor"], rotation))
    return out


def axis(**params):
    return ("AxisLinearLayer", dict(layer_id="ax", **params))


def bar_plot(**params):
    p = dict(layer_id="bp", data_unit_mode_for_identifier_dim="Pixels", data_unit_mode_for_quantity_dim="Data",
             orientation="Vertical", identifier=["a", "b", "c"], quantity=[0.5, 0.25, 1.0])
    p.update(params)
    return ("BarPlotLayer", p)


# ---- Linear axis: ticks and labels -----------------------------------------------------

STEP_TENTH = ["0", "0.10", "0.20", "0.30", "0.40", "0.50", "0.60", "0.70", "0.80", "0.90", "1"]


@pytest.mark.parametrize("domain, labels", [
    ([0, 1], STEP_TENTH),
    ([0, 100], [str(v) for v in range(0, 101, 10)]),
    ([100, 0], [str(v) for v in range(100, -1, -10)]),
    ([0, 70], [str(v) for v in range(0, 71, 5)]),
    ([0, 71], [str(v) for v in range(0, 71, 10)]),
    ([-1, 1], ["-1", "-0.80", "-0.60", "-0.40", "-0.20", "0", "0.20", "0.40", "0.60", "0.80", "1"]),
    ([0, 0.0001], ["0", "1.00e-5", "2.00e-5", "3.00e-5", "4.00e-5", "5.00e-5", "6.00e-5", "7.00e-5", "8.00e-5",
                   "9.00e-5", "1.00e-4"]),
    ([0, 5e6], ["0", "500000", "1.00e6", "1.50e6", "2.00e6", "2.50e6", "3.00e6", "3.50e6", "4.00e6", "4.50e6",
                "5.00e6"]),
    ([0.5, 0.5], []),
    ([-1e308, 1e308], []),
    # Domains a few steps of the doubles wide: ticks at the doubles they hold, or every
    # second of them, each told apart.
    ([1.7e9, 1.7e9 + 2 * 2.0 ** -22], ["1.7000000000000000e9", "1.7000000000000002e9", "1.7000000000000005e9"]),
    ([-2.5e9, -2.5e9 + 10 * 2.0 ** -21], ["-2.500000000000000e9", "-2.499999999999999e9", "-2.499999999999998e9",
                                           "-2.499999999999997e9", "-2.499999999999996e9", "-2.499999999999995e9"]),
    ([6.02e23, 6.02e23 + 2 * 2.0 ** 26], ["6.0200000000000000e23", "6.0200000000000006e23", "6.0200000000000013e23"]),
    ([0.01, 0.01 + 2 * 2.0 ** -59], ["0.010000000000000000", "0.010000000000000002", "0.010000000000000004"]),
])
async def test_bottom_axis_ticks_and_labels(k, domain, labels):
    line_group, *text_groups = await svg_groups(k, axis(domain=domain))
    assert line_group[0] == "ax_axis_layer_line_sublayer"
    segments = lines(line_group)
    assert segments[0] == (50, 270, 390, 270)  # the axis line along the bottom edge
    got = [t[0] for g in text_groups for t in texts(g)]
    assert got == labels
    assert len(segments) == 1 + len(labels)
    # Tick i lies at the scale of its value: the ends of the domain at the plot edges.
    for (x1, y1, x2, y2), label in zip(segments[1:], labels):
        assert (y1, y2) == (270, 276) and x1 == x2
    if labels:
        first, last = segments[1][0], segments[-1][0]
        assert 50 <= min(first, last) and max(first, last) <= 390
        if domain in ([0, 1], [0, 100], [-1, 1]):
            assert (first, last) == (50, 390)
        if domain == [100, 0]:
            assert (first, last) == (50, 390)


@pytest.mark.parametrize("position", ["Bottom", "Left"])
@pytest.mark.parametrize("base, steps", [(1.7e9, 10), (1.7e9, 30), (-2.5e9, 30), (6.02e23, 30), (1.7e9, 100)])
async def test_ticks_of_a_narrow_view_stand_where_marks_of_their_value_stand(k, base, steps, position):
    """An axis without a domain over a view a few dozen steps of the doubles wide: the view's
    ends as doubles lie up to half a step from where the camera puts them, a sixtieth of the
    view at 30 steps, so a tick spread between them missed the mark of its own value by up
    to 22 pixels."""
    lo, hi = base, base + steps * math.ulp(base)
    horizontal = position == "Bottom"
    s = 1 / (hi - lo)
    t = s * (1 - lo - hi)
    camera = [s, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, t, 0, 0, 1] if horizontal else \
        [1, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, 0, t, 0, 1]
    line_group, *text_groups = await svg_groups(k, axis(position=position), camera_view=camera)
    values = [float(label) for g in text_groups for label, *_ in texts(g)]
    assert len(values) >= 3 and values == sorted(values)
    ticks = [x1 if horizontal else y1 for x1, y1, _, _ in lines(line_group)[1:]]
    other = [0.5] * len(values)
    marks = ("PointLayer", dict(layer_id="p", point_shape_mode="Square",
                                point_radius={"size_mode": "UniformSize", "size_params": 1},
                                position_x={"dtype": "Float64", "values": values if horizontal else other},
                                position_y={"dtype": "Float64", "values": other if horizontal else values}))
    (_, (dx, dy), rects), = await svg_groups(k, marks, camera_view=camera)
    centres = [float(a["x"]) + 1 + dx if horizontal else float(a["y"]) + 1 + dy for tag, a, _ in rects if tag == "rect"]
    assert ticks == pytest.approx(centres, abs=0.01)


async def test_given_ticks_and_labels_and_fit_outer_ticks(k):
    got = await svg_groups(k, axis(domain=[0, 1], tick_values=[0, 0.5], tick_labels=["zero"]))
    assert [t[0] for t in texts(got[1])] == ["zero", "0.50"]
    assert [l[0] for l in lines(got[0])[1:]] == [50, 220]
    with_fit = await svg_groups(k, axis(domain=[0, 1], fit_outer_ticks=True))
    assert with_fit == await svg_groups(k, axis(domain=[0, 1]))


async def test_axis_without_parameters_shows_the_visible_range_0_to_1(k):
    got = await svg_groups(k, ("AxisLinearLayer", {}))
    assert [t[0] for t in texts(got[1])] == STEP_TENTH
    assert got[0][0] == "_axis_layer_line_sublayer"


async def test_axes_follow_the_visible_bounds_under_contain(k):
    """Without a domain the axis shows what the view shows: ticks land where points of the
    same data values land."""
    frame = dict(width=400, height=200, margin_left=0, margin_right=0, margin_top=0, margin_bottom=0,
                 aspect_ratio_mode="Contain")
    points = ("PointLayer", {"position_x": {"dtype": "Float32", "values": [0, 1]},
                             "position_y": {"dtype": "Float32", "values": [0.5, 0.5]}})
    out = await k.render_py(**layers(points, axis(), format="Vector", **frame))
    root = ET.fromstring(out[:-1].decode())
    circles = [float(c.get("cx")) for c in root.iter(SVG_NS + "circle")]
    line_group, text_group = groups_of(out)[1:]
    ticks = {t[0]: x for t, x in zip(texts(text_group), [l[0] for l in lines(line_group)[1:]])}
    assert list(ticks)[0] == "-0.40" and list(ticks)[-1] == "1.40"
    assert ticks["0"] == pytest.approx(circles[0], abs=1e-3)
    assert ticks["1"] == pytest.approx(circles[1], abs=1e-3)


@pytest.mark.parametrize("position, axis_line, tick, anchor, anchor_end, rotation", [
    # SVG coordinates (y down): a tick at the value 0.5 of the domain [0, 1].
    ("Top", (50, 20, 390, 20), (220, 20, 220, 14), (220, 11), "start", -90),
    ("Right", (390, 270, 390, 20), (390, 145, 396, 145), (399, 145), "start", 0),
    ("Bottom", (50, 270, 390, 270), (220, 270, 220, 276), (220, 279), "start", 90),
    ("Left", (50, 270, 50, 20), (50, 145, 44, 145), (41, 145), "end", 0),
])
async def test_four_edges(k, position, axis_line, tick, anchor, anchor_end, rotation):
    got = await svg_groups(k, axis(position=position, domain=[0, 1], tick_values=[0.5]))
    assert lines(got[0]) == [axis_line, tick]
    assert texts(got[1]) == [("0.50", anchor[0], anchor[1], anchor_end, rotation)]


# ---- Band axis ----------------------------------------------------------------------------

async def test_band_axis_ticks_at_band_centres(k):
    got = await svg_groups(k, ("AxisBandLayer", dict(layer_id="cat", domain=["a", "b", "c"])))
    assert got[0][0] == "cat_axis_band_layer_line_sublayer"
    assert lines(got[0]) == [(50, 270, 390, 270), (106.666664, 270, 106.666664, 276), (220, 270, 220, 276),
                             (333.33334, 270, 333.33334, 276)]
    assert texts(got[1]) == [("a", f32(106.666664), 279, "start", 90), ("b", 220, 279, "start", 90),
                             ("c", f32(333.33334), 279, "start", 90)]


async def test_band_axis_repeated_name_and_empty_domain(k):
    got = await svg_groups(k, ("AxisBandLayer", dict(domain=["a", "b", "a"], position="Left")))
    # Bands of 250 / 3 from y 30 upwards; "a" ticks twice at its last band, the first band has none.
    ys = [l[1] for l in lines(got[0])[1:]]
    assert ys == [pytest.approx(300 - (30 + 2.5 * 250 / 3), abs=1e-4), pytest.approx(300 - (30 + 1.5 * 250 / 3), abs=1e-4),
                  pytest.approx(300 - (30 + 2.5 * 250 / 3), abs=1e-4)]
    only_line = await svg_groups(k, ("AxisBandLayer", dict(domain=[])))
    assert len(only_line) == 1 and lines(only_line[0]) == [(50, 270, 390, 270)]


# ---- Bar plot ---------------------------------------------------------------------------------

def rects(group):
    return [tuple(float(a[n]) for n in ("x", "y", "width", "height")) for tag, a, _ in group[2] if tag == "rect"]


async def test_bar_plot_geometry_and_group_order(k):
    got = await svg_groups(k, bar_plot())
    assert [g[0] for g in got] == [
        "bp", "bp_bar_plot_layer_quantitative_axis_sublayer_axis_layer_line_sublayer",
        "bp_bar_plot_layer_quantitative_axis_sublayer_axis_layer_line_sublayer",  # the text reuses the same clip
        "bp_bar_plot_layer_quantitative_axis_sublayer_axis_layer_line_sublayer",
        "bp_bar_plot_layer_quantitative_axis_sublayer_axis_layer_line_sublayer"]
    bars = got[0]
    assert bars[1] == (50, 20)
    # Bands of 113.33 px from the plot's left edge, each bar inset 2 px; heights in data
    # units of the 250 px plot.
    assert rects(bars) == [(2, 125, 109.333336, 125), (115.333336, 187.5, 109.333336, 62.5),
                           (228.66667, 0, 109.33333, 250)]
    quantity_axis, quantity_labels, band_axis, band_labels = got[1:]
    assert lines(quantity_axis)[0] == (50, 270, 50, 20)
    assert [t[0] for t in texts(quantity_labels)] == STEP_TENTH
    assert [l[0] for l in lines(band_axis)[1:]] == [106.666664, 220, 333.33334]
    assert [t[0] for t in texts(band_labels)] == ["a", "b", "c"]


async def test_bar_plot_switches_axes_and_keeps_its_bounds_for_the_bars(k):
    got = await svg_groups(k, bar_plot(render_categorical_axis=False, render_quantitative_axis=None))
    assert len(got) == 3 and [t[0] for t in texts(got[2])][0] == "0"  # bars, linear axis line and labels
    assert len(await svg_groups(k, bar_plot(render_categorical_axis=False, render_quantitative_axis=False))) == 1
    bounded = await svg_groups(k, bar_plot(bounds={"margin_left": 100, "margin_top": 0}))
    assert bounded[0][1] == (100, 0)
    # The band layout still spans the request's plot width: the same bar widths, and the
    # axes still run along the request's margins.
    assert [r[2] for r in rects(bounded[0])] == [109.333336, 109.333336, 109.33333]
    assert lines(bounded[1])[0] == (50, 270, 50, 20)


async def test_horizontal_bars(k):
    got = await svg_groups(k, bar_plot(orientation="Horizontal", quantity=[0.5, 1.0, 0.25]))
    # Bands of 250 / 3 px from the bottom, bars from x = 0 to the quantity (data units).
    assert rects(got[0]) == [(0, pytest.approx(250 - 81.333336, abs=1e-4), 170, pytest.approx(79.333336, abs=1e-4)),
                             (0, pytest.approx(250 - 164.66667, abs=1e-4), 340, pytest.approx(79.33333, abs=1e-4)),
                             (0, 2, 85, pytest.approx(79.33333, abs=1e-4))]
    assert lines(got[1])[0] == (50, 270, 390, 270)  # quantities along the bottom
    assert lines(got[3])[0] == (50, 270, 50, 20)    # categories along the left


# ---- Raster against SVG --------------------------------------------------------------------

class Image:
    def __init__(self, out, width, height):
        assert len(out) == 4 * width * height + 1
        self.data, self.width, self.height = out[:-1], width, height

    def alpha(self, x, y_top):
        return self.data[(y_top * self.width + x) * 4 + 3]


async def test_bars_ticks_and_labels_on_the_pixels_the_svg_names(k):
    entry = bar_plot()
    img = Image(await k.render_py(**layers(entry, **FRAME)), 400, 300)
    got = await svg_groups(k, entry)
    # Every pixel whose centre lies inside a bar is opaque; between bars nothing is drawn.
    dx, dy = got[0][1]
    for x, y, w, h in rects(got[0]):
        for px in range(int(x + dx), int(x + dx + w) + 1):
            for py in range(int(y + dy), int(y + dy + h) + 1):
                inside = x + dx < px + 0.5 < x + dx + w and y + dy < py + 0.5 < y + dy + h
                if inside:
                    assert img.alpha(px, py) == 255, (px, py)
    assert img.alpha(163, 150) == 0 and img.alpha(164, 150) == 0  # the gap between bars 0 and 1
    # The quantity axis line: one column of pixels beside x = 50, from y 20 to 270.
    columns = {x for x in range(40, 56) if all(img.alpha(x, y) == 255 for y in range(30, 260))}
    assert len(columns) == 1 and abs(columns.pop() + 0.5 - 50) <= 0.5
    # A tick of the band axis: the single lit column under x = 220, 6 px long below the line.
    lit = [x for x in range(210, 230) if img.alpha(x, 273) == 255]
    assert len(lit) == 1 and abs(lit[0] + 0.5 - 220) <= 0.5
    # Labels: the ink of "0.50" on the quantity axis ends just left of its anchor (41, 145).
    ink = [(x, y) for y in range(135, 156) for x in range(0, 44) if img.alpha(x, y) > 0]
    assert ink and 38 <= max(x for x, _ in ink) <= 41
    assert abs((min(y for _, y in ink) + max(y for _, y in ink) + 1) / 2 - 145) <= 1.5
    # Band labels read downwards from their anchors (220, 279), centred on the tick.
    ink = [(x, y) for y in range(277, 300) for x in range(210, 231) if img.alpha(x, y) > 0]
    assert ink and 278 <= min(y for _, y in ink) <= 281
    assert abs((min(x for x, _ in ink) + max(x for x, _ in ink) + 1) / 2 - 220) <= 1.5


@pytest.mark.parametrize("label, n, width, inset", [
    ("5-pixel bands keep their 2-pixel gaps", 4, 20, 2),
    ("4-pixel bands: gaps of 1.5 leave a bar of a pixel", 5, 20, 1.5),
    ("3-pixel bands", 6, 18, 1),
    ("1-pixel bands are all bar", 20, 20, 0),
    ("bands under a pixel are all bar", 22, 20, 0),
])
async def test_narrow_bands_keep_their_bars(k, label, n, width, inset):
    """Every other bar is lower than its neighbours: each SVG bar stays inside its band, and
    every pixel column of the raster shows, to its height, a bar whose rect holds the
    column's centre (one on a rect's edge may show it or not); with bands of a pixel or
    more every bar shows in some column."""
    height = 40
    quantity = [1.0 if i % 2 == 0 else 0.5 for i in range(n)]
    entry = bar_plot(identifier=[f"c{i}" for i in range(n)], quantity=quantity, render_categorical_axis=False,
                     render_quantitative_axis=False)
    frame = dict(width=width, height=height, aspect_ratio_mode="Ignore")
    bars = rects(groups_of(await k.render_py(**layers(entry, format="Vector", **frame)))[0])
    band = width / n
    want = [(i * band + inset, height * (1 - q), band - 2 * inset, height * q) for i, q in enumerate(quantity)]
    assert bars == [pytest.approx(w, abs=1e-4) for w in want], label
    img = Image(await k.render_py(**layers(entry, **frame)), width, height)
    shown = set()
    for x in range(width):
        lit = [y for y in range(height) if img.alpha(x, y) == 255]
        holders = [i for i, (bx, _, bw, _) in enumerate(bars) if bx <= x + 0.5 <= bx + bw]
        inside = [i for i in holders if bars[i][0] < x + 0.5 < bars[i][0] + bars[i][2]]
        assert lit or not inside, (label, x)
        if not lit:
            continue
        # Lit from its top row down to the bottom edge, at the height of one of them.
        assert lit == list(range(lit[0], height)), (label, x)
        drawn = [i for i in holders if abs(lit[0] - bars[i][1]) <= 0.5]
        assert drawn, (label, x, lit[0], holders)
        shown.update(drawn)
    if band >= 1:
        assert shown == set(range(n)), label


# ---- Picks and errors ------------------------------------------------------------------------

@pytest.mark.parametrize("x, y, expected", [
    (50 + 1.5 * 340 / 3, 100, {"index": "1", "identifier": "b", "quantity": "0.25"}),
    (50 + 1.5 * 340 / 3, 260, {"index": "1", "identifier": "b", "quantity": "0.25"}),  # above the bar
    (51, 150, {"index": "0", "identifier": "a", "quantity": "0.5"}),
    (390, 150, {"index": "2", "identifier": "c", "quantity": "1"}),  # the right edge: the last bar
    (395, 150, None),  # outside the plot area: no data coordinate
])
async def test_bar_pick(k, x, y, expected):
    answer = await k.pick_py(x, y, **layers(bar_plot(), **FRAME))
    results = answer["layer_results"]
    if expected is None:
        assert results == []
    else:
        assert results == [{"layer_id": "bp", "info": expected}]


async def test_axes_answer_no_picks(k):
    answer = await k.pick_py(220, 150, **layers(axis(), ("AxisBandLayer", {"domain": ["a"]}), **FRAME))
    assert answer["layer_results"] == []


@pytest.mark.parametrize("entry, request_kind, message", [
    (bar_plot(orientation="Horizontal"), "pick", "not yet implemented: Not yet implemented"),
    (bar_plot(data_unit_mode_for_identifier_dim="Data"), "pick", "not yet implemented: Not yet implemented"),
    (bar_plot(quantity=[1.0]), "render", "quantity has length 1 but identifier has length 3"),
    (bar_plot(fill_color={"color_mode": "InstancedRgb", "color_params": {
        "r_values": {"dtype": "Float32", "values": [1]}, "g_values": {"dtype": "Float32", "values": [1]},
        "b_values": {"dtype": "Float32", "values": [1]}}}), "render",
     "fill_color.color_params.r_values has length 1 but identifier has length 3"),
    (("BarPlotLayer", {"layer_id": "x"}), "render", "missing field `data_unit_mode_for_identifier_dim`"),
    (("BarPlotLayer", ["x", None, "Pixels", "Data", "Vertical", ["a"], [1]]), "render",
     "invalid length 7, expected struct BarPlotLayerParams with 10 elements"),
    (bar_plot(orientation="vertical"), "render", "unknown variant `vertical`, expected `Vertical` or `Horizontal`"),
    (axis(domain=[1]), "render", "invalid length 1, expected a tuple of size 2"),
    (axis(position="Middle"), "render", "unknown variant `Middle`, expected one of `Top`, `Right`, `Bottom`, `Left`"),
    (("AxisLinearLayer", 7), "render", "invalid type: integer `7`, expected struct AxisLinearLayerParams"),
    (("AxisBandLayer", {"domain": [1]}), "render", "invalid type: integer `1`, expected a string"),
])
async def test_errors(k, entry, request_kind, message):
    with pytest.raises(k.TaskPanicError) as e:
        if request_kind == "pick":
            await k.pick_py(100, 100, **layers(entry, **FRAME))
        else:
            await k.render_py(**layers(entry, **FRAME))
    assert message in str(e.value)


def test_bar_pick_logs_the_bar_index():
    # The logging bridge fixes a target's level when it first sees it, so the logger is
    # set up in a process of its own before the first record.
    code = textwrap.dedent("""
        import asyncio, logging
        import kelvo_bound._internal as k
        messages = []
        class Collect(logging.Handler):
            def emit(self, record):
                messages.append((record.name, record.levelno, record.getMessage()))
        logger = logging.getLogger("kelvo_core.bindings.python")
        logger.setLevel(logging.INFO)
        logger.addHandler(Collect())
        bars = dict(layer_id="bp", data_unit_mode_for_identifier_dim="Pixels", data_unit_mode_for_quantity_dim="Data",
                    orientation="Vertical", identifier=["a", "b", "c"], quantity=[1, 2, 3])
        doc = dict(width=300, height=100, plot_type="LayeredPlot",
                   plot_params={"layers": [{"layer_type": "BarPlotLayer", "layer_params": bars}]})
        async def main():
            await k.pick_py(250, 50, **doc)
        asyncio.run(main())
        print(messages)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str([("kelvo_core.bindings.python", 20, "bar_idx is 2.")])
