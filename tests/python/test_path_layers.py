"""The path primitives through the test-only layers: raster pixels, SVG and errors."""
import math
import re
import xml.etree.ElementTree as ET

import numpy as np
import pytest

from conftest import layers
from svg_raster import paint_svg

SVG_NS = "{http://www.w3.org/2000/svg}"
PIXELS = dict(data_unit_mode_x="Pixels", data_unit_mode_y="Pixels")


def f32(values):
    return {"dtype": "Float32", "values": list(values)}


def u32(values):
    return {"dtype": "Uint32", "values": list(values)}


def rgb(r, g, b):
    return {"color_mode": "UniformRgb", "color_params": [r, g, b]}


def width(w):
    return {"size_mode": "UniformSize", "size_params": w}


def per_ring(kind, values):
    mode, params = {"size": ("InstancedSize", "size"), "opacity": ("InstancedOpacity", "opacity")}[kind]
    return {f"{params}_mode": mode, f"{params}_params": {"values": f32(values)}}


def codes(values, included):
    return [{"criteria_mode": "Categorical", "criteria_params": {"codes": f32(values), "included_codes": included}}]


def move(x, y):
    return {"type": "move_to", "x": x, "y": y}


def line(x, y):
    return {"type": "line_to", "x": x, "y": y}


def curve(*commands, **kw):
    return dict(PIXELS, commands=list(commands), stroke_color=rgb(255, 0, 0), **kw)


def rings(coords, offsets, **kw):
    return dict(PIXELS, polygons=f32(coords), polygon_offsets=u32(offsets), **kw)


async def raster(kt, *entries, width=100, height=100, **kw):
    """RGBA as an array indexed [x, y] with y counted up from the bottom, like Pixels units."""
    out = await kt.render_py(**layers(*entries, width=width, height=height, **kw))
    assert out[-1] == 0
    return np.frombuffer(out[:-1], np.uint8).reshape(height, width, 4)[::-1].transpose(1, 0, 2)


def lit(img):
    """The (x, y) of every pixel with any alpha."""
    return {(int(x), int(y)) for x, y in zip(*np.nonzero(img[..., 3]))}


async def svg_groups(kt, *entries, **kw):
    """The document's layer groups in order, each (transform, [attributes of its elements])."""
    out = await kt.render_py(**layers(*entries, format="Vector", **kw))
    root = ET.fromstring(out[:-1].decode())
    return [(g.get("transform"), [dict(p.attrib) for p in g]) for g in root.iter(SVG_NS + "g") if g.get("clip-path")]


def close(pixel, expected, tolerance=3):
    """Colours of partly transparent pixels lose some precision to premultiplication."""
    return all(abs(int(a) - b) <= tolerance for a, b in zip(pixel, expected))


def inside_triangle(px, py, a, b, c):
    def side(p, q):
        """The signed distance of the point from the line p q."""
        return ((q[0] - p[0]) * (py - p[1]) - (q[1] - p[1]) * (px - p[0])) / math.hypot(q[0] - p[0], q[1] - p[1])
    s = [side(a, b), side(b, c), side(c, a)]
    if all(v > -1 for v in s) or all(v < 1 for v in s):
        assert min(abs(v) for v in s) > 0.02, "a centre this close to an edge depends on the rasteriser's precision"
    return all(v > 0 for v in s) or all(v < 0 for v in s)


async def test_given_triangles_paint_exactly_the_pixel_centres_inside_them(kt):
    # No pixel centre lies within 0.02 pixels of an edge.
    a, b, c = (7.32, 5.52), (83.82, 20.86), (36.66, 83.74)
    d, e, f = (63.82, 57.54), (91.29, 68.56), (66.97, 92.15)
    # Seven values draw one triangle per six: the trailing vertex is no triangle.
    tri = dict(PIXELS, vertices=f32([*a, *b, *c, *d, *e, *f, 1.0]), vertex_color_index=u32([0, 0, 0, 1, 1, 1]),
               fill_color={"color_mode": "InstancedRgb", "color_params": {
                   "r_values": f32([255, 0]), "g_values": f32([0, 0]), "b_values": f32([0, 255])}})
    img = await raster(kt, ("TestFilledPolygonLayer", tri))
    everything = set()
    for colour, corners in [((255, 0, 0, 255), (a, b, c)), ((0, 0, 255, 255), (d, e, f))]:
        expected = {(x, y) for x in range(100) for y in range(100) if inside_triangle(x + 0.5, y + 0.5, *corners)}
        assert {p for p in lit(img) if tuple(img[p]) == colour} == expected
        everything |= expected
    assert lit(img) == everything


