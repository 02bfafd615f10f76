"""LineLayer through the real request path: GPU pixels, SVG output against the raster,
picks and errors."""
import math
import xml.etree.ElementTree as ET

import pytest

from conftest import col, layers, rgb, uniform_size
from svg_raster import NS, compare, raster_and_svg, split_case

W, H = 160, 120


def pixel_lines(sx, sy, tx, ty, **kw):
    return dict(source_position_x=col(sx), source_position_y=col(sy), target_position_x=col(tx),
                target_position_y=col(ty), data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", **kw)


async def raster(k, *entries, width=W, height=H, **kw):
    out = await k.render_py(**layers(*entries, width=width, height=height, **kw))
    assert len(out) == 4 * width * height + 1
    return out[:-1]


def covered(img, width, height):
    """The drawn pixels as (x, y from the top)."""
    return {(x, y) for y in range(height) for x in range(width) if img[(y * width + x) * 4 + 3]}


async def test_default_width_is_one_pixel_with_flat_ends(k):
    # Ends on pixel edges, the line through pixel centres: exactly 100 x 1 pixels.
    img = await raster(k, ("LineLayer", pixel_lines([20, 140.5], [60.5, 10], [120, 140.5], [60.5, 110])))
    assert covered(img, W, H) == {(x, H - 61) for x in range(20, 120)} | {(140, H - 1 - y) for y in range(10, 110)}
    assert img[((H - 61) * W + 50) * 4:][:4] == bytes([0, 0, 0, 255])


async def test_normalized_width_is_a_fraction_of_the_plot_height(k):
    params = pixel_lines([50], [150], [250], [150], stroke_width=uniform_size(0.1), stroke_width_unit_mode="Normalized")
    img = await raster(k, ("LineLayer", params), width=300, height=300)
    assert covered(img, 300, 300) == {(x, y) for x in range(50, 250) for y in range(135, 165)}


@pytest.mark.parametrize("units", ["Pixels", "Data"])
async def test_a_diagonal_keeps_its_pixel_width_on_a_wide_plot(k, units):
    # 300 x 100 px: the direction is corrected for the aspect, so the band is 10 px
    # across, measured perpendicular to the segment on screen.
    width, height = 300, 100
    if units == "Pixels":
        params = pixel_lines([50], [10], [250], [90], stroke_width=uniform_size(10))
        doc = {}
    else:
        params = dict(source_position_x=col([50 / 300]), source_position_y=col([0.1]),
                      target_position_x=col([250 / 300]), target_position_y=col([0.9]), stroke_width=uniform_size(10))
        doc = dict(aspect_ratio_mode="Ignore")
    img = await raster(k, ("LineLayer", params), width=width, height=height, **doc)
    (x1, y1), (x2, y2) = (50, height - 10), (250, height - 90)
    length = math.hypot(x2 - x1, y2 - y1)
    ux, uy = (x2 - x1) / length, (y2 - y1) / length
    drawn = covered(img, width, height)
    for y in range(height):
        for x in range(width):
            px, py = x + 0.5 - x1, y + 0.5 - y1
            along, across = px * ux + py * uy, abs(-px * uy + py * ux)
            if 0.5 < along < length - 0.5 and across < 4.5:
                assert (x, y) in drawn, (x, y)
            elif along < -0.5 or along > length + 0.5 or across > 5.5:
                assert (x, y) not in drawn, (x, y)
    assert abs(len(drawn) - 10 * length) < 0.02 * 10 * length


async def test_segments_without_a_direction_draw_nothing(k):
    # Coinciding ends, also far off (1e300 becomes infinite in f32, and infinity minus
    # infinity is NaN; a document carries no NaN): nothing of them is drawn, and the
    # segments around them draw exactly as they do alone. A segment to an end past the
    # 32-bit range is cut to the view in double first: from (5, 5) up to 1e300 it is the
    # vertical band it covers, as from (5, 5) to (5, 10000), in the raster and in the SVG,
    # which leaves out the far coinciding ends: they cannot touch the view.
    good = pixel_lines([10, 30, 5], [20, 100, 5], [150, 130, 5], [100, 20, 1e4], stroke_width=uniform_size(5))
    big = 1e300
    with_degenerate = pixel_lines([10, 70, big, 5, 30], [20, 60, 60, 5, 100], [150, 70, big, 40, 130],
                                  [100, 60, 60, big, 20], stroke_width=uniform_size(5))
    for key in ("source_position_x", "source_position_y", "target_position_x", "target_position_y"):
        with_degenerate[key]["dtype"] = "Float64"
    alone = await raster(k, ("LineLayer", good))
    assert await raster(k, ("LineLayer", with_degenerate)) == alone
    assert len(covered(alone, W, H)) > 500
    svg = await k.render_py(**layers(("LineLayer", with_degenerate), width=W, height=H, format="Vector"))
    lines = [dict(el.attrib) for el in ET.fromstring(svg[:-1].decode()).iter(NS + "line")]
    assert [(line["x1"], line["x2"]) for line in lines] == [("10", "150"), ("70", "70"), ("5", "5"), ("30", "130")]
    compared, bad, _ = compare(alone, W, H, svg[:-1].decode())
    assert bad == [] and compared > W * H * 0.8, (compared, bad)


PER_ELEMENT = dict(
    stroke_color={"color_mode": "Quantitative",
                  "color_params": {"values": col([0, 0.2, 0.4, 0.6, 0.8, 1.0]), "colormap": "Viridis"}},
    stroke_width={"size_mode": "InstancedSize", "size_params": {"values": col([4, 6, 5, 8, 4, 7])}},
    stroke_opacity={"opacity_mode": "InstancedOpacity", "opacity_params": {"values": col([1, 0.7, 1, 0.5, 1, 0.9])}},
    filtering_criteria=[{"criteria_mode": "Categorical",
                         "criteria_params": {"codes": col([1, 1, 1, 1, 0, 1], "Int16"), "included_codes": [1]}}],
    selection_criteria=[{"criteria_mode": "Quantitative",
                         "criteria_params": {"values": col([5, 1, 5, 5, 5, 1]), "min": 2}}],
    background_stroke_color=[250, 20, 20],
    background_stroke_opacity=0.6,
    enable_background_stroke_opacity=True,
    background_stroke_width=3.5,
    enable_background_stroke_width=True,
)
CAMERA = [1.2, 0, 0, 0, 0, 1.2, 0, 0, 0, 0, 1, 0, 0.1, -0.12, 0, 1]
MODEL = [0.9, 0.1, 0, 0, -0.1, 0.9, 0, 0, 0, 0, 1, 0, 0.05, 0.02, 0, 1]
SX, SY = [0.1, 0.2, 0.6, 0.15, 0.3, 0.85], [0.1, 0.8, 0.3, 0.45, 0.5, 0.2]
TX, TY = [0.9, 0.35, 0.62, 0.8, 0.7, 0.4], [0.7, 0.2, 0.9, 0.5, 0.55, 0.75]


@pytest.mark.parametrize("label, units, doc", [
    ("Data, Contain, camera, margins", ("Data", "Data"),
     dict(aspect_ratio_mode="Contain", camera_view=CAMERA, margin_left=15, margin_right=5, margin_top=10, margin_bottom=12)),
    ("Data, Cover, model matrix", ("Data", "Data"), dict(aspect_ratio_mode="Cover", model_matrix=MODEL)),
    ("Data, Ignore, Data widths", ("Data", "Data"), dict(aspect_ratio_mode="Ignore", stroke_width_unit_mode="Data")),
    ("x Normalized, y Data through the camera", ("Normalized", "Data"), dict(camera_view=CAMERA, margin_top=20)),
    ("x Data, y Pixels, Normalized widths", ("Data", "Pixels"),
     dict(aspect_ratio_mode="Cover", stroke_width_unit_mode="Normalized")),
])
async def test_raster_matches_svg(k, label, units, doc):
    doc, layer_keys, scaled = split_case(doc, units, W, H)
    styles = dict(PER_ELEMENT)
    if layer_keys.get("stroke_width_unit_mode") in ("Data", "Normalized"):
        # Around 4 to 8 px again: a data unit is 120 px high here.
        styles["stroke_width"] = {"size_mode": "InstancedSize",
                                  "size_params": {"values": col([0.035, 0.05, 0.04, 0.065, 0.035, 0.06])}}
        styles["background_stroke_width"] = 0.03
    params = dict(source_position_x=col(scaled(SX, 0)), source_position_y=col(scaled(SY, 1)),
                  target_position_x=col(scaled(TX, 0)), target_position_y=col(scaled(TY, 1)),
                  data_unit_mode_x=units[0], data_unit_mode_y=units[1], **styles, **layer_keys)
    img, svg = await raster_and_svg(k, ("LineLayer", params), W, H, doc)
    compared, bad, ops = compare(img, W, H, svg)
    assert len(ops) == 5, label
    assert compared > W * H // 2 and not bad, (label, compared, bad)


async def test_svg_lines_of_a_document(k):
    params = pixel_lines([10, 20], [10, 20], [50, 60], [10, 20], layer_id="ticks", stroke_width=uniform_size(2),
                         stroke_color=rgb(9, 8, 7), selection_criteria=[{
                             "criteria_mode": "Categorical",
                             "criteria_params": {"codes": col([1, 0]), "included_codes": [1]}}],
                         background_stroke_opacity=0.2, enable_background_stroke_opacity=True)
    out = await k.render_py(**layers(("LineLayer", params), width=W, height=H, format="Vector", margin_top=10))
    root = ET.fromstring(out[:-1].decode())
    group = [g for g in root.iter(NS + "g") if g.get("transform")][0]
    assert group.get("transform") == "translate(0,10)"
    assert [dict(el.attrib) for el in group] == [
        {"x1": "10", "y1": "100", "x2": "50", "y2": "100", "opacity": "1", "stroke": "rgb(9, 8, 7)",
         "stroke-width": "2"},
        {"x1": "20", "y1": "90", "x2": "60", "y2": "90", "opacity": "0.2", "stroke": "rgb(200, 200, 200)",
         "stroke-width": "2"},
    ]


@pytest.mark.parametrize("x, y, expected", [
    # (0.9, 0.5) lies past the target end of segment 0, 0.1 from its end and 0.3 from
    # segment 1: the clamped distance answers 0.
    (144, 60, {"index": "0", "source_x": "0.2", "source_y": "0.5", "target_x": "0.8", "target_y": "0.5"}),
    (16, 100, {"index": "1", "source_x": "0", "source_y": "1", "target_x": "0.5", "target_y": "0.6"}),
])
async def test_pick_through_the_request(k, x, y, expected):
    params = dict(layer_id="l", source_position_x=col([0.2, 0]), source_position_y=col([0.5, 1]),
                  target_position_x=col([0.8, 0.5]), target_position_y=col([0.5, 0.6]))
    out = await k.pick_py(x, y, **layers(("LineLayer", params), width=W, height=H, aspect_ratio_mode="Ignore"))
    assert out["layer_results"] == [{"layer_id": "l", "info": expected}]


@pytest.mark.parametrize("extra, message", [
    (dict(stroke_width_unit_mode="Data", data_unit_mode_y="Normalized"),
     "stroke_width_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'"),
    (dict(source_position_x=col([1, 2]), stroke_opacity={"opacity_mode": "InstancedOpacity",
                                                          "opacity_params": {"values": col([1])}}),
     "layer plot_params.layers[0] (LineLayer): stroke_opacity.opacity_params.values has length 1 but source_position_x has length 2"),
    (dict(source_position_x=col([1, 2]), source_position_y=col([1, 2]), target_position_x=col([1, 2])),
     "layer plot_params.layers[0] (LineLayer): target_position_y has length 0 but source_position_x has length 2"),
    ([None] * 22, "invalid length 22, expected fewer elements in array"),
])
async def test_errors_reach_python(k, extra, message):
    with pytest.raises(k.TaskPanicError) as e:
        await k.render_py(**layers(("LineLayer", extra)))
    assert message in str(e.value)