async def test_a_horizontal_stroke_is_its_width_high_and_capped_half_a_width_past_its_ends(kt):
    img = await raster(kt, ("TestStrokedCurveLayer", curve(move(20, 50), line(80, 50), stroke_width=width(10))))
    assert lit(img) >= {(x, y) for x in range(20, 80) for y in range(45, 55)}
    rows = {y for (x, y) in lit(img)}
    assert rows == set(range(45, 55))
    cols = {x for (x, y) in lit(img)}
    assert min(cols) == 15 and max(cols) == 84
    # The cap is round: its corners stay empty.
    assert (15, 45) not in lit(img) and (84, 54) not in lit(img)


def distance_to_polyline(px, py, points):
    best = math.inf
    for (ax, ay), (bx, by) in zip(points, points[1:]):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
        best = min(best, math.hypot(px - ax - t * dx, py - ay - t * dy))
    return best


@pytest.mark.parametrize("turn", [(60, 60), (60, -20), (25, 55), (95, 22)], ids=["left", "right", "sharp", "shallow"])
async def test_joins_leave_no_notch_and_no_spur(kt, turn):
    points = [(20, 30), (60, 30), (60 + turn[0] * 0.5, 30 + turn[1] * 0.5)]
    layer = curve(*[move(*points[0])] + [line(*p) for p in points[1:]], stroke_width=width(12))
    img = await raster(kt, ("TestStrokedCurveLayer", layer))
    painted = lit(img)
    for x in range(100):
        for y in range(100):
            d = distance_to_polyline(x + 0.5, y + 0.5, points)
            if d <= 5.6:
                assert (x, y) in painted, (x, y, d)
            elif d >= 6.4:
                assert (x, y) not in painted, (x, y, d)


async def test_square_ring_outer_miter_corner_is_filled(kt):
    ring = rings([20, 20, 80, 20, 80, 80, 20, 80], [0, 4], stroke_width=width(10), stroke_color=rgb(0, 0, 255))
    painted = lit(await raster(kt, ("TestStrokedPolygonLayer", ring)))
    expected = {(x, y) for x in range(15, 85) for y in range(15, 85)} - {(x, y) for x in range(25, 75) for y in range(25, 75)}
    assert painted == expected


async def test_a_tip_past_the_miter_limit_is_bevelled(kt):
    # The tip's miter would reach about 50 pixels, past 4 x 5 = 20: the corner is cut
    # across, as SVG's default miter limit cuts it, 0.5 pixels past the tip at x = 60.5.
    spike = rings([10, 45.5, 60, 50.5, 10, 55.5], [0, 3], stroke_width=width(10))
    painted = lit(await raster(kt, ("TestStrokedPolygonLayer", spike)))
    assert max(x for (x, y) in painted) == 59
    assert {(59, y) for y in range(46, 55)} <= painted


async def test_a_two_vertex_ring_strokes_there_and_back_in_both(kt):
    # Its reversals are cut flat: by the raster's perpendicular ends, and in the SVG by
    # the miter joins past their limit, so an SVG renderer paints what the raster does.
    there_and_back = rings([20, 50, 80, 50], [0, 2], layer_id="ring", stroke_width=width(6))
    painted = lit(await raster(kt, ("TestStrokedPolygonLayer", there_and_back)))
    assert painted == {(x, y) for x in range(20, 80) for y in range(47, 53)}
    [(_, paths)] = await svg_groups(kt, ("TestStrokedPolygonLayer", there_and_back))
    assert [p["d"] for p in paths] == ["M 20 50 L 80 50 Z"]


async def test_normalized_widths_are_a_fraction_of_the_inner_height(kt):
    margins = dict(margin_top=60, margin_bottom=40)
    layer = curve(move(0.1, 0.5), line(0.9, 0.5), data_unit_mode_x="Normalized", data_unit_mode_y="Normalized",
                  layer_id="c", stroke_width_unit_mode="Normalized", stroke_width=width(0.01))
    img = await raster(kt, ("TestStrokedCurveLayer", layer), width=200, height=600, **margins)
    # The inner height is 500: a 5-pixel stroke centred 250 above the bottom margin.
    assert {y for (x, y) in lit(img)} == set(range(288, 293))
    [(_, paths)] = await svg_groups(kt, ("TestStrokedCurveLayer", layer), width=200, height=600, **margins)
    assert paths[0]["stroke-width"] == "5"


async def test_data_widths_follow_the_camera_zoom(kt):
    layer = curve(move(0.2, 0.5), line(0.8, 0.5), data_unit_mode_x="Data", data_unit_mode_y="Data",
                  stroke_width_unit_mode="Data", stroke_width=width(0.04), layer_id="c")
    heights = []
    for zoom in [1, 2]:
        camera = [zoom, 0, 0, 0, 0, zoom, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
        img = await raster(kt, ("TestStrokedCurveLayer", layer), aspect_ratio_mode="Ignore", camera_view=camera)
        heights.append(len({y for (x, y) in lit(img) if x == 50}))
        [(_, paths)] = await svg_groups(kt, ("TestStrokedCurveLayer", layer), aspect_ratio_mode="Ignore",
                                        camera_view=camera)
        assert float(paths[0]["stroke-width"]) == pytest.approx(4 * zoom)
    assert heights == [4, 8]


async def test_per_ring_colour_opacity_width_filtering_and_background(kt):
    coords = [10, 10, 30, 10, 30, 30, 10, 30,
              40, 10, 60, 10, 60, 30, 40, 30,
              70, 10, 90, 10, 90, 30, 70, 30,
              10, 60, 30, 60, 30, 80, 10, 80]
    style = dict(
        layer_id="r",
        stroke_color={"color_mode": "InstancedRgb", "color_params": {
            "r_values": f32([255, 0, 0, 9]), "g_values": f32([0, 255, 0, 9]), "b_values": f32([0, 0, 255, 9])}},
        stroke_width=per_ring("size", [2, 4, 6, 2]),
        stroke_opacity=per_ring("opacity", [1, 0.5, 1, 1]),
        filtering_criteria=codes([1, 0, 1, 1], [1]),
        selection_criteria=codes([1, 1, 0, 1], [1]),
        background_stroke_color=[10, 20, 30],
        enable_background_stroke_width=True,  # no value: ring 2 keeps its own width
        background_stroke_opacity=0.25,
        enable_background_stroke_opacity=True,
    )
    layer = rings(coords, [0, 4, 8, 12, 16], **style)
    img = await raster(kt, ("TestStrokedPolygonLayer", layer))
    # Ring 0: red, 2 wide. Ring 1 is filtered out. Ring 2 is background: its colour and
    # opacity, its own width 6. Ring 3: colour (9, 9, 9).
    assert tuple(img[20, 10]) == (255, 0, 0, 255) and img[20, 12][3] == 0 and img[20, 8][3] == 0
    assert not img[36:64, 6:34, 3].any()
    assert close(img[80, 8], (10, 20, 30, 64)) and close(img[80, 12], (10, 20, 30, 64))
    assert img[80, 13][3] == 0
    assert tuple(img[20, 60]) == (9, 9, 9, 255)
    [(_, paths)] = await svg_groups(kt, ("TestStrokedPolygonLayer", layer))
    assert [(p["stroke"], p["stroke-width"], p.get("stroke-opacity")) for p in paths] == [
        ("rgb(255, 0, 0)", "2", None), ("rgb(10, 20, 30)", "6", "0.25"), ("rgb(9, 9, 9)", "2", None)]

    fills = rings(coords, [0, 4, 8, 12, 16], layer_id="f",
                  vertices=f32([40, 40, 60, 40, 50, 55, 70, 40, 90, 40, 80, 55]), vertex_color_index=u32([1] * 3 + [2] * 3),
                  fill_color=rgb(0, 128, 0), fill_opacity=per_ring("opacity", [1, 0.5, 0.5, 1]),
                  selection_criteria=codes([1, 1, 0, 1], [1]), enable_background_fill_opacity=True,
                  filtering_criteria=codes([1, 1, 1, 0], [1]))
    img = await raster(kt, ("TestFilledPolygonLayer", fills))
    # Ring 1 at half opacity; ring 2 is background: grey, and the switch without a value
    # keeps its own opacity.
    assert close(img[50, 45], (0, 128, 0, 128)) and close(img[80, 45], (200, 200, 200, 128))
    [(_, paths)] = await svg_groups(kt, ("TestFilledPolygonLayer", fills))
    assert [(p["fill"], p.get("fill-opacity")) for p in paths] == [
        ("rgb(0, 128, 0)", None), ("rgb(0, 128, 0)", "0.5"), ("rgb(200, 200, 200)", "0.5")]


async def test_a_filtered_or_background_curve(kt):
    base = curve(move(10, 50), line(90, 50), layer_id="c", stroke_width=width(4))
    filtered = lit(await raster(kt, ("TestStrokedCurveLayer", dict(base, filtering_criteria=codes([0], [1])))))
    assert filtered == set()
    assert await svg_groups(kt, ("TestStrokedCurveLayer", dict(base, filtering_criteria=codes([0], [1])))) == [
        ("translate(0,0)", [])]
    background = dict(base, selection_criteria=codes([0], [1]), background_stroke_width=10,
                      enable_background_stroke_width=True)
    img = await raster(kt, ("TestStrokedCurveLayer", background))
    assert tuple(img[50, 50]) == (200, 200, 200, 255) and {y for (x, y) in lit(img)} == set(range(45, 55))
    # Without its switch the background width changes nothing.
    img = await raster(kt, ("TestStrokedCurveLayer", dict(background, enable_background_stroke_width=False)))
    assert {y for (x, y) in lit(img)} == set(range(48, 52))


async def test_exact_svg_of_a_curve_and_a_polygon(kt):
    view = dict(width=200, height=100, margin_left=7, margin_right=3)
    bounds = {"margin_left": 10, "margin_top": 5, "margin_bottom": 15}
    stroked = dict(commands=[move(0.3, 0.25), line(20, 0.25), {"type": "close"}, move(50, 0.5)],
                   data_unit_mode_x="Pixels", data_unit_mode_y="Normalized", subdivisions=0, bounds=bounds,
                   layer_id="curve", stroke_color=rgb(1, 2, 3), stroke_width=width(2), stroke_opacity={
                       "opacity_mode": "UniformOpacity", "opacity_params": 0.5})
    filled = dict(stroked, layer_id="fill", subdivisions=2, fill_color=rgb(4, 5, 6),
                  vertices=f32([0, 0, 1, 0, 0, 1]))
    polygon = dict(rings([1.5, 2, 11, 2, 11, 12, 0, 0, 5, 5], [0, 3, 5], layer_id="poly", stroke_width=width(1.5)),
                   model_matrix=[2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.25, 0, 0, 1])
    curve_group, fill_group, polygon_group = await svg_groups(
        kt, ("TestStrokedCurveLayer", stroked), ("TestFilledCurveLayer", filled), ("TestStrokedPolygonLayer", polygon),
        **view)
    # The plot rectangle of the bounds is 190 x 80: a normalized y of 0.25 is 20 above its
    # bottom, 60 below its top. Commands are held and placed in double: 0.3 prints as 0.3.
    assert curve_group == ("translate(10,5)", [{
        "d": "M 0.3 60 L 20 60 L 0.3 60", "fill": "none", "opacity": "1",
        "stroke": "rgb(1, 2, 3)", "stroke-width": "2", "stroke-opacity": "0.5",
        "stroke-linejoin": "round", "stroke-linecap": "round"}])
    # Two samples per segment, none dropped, and no " Z"; the fill has no stroke.
    assert fill_group == ("translate(10,5)", [{
        "d": "M 0.3 60 L 10.15 60 L 20 60 L 10.15 60 L 0.3 60",
        "fill": "rgb(4, 5, 6)", "opacity": "1"}])
    # Rings of the request margins; the model matrix doubles x and shifts it by a quarter.
    # Each is closed, without join or cap, the ring of two vertices too.
    stroke = {"fill": "none", "opacity": "1", "stroke": "rgb(0, 0, 0)", "stroke-width": "1.5"}
    assert polygon_group == ("translate(7,0)", [{"d": "M 3.25 98 L 22.25 98 L 22.25 88 Z", **stroke},
                                                {"d": "M 0.25 100 L 10.25 95 Z", **stroke}])


async def test_empty_layers_draw_nothing_and_write_empty_groups(kt):
    for name in ["TestFilledCurveLayer", "TestStrokedCurveLayer", "TestFilledPolygonLayer", "TestStrokedPolygonLayer"]:
        assert lit(await raster(kt, (name, {"layer_id": "e"}))) == set(), name
        assert await svg_groups(kt, (name, {"layer_id": "e"})) == [("translate(0,0)", [])], name


async def test_a_subpath_of_no_length_is_a_dot_and_a_ring_of_no_length_nothing(kt):
    # A curve's subpath of one point is written "M p L p ...", which an SVG renderer
    # paints as its two round caps: a dot as wide as the stroke, drawn in the raster too.
    # A ring's outline has butt caps and is closed: one of no length paints nothing.
    dot = curve(move(30, 40), line(30, 40), layer_id="dot", subdivisions=2, stroke_width=width(16))
    point = rings([30, 40, 30, 40, 30, 40], [0, 3], layer_id="point", stroke_width=width(16))
    for name, params, d, area in [("TestStrokedCurveLayer", dot, "M 30 60 L 30 60 L 30 60", math.pi * 64),
                                  ("TestStrokedPolygonLayer", point, "M 30 60 L 30 60 L 30 60 Z", 0)]:
        ours = (await raster(kt, (name, params)))[..., 3].T[::-1].astype(int)
        [(_, [path])] = await svg_groups(kt, (name, params))
        assert path["d"] == d, name
        svg = (await kt.render_py(**layers((name, params), width=100, height=100, format="Vector")))[:-1].decode()
        theirs = paint_svg(svg)[..., 3].astype(int)
        # Where the renderer covers a pixel wholly or not at all, the raster agrees.
        sure = (theirs == 0) | (theirs == 255)
        assert ((ours > 0) == (theirs > 0))[sure].all(), name
        assert abs((ours > 0).sum() - area) < 10 and abs((theirs > 127).sum() - area) < 10, name


async def test_margins_that_leave_no_room_draw_nothing(kt):
    for entry in [("TestStrokedCurveLayer", curve(move(0, 0), line(50, 50))),
                  ("TestStrokedPolygonLayer", rings([0, 0, 50, 0, 50, 50], [0, 3])),
                  ("TestFilledPolygonLayer", dict(PIXELS, vertices=f32([0, 0, 50, 0, 50, 50])))]:
        assert lit(await raster(kt, entry, margin_left=60, margin_right=60)) == set(), entry[0]


async def test_data_larger_than_a_binding_or_texture_is_drawn_in_parts(kt):
    # A spiral of many short segments, rings of several sizes and a triangle fan, each
    # drawn once whole and once with limits that need many draws: the same pixels.
    spiral = [move(50, 50)] + [line(50 + t * math.cos(t) * 1.4, 50 + t * math.sin(t) * 1.4) for t in
                               np.linspace(0.5, 30, 300)]
    ring_xy, offsets = [], [0]
    for k, n in enumerate([3, 7, 2, 40, 5]):
        cx, cy, r = 15 + 18 * k, 50 + (k % 2) * 20, 7
        ring_xy += [v for i in range(n) for v in (cx + r * math.cos(i * 2 * math.pi / n), cy + r * math.sin(i * 2 * math.pi / n))]
        offsets.append(offsets[-1] + n)
    fan = [v for i in range(30) for v in (50, 20, 50 + 40 * math.cos(i / 10), 20 + 15 * math.sin(i / 10),
                                            50 + 40 * math.cos((i + 1) / 10), 20 + 15 * math.sin((i + 1) / 10))]
    entries = [("TestStrokedCurveLayer", curve(*spiral, stroke_width=width(2.5), subdivisions=1)),
               ("TestStrokedPolygonLayer", rings(ring_xy, offsets, stroke_width=width(3))),
               ("TestFilledPolygonLayer", dict(PIXELS, vertices=f32(fan), fill_color=rgb(0, 0, 255)))]
    limits = dict(max_binding_bytes=160, max_texels=96)
    for name, params in entries:
        whole = await raster(kt, (name, params))
        parts = await raster(kt, (name, dict(params, **limits)))
        assert lit(whole), name
        assert np.array_equal(whole, parts), name


async def test_unreadable_or_oversized_input_fails_the_request(kt):
    cases = [
        ("TestStrokedCurveLayer", {"commands": [{"type": "line_to", "x": 1}]}, "missing field `y`"),
        ("TestStrokedCurveLayer", {"commands": [{"type": "hop", "x": 1}]}, "unknown variant `hop`, expected one of"),
        ("TestStrokedCurveLayer", {"commands": [move(0, 0), line(1, 1)], "subdivisions": 4000000000},
         "subdivisions 4000000000"),
        ("TestStrokedCurveLayer",
         {"commands": [move(-5e37, 0), {"type": "arc_to", "rx": 1e-4, "ry": 1e-4, "x_axis_rotation": 0,
                                        "large_arc": False, "sweep": True, "x": 5e37, "y": 0}]},
         "path command 1 (arc_to) needs 13541788 cubic segments"),
        ("TestStrokedPolygonLayer", {"polygons": f32([0, 0, 1, 1]), "polygon_offsets": {"dtype": "Float64",
                                                                                    "values": [0, 1e19]}},
         "polygon ring 0 has offsets 0 and 10000000000000000000, past the 2 vertices of the polygons"),
        ("TestStrokedPolygonLayer", {"polygons": f32([0, 0, 1, 1]), "polygon_offsets": u32([0, 2]),
                                     "stroke_width": per_ring("size", [1, 2])},
         "stroke_width.size_params.values has length 2 but the layer has 1 polygon (polygon_offsets)"),
    ]
    for name, params, message in cases:
        with pytest.raises(kt.TaskPanicError) as e:
            await kt.render_py(**layers((name, params), format="Vector"))
        assert message in str(e.value), (name, params)


def rose(n):
    """n points on a three-petalled rose about (50, 50): it crosses itself at the centre and
    between its petals."""
    t = np.linspace(0, math.pi, n)
    r = 40 * np.cos(3 * t)
    return list(zip((50 + r * np.cos(t)).tolist(), (50 + r * np.sin(t)).tolist()))


HALF = {"opacity_mode": "UniformOpacity", "opacity_params": 0.5}


@pytest.mark.parametrize("name, params", [
    ("TestStrokedCurveLayer", curve(*[move(*rose(200)[0])] + [line(*p) for p in rose(200)[1:]], subdivisions=1,
                                    stroke_width=width(5), stroke_opacity=HALF)),
    # A ring of 40 vertices: one draw holds at most 48 under the limits.
    ("TestStrokedPolygonLayer", rings([v for p in rose(41)[:-1] for v in p], [0, 40], stroke_width=width(5),
                                      stroke_color=rgb(255, 0, 0), stroke_opacity=HALF)),
], ids=["curve", "ring"])
async def test_a_shape_crossing_itself_paints_each_pixel_once_whole_or_in_parts(kt, name, params):
    # Drawn in many parts, the shape keeps one stencil reference from part to part.
    whole = await raster(kt, (name, params))
    parts = await raster(kt, (name, dict(params, max_binding_bytes=160, max_texels=96)))
    assert set(np.unique(whole[..., 3]).tolist()) == {0, 128}
    assert np.array_equal(whole, parts)
