"""PointLayer through the real request path: GPU pixels, SVG output and picks."""
import math
import re
import xml.etree.ElementTree as ET

import numpy as np
import pytest

from conftest import col, layers, rgb, uniform_size
from svg_raster import paint_svg

SVG_NS = "{http://www.w3.org/2000/svg}"


def per_point_size(values):
    return {"size_mode": "InstancedSize", "size_params": {"values": col(values)}}


def per_point_opacity(values):
    return {"opacity_mode": "InstancedOpacity", "opacity_params": {"values": col(values)}}


def pixel_points(xs, ys, **kw):
    return dict(position_x=col(xs), position_y=col(ys), data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", **kw)


class Image:
    """Straight-alpha RGBA rows, top row first; indexed by (x, y) with y up from the bottom."""

    def __init__(self, out, width, height):
        assert len(out) == 4 * width * height + 1
        self.data, self.width, self.height = out[:-1], width, height

    def at(self, x, y):
        o = ((self.height - 1 - y) * self.width + x) * 4
        return tuple(self.data[o:o + 4])

    def at_top(self, x, y_top):
        return self.at(x, self.height - 1 - y_top)

    def alphas(self):
        return self.data[3::4]


async def raster(k, *entries, width=100, height=100, **kw):
    out = await k.render_py(**layers(*entries, width=width, height=height, **kw))
    return Image(out, width, height)


async def svg_marks(k, *entries, **kw):
    """Every marker of the document as a dict, its centre ("x", "y") with the group
    translations added: the attributes of its fill (a circle or rect, or the whole marker in
    the stroke colour where the band covers it), and those of its stroke band, an unfilled
    path that follows it, as "stroke", "stroke-width", "stroke-opacity" and "outline"."""
    out = await k.render_py(**layers(*entries, format="Vector", **kw))
    root = ET.fromstring(out[:-1].decode())
    marks = []

    def walk(elements, dx, dy):
        for el in elements:
            a = dict(el.attrib, tag=el.tag[len(SVG_NS):])
            if a["tag"] == "g":
                # A marker stretched to its extent on each axis.
                m = re.fullmatch(r"translate\(([^,]+),([^)]+)\) scale\(([^,]+),([^)]+)\)", a["transform"])
                walk(el, dx + float(m.group(1)), dy + float(m.group(2)))
                marks[-1]["scale"] = (float(m.group(3)), float(m.group(4)))
            elif a["tag"] == "path":
                marks[-1].update({key: a[key] for key in ("stroke", "stroke-width", "stroke-opacity") if key in a},
                                 outline=a["d"])
            elif a["tag"] == "circle":
                a["x"], a["y"] = float(a["cx"]) + dx, float(a["cy"]) + dy
                marks.append(a)
            else:
                a["x"] = float(a["x"]) + dx + float(a["width"]) / 2
                a["y"] = float(a["y"]) + dy + float(a["height"]) / 2
                marks.append(a)

    for group in root.iter(SVG_NS + "g"):
        m = re.fullmatch(r"translate\(([^,]+),([^)]+)\)", group.get("transform", ""))
        if m:
            walk(group, float(m.group(1)), float(m.group(2)))
    return marks


async def svg_painted(k, *entries, **kw):
    """The SVG of the document as resvg paints it: rows of straight RGBA, top row first."""
    out = await k.render_py(**layers(*entries, format="Vector", **kw))
    return paint_svg(out[:-1].decode())


def parse_rgb(text):
    return tuple(int(v) for v in re.fullmatch(r"rgb\((\d+), (\d+), (\d+)\)", text).groups())


def close(a, b, tol=1):
    return all(abs(x - y) <= tol for x, y in zip(a, b))


RED_DOT = pixel_points([50], [50], point_radius=uniform_size(10), fill_color=rgb(255, 0, 0))


async def test_disc_is_opaque_inside_antialiased_at_the_rim_and_empty_beyond(k):
    img = await raster(k, ("PointLayer", RED_DOT))
    assert img.at(50, 50) == (255, 0, 0, 255)
    rim = []
    for y in range(100):
        for x in range(100):
            d = math.hypot(x + 0.5 - 50, y + 0.5 - 50)
            px = img.at(x, y)
            if d > 11:
                assert px == (0, 0, 0, 0), (x, y)
            elif d < 9:
                assert px == (255, 0, 0, 255), (x, y)
            elif px[3]:
                assert px[:3] == (255, 0, 0)
                rim.append(px[3])
    assert any(0 < a < 255 for a in rim)


async def test_squares_are_not_antialiased(k):
    img = await raster(k, ("PointLayer", dict(RED_DOT, point_shape_mode="Square")))
    assert set(img.alphas()) == {0, 255}
    covered = {(x, y) for y in range(100) for x in range(100) if img.at(x, y)[3]}
    assert covered == {(x, y) for x in range(40, 60) for y in range(40, 60)}


def written_numbers(svg):
    """Every number of the layer marks' geometry in an SVG document."""
    marks = re.sub(r"<clipPath.*?</clipPath>", "", svg, flags=re.S)
    values = re.findall(r' (?:cx|cy|r|x|y|width|height|stroke-width)="([^"]+)"', marks)
    values += [v for d in re.findall(r' d="([^"]+)"', marks) for v in re.findall(r"-?[\d.]+(?:e[-+]?\d+)?", d)]
    return [abs(float(v)) for v in values]


@pytest.mark.parametrize("units, radius, shape", [
    ("Pixels", 2e9, "Circle"),
    ("Pixels", 3e9, "Circle"),
    ("Pixels", 1e10, "Circle"),
    ("Pixels", 1e300, "Circle"),
    ("Pixels", 3e38, "Circle"),
    ("Normalized", 3e38, "Circle"),
    ("Data", 3e38, "Square"),
    ("Pixels", 2e9, "Square"),
])
async def test_a_radius_that_covers_the_plot_fills_it_as_the_svg_does(k, units, radius, shape):
    # Far-off quad vertices handed to the rasterizer as they are draw the wrong picture:
    # 2e9 pixels would draw the left half of the plot and 3e38 nothing at all. A circle
    # that wide in the SVG is painted as nothing: it is written as its part in the plot.
    dot = dict(position_x=col([0.5]), position_y=col([0.5]), point_radius_unit_mode_x=units,
               point_radius_unit_mode_y=units, point_radius=uniform_size(radius), point_shape_mode=shape,
               fill_color=rgb(255, 0, 0))
    doc = dict(width=100, height=80, aspect_ratio_mode="Ignore")
    img = await raster(k, ("PointLayer", dot), **doc)
    assert set(zip(*[iter(img.data)] * 4)) == {(255, 0, 0, 255)}
    painted = await svg_painted(k, ("PointLayer", dot), **doc)
    assert (painted == (255, 0, 0, 255)).all()
    svg = (await k.render_py(**layers(("PointLayer", dot), format="Vector", **doc)))[:-1].decode()
    assert max(written_numbers(svg)) < 1000


@pytest.mark.parametrize("view_width", [1e-7, 1e-8])
async def test_a_data_radius_seen_from_deep_inside_fills_the_view(k, view_width):
    # A radius of 5 data units in a view 1e-7 wide is 3.2e9 pixels.
    n, x = 64, 1.0
    t = 1 / view_width - 2 * (x - view_width / 2) / view_width - 1
    dot = dict(position_x=col([x], "Float64"), position_y=col([x], "Float64"), point_radius=uniform_size(5),
               point_radius_unit_mode_x="Data", point_radius_unit_mode_y="Data", fill_color=rgb(255, 0, 0))
    doc = dict(width=n, height=n, aspect_ratio_mode="Ignore",
               camera_view=[1 / view_width, 0, 0, 0, 0, 1 / view_width, 0, 0, 0, 0, 1, 0, t, t, 0, 1])
    img = await raster(k, ("PointLayer", dot), **doc)
    assert set(zip(*[iter(img.data)] * 4)) == {(255, 0, 0, 255)}
    assert (await svg_painted(k, ("PointLayer", dot), **doc) == (255, 0, 0, 255)).all()
    svg = (await k.render_py(**layers(("PointLayer", dot), format="Vector", **doc)))[:-1].decode()
    assert max(written_numbers(svg)) < 1000


@pytest.mark.parametrize("shape", ["Circle", "Square"])
@pytest.mark.parametrize("radius", [2e4, 1e5, 1e8, 1e10, 1e14])
async def test_a_huge_markers_rim_and_band_stay_in_place(k, radius, shape):
    # A marker whose centre lies radius - 20.3 pixels left of the plot's middle: its rim
    # crosses the plot, 20.3 pixels right of the middle on its middle row, with a
    # translucent band 6 pixels wide inside it. In data units, so that the centre is
    # placed exactly in double. Raster and SVG paint fill, band and outside where the
    # exact arithmetic puts them, away from their edges.
    n = 64
    cx = n / 2 + 20.3 - radius
    dot = dict(position_x=col([cx / n], "Float64"), position_y=col([0.5], "Float64"),
               point_radius=uniform_size(radius / n), point_radius_unit_mode_x="Data",
               point_radius_unit_mode_y="Data", point_shape_mode=shape, **BLUE_STROKE, **stroke(6, 0.5))
    doc = dict(width=n, height=n, aspect_ratio_mode="Ignore")
    raster_img = await raster(k, ("PointLayer", dot), **doc)
    x, y = np.meshgrid(np.arange(n) + 0.5, n / 2 - (np.arange(n) + 0.5))
    dx = x - cx
    d = np.maximum(abs(dx), abs(y)) if shape == "Square" else np.sqrt(dx * dx + y * y)
    outside, fill, band = d > radius + 0.6, d < radius - 6.6, (d > radius - 5.4) & (d < radius - 0.6)
    assert outside.sum() > 500 and fill.sum() > 500 and band.sum() > 200
    expected = [(outside, (255, 255, 255)), (fill, (255, 0, 0)), (band, (128, 128, 255))]
    for name, img in (("raster", np.frombuffer(bytes(raster_img.data), np.uint8).reshape(n, n, 4)),
                      ("SVG", await svg_painted(k, ("PointLayer", dot), **doc))):
        for where, colour in expected:
            wrong = np.argwhere(np.abs(over_white(img)[where] - colour).max(axis=-1) > 3)
            assert len(wrong) == 0, (name, colour, np.argwhere(where)[wrong[:3, 0]].tolist())
    # Markers below the width the wide-stroke pieces narrow (32768 pixels here) are written
    # as they are; wider ones as their parts in the plot.
    svg = (await k.render_py(**layers(("PointLayer", dot), format="Vector", **doc)))[:-1].decode()
    assert max(written_numbers(svg)) < (1e5 if radius < 32768 else 1000)


async def test_a_huge_disc_far_off_the_plot_keeps_its_edge(k):
    # Centre a million pixels left of the plot, edge 50 pixels into it: the vertices
    # moved in towards the plot carry corners that keep each pixel's distance.
    dot = pixel_points([-1e6], [40], point_radius=uniform_size(1e6 + 50), fill_color=rgb(255, 0, 0))
    img = await raster(k, ("PointLayer", dot), width=100, height=80)
    for y in (0, 40, 79):
        assert img.at(48, y) == (255, 0, 0, 255) and img.at(51, y)[3] == 0, y


async def test_stroke_band_lies_inside_the_marker(k):
    dot = dict(RED_DOT, stroke_width=uniform_size(3), stroke_color=rgb(0, 0, 255))
    img = await raster(k, ("PointLayer", dot))
    assert img.at(50, 50) == (255, 0, 0, 255)
    assert img.at(55, 50) == (255, 0, 0, 255)   # 5.5 px out: fill
    assert img.at(58, 50) == (0, 0, 255, 255)   # 8.5 px out: stroke band (7 to 10)
    assert img.at(61, 50)[3] == 0
    square = await raster(k, ("PointLayer", dict(dot, point_shape_mode="Square")))
    assert square.at(41, 55) == (0, 0, 255, 255) and square.at(44, 55) == (255, 0, 0, 255)


async def test_filtered_point_leaves_no_pixel_selected_and_background_points_differ(k):
    params = pixel_points(
        [20, 50, 80], [50, 50, 50],
        point_radius=uniform_size(8),
        fill_color=rgb(255, 0, 0),
        stroke_width=uniform_size(2),
        stroke_color=rgb(0, 0, 255),
        filtering_criteria=[{"criteria_mode": "Categorical",
                             "criteria_params": {"codes": col([1, 1, 0]), "included_codes": [1]}}],
        selection_criteria=[{"criteria_mode": "Quantitative",
                             "criteria_params": {"values": col([1, 0, 1]), "min": 0.5}}],
        background_fill_color=[0, 255, 0],
        background_point_radius=4,
        enable_background_point_radius=True,
        enable_background_fill_opacity=True,  # no value: changes nothing
    )
    img = await raster(k, ("PointLayer", params), width=100, height=100)
    # Point 2 is filtered out: not even its stroke is drawn.
    assert all(img.at(x, y)[3] == 0 for x in range(68, 92) for y in range(38, 62))
    # Point 0 is selected: its own radius and colours.
    assert img.at(20, 50) == (255, 0, 0, 255) and img.at(26, 50) == (0, 0, 255, 255)
    # Point 1 is a background point: background radius 4 and fill, grey stroke.
    assert img.at(50, 50) == (0, 255, 0, 255)
    assert img.at(52, 50) == (200, 200, 200, 255)
    assert img.at(55, 50)[3] == 0


async def test_long_included_code_list_shows_the_same_points_on_gpu_and_svg(k):
    # Selecting thousands of categories is common (cell or gene ids): 100,000 included
    # codes, the even ones, over a 10 x 10 grid of points whose codes hit members, gaps
    # and the list's ends.
    xs = [5 + 10 * (i % 10) for i in range(100)]
    ys = [5 + 10 * (i // 10) for i in range(100)]
    codes = [(i * 3001) % 200003 - 1 for i in range(100)]
    codes[:4] = [0, 199998, 199999, -2]
    included = list(range(199998, -1, -2))
    params = pixel_points(xs, ys, point_radius=uniform_size(3), fill_color=rgb(255, 0, 0),
                          filtering_criteria=[{"criteria_mode": "Categorical",
                                               "criteria_params": {"codes": col(codes, "Int32"),
                                                                   "included_codes": included}}])
    expected = {(x, y) for x, y, c in zip(xs, ys, codes) if c >= 0 and c % 2 == 0 and c <= 199998}
    assert 20 < len(expected) < 80
    img = await raster(k, ("PointLayer", params), width=100, height=100)
    drawn = {(x, y) for x, y in zip(xs, ys) if img.at(x, y)[3] > 0}
    marks = await svg_marks(k, ("PointLayer", params), width=100, height=100)
    in_svg = {(round(m["x"]), 100 - round(m["y"])) for m in marks}
    assert drawn == expected
    assert in_svg == expected


async def test_every_per_point_style_matches_the_svg_twin(k):
    # One row of markers per colour mode; each marker's centre pixel must carry the fill
    # colour and fill opacity that the SVG output gives it.
    n = 6
    xs = [15 + 30 * i for i in range(n)]
    row = lambda y, **kw: ("PointLayer", pixel_points(xs, [y] * n, **kw))
    common = dict(
        point_radius=per_point_size([6, 7, 8, 9, 10, 11]),
        stroke_width=per_point_size([1, 2, 1, 2, 1, 2]),
        stroke_color={"color_mode": "Categorical", "color_params": {"codes": col([0, 1, 2, 3, 4, 5]),
                                                                     "colormap": "Tableau10"}},
        fill_opacity=per_point_opacity([1.0, 0.8, 0.6, 1.0, 0.5, 1.0]),
        stroke_opacity=per_point_opacity([1, 1, 0.5, 1, 1, 1]),
        filtering_criteria=[{"criteria_mode": "Quantitative",
                             "criteria_params": {"values": col([0, 1, 2, 3, 4, 5]), "max": 4.5}}],
        selection_criteria=[{"criteria_mode": "Categorical",
                             "criteria_params": {"codes": col([1, 1, 0, 1, 1, 1], "Uint8"), "included_codes": [1]}}],
        background_fill_color=[10, 20, 30],
    )
    entries = [
        row(20, fill_color={"color_mode": "InstancedRgb", "color_params": {
            "r_values": col([255, 0, 0, 128, 12, 99]), "g_values": col([0, 255, 0, 64, 200, 99]),
            "b_values": col([0, 0, 255, 32, 7, 99])}}, **common),
        row(50, fill_color={"color_mode": "Categorical", "color_params": {
            "codes": col([0, 1, 2, 3, 13, 5], "Int32"), "colormap": "Category10"}}, **common),
        row(80, fill_color={"color_mode": "Quantitative", "color_params": {
            "values": col([0, 0.25, 0.5, 0.75, 1.0, 2.0]), "colormap": "Viridis"}}, **common),
        row(110, fill_color={"color_mode": "Quantitative", "color_params": {
            "values": col([10, 20, 30, 40, 50, 60]), "colormap": "Magma", "reverse": True, "domain": [10, 50]}},
            **common),
        row(140, fill_color={"color_mode": "CategoricalCustom", "color_params": {
            "values": col([0, 1, 2, 3, 4, 5]), "colormap": [[1, 2, 3], [250, 128, 0]]}}, **common),
    ]
    size = dict(width=200, height=160)
    img = await raster(k, *entries, **size)
    marks = await svg_marks(k, *entries, **size)
    # The filter drops the last marker of every row.
    assert len(marks) == 5 * (n - 1)
    for m in marks:
        x, y = int(m["x"]), int(m["y"])
        fill = parse_rgb(m["fill"])
        alpha = round(float(m.get("fill-opacity", 1)) * 255)
        px = img.at_top(x, y)
        assert close(px, fill + (alpha,)), (m, px)
    # The CPU colours themselves, where they are known outright.
    by_row = lambda y: [parse_rgb(m["fill"]) for m in marks if m["y"] == 160 - y]
    assert by_row(20)[:2] == [(255, 0, 0), (0, 255, 0)]
    assert by_row(20)[2] == (10, 20, 30)  # the background point
    assert by_row(50)[0] == (0x1F, 0x77, 0xB4) and by_row(50)[4] == (0xD6, 0x27, 0x28)  # 13 mod 10
    assert by_row(80)[0] == (0x44, 0x01, 0x54) and by_row(80)[4] == (0xFD, 0xE7, 0x25)
    assert by_row(140)[3] == (250, 128, 0)
    # The stroke band of a selected marker carries its palette stroke colour.
    m1 = [m for m in marks if m["y"] == 160 - 50][1]
    assert parse_rgb(m1["stroke"]) == (0xF5, 0x85, 0x18)
    assert close(img.at_top(int(m1["x"]) + 5, int(m1["y"])), (0xF5, 0x85, 0x18, 255))


TWO32 = 2**32


@pytest.mark.parametrize("label, extra, drawn", [
    ("a value criterion over Int64", dict(filtering_criteria=[{"criteria_mode": "Quantitative", "criteria_params": {
        "values": col([TWO32 + 5, 3, 1 - TWO32, 7], "Int64"), "min": -10, "max": 10}}]), [1, 3]),
    ("a code criterion over Uint64", dict(filtering_criteria=[{"criteria_mode": "Categorical", "criteria_params": {
        "codes": col([TWO32 + 1, 1, 2 * TWO32 + 1, 2], "Uint64"), "included_codes": [1]}}]), [1]),
    ("colours over Int64 values", dict(fill_color={"color_mode": "Quantitative", "color_params": {
        "values": col([0, TWO32, 2 * TWO32, 4 * TWO32], "Int64"), "colormap": "Viridis",
        "domain": [0, 4 * TWO32]}}), [0, 1, 2, 3]),
])
async def test_styles_and_criteria_over_64_bit_columns_read_their_values(k, label, extra, drawn):
    # A shader reads a 64-bit integer column as its values' nearest f32s, as the SVG twin
    # does, not as their low 32 bits (2^32 + 5 would pass "at most 10", and 2^32 would take
    # the colour of 0).
    xs = [15, 40, 65, 90]
    entry = ("PointLayer", pixel_points(xs, [50] * 4, point_radius=uniform_size(8), fill_color=rgb(255, 0, 0)) | extra)
    img = await raster(k, entry)
    marks = await svg_marks(k, entry, width=100, height=100)
    assert sorted(round(m["x"]) for m in marks) == [xs[i] for i in drawn], label
    fills = {round(m["x"]): parse_rgb(m["fill"]) for m in marks}
    for i, x in enumerate(xs):
        if i in drawn:
            assert close(img.at(x, 50), fills[x] + (255,)), (label, x)
        else:
            assert img.at(x, 50)[3] == 0, (label, x)
    if label.startswith("colours"):
        assert len(set(fills.values())) == 4  # four values, four colours


@pytest.mark.parametrize("dtype", ["Int16", "Float64", "Uint8"])
async def test_element_types_of_positions_draw_identical_pixels(k, dtype):
    xs, ys = [10, 33, 47, 90], [12, 88, 50, 61]
    params = lambda t: pixel_points([], [], point_radius=uniform_size(4.5), fill_color=rgb(9, 99, 199)) | {
        "position_x": col(xs, t), "position_y": col(ys, t)}
    reference = await raster(k, ("PointLayer", params("Float32")))
    other = await raster(k, ("PointLayer", params(dtype)))
    assert reference.data == other.data
    assert reference.at(33, 88)[3] == 255


async def test_more_points_than_one_texture_row(k):
    # One single-pixel square per pixel for 9000 of the 10000 pixels: points past the
    # texture's first row of 8192 must land where their coordinates say.
    n = 9000
    xs = [i % 100 + 0.5 for i in range(n)]
    ys = [i // 100 + 0.5 for i in range(n)]
    params = pixel_points(xs, ys, point_radius=uniform_size(0.5), point_shape_mode="Square",
                          fill_color=rgb(255, 255, 255))
    img = await raster(k, ("PointLayer", params))
    for y in range(100):
        for x in range(100):
            assert img.at(x, y)[3] == (255 if y * 100 + x < n else 0), (x, y)


def blob_centre(img, cx, cy, r=9):
    """Alpha-weighted centre, in top-down output pixels, of the blob around (cx, cy)."""
    sx = sy = total = 0.0
    for y in range(int(cy) - r, int(cy) + r + 1):
        for x in range(int(cx) - r, int(cx) + r + 1):
            if 0 <= x < img.width and 0 <= y < img.height:
                a = img.at_top(x, y)[3]
                sx, sy, total = sx + a * (x + 0.5), sy + a * (y + 0.5), total + a
    return sx / total, sy / total


@pytest.mark.parametrize("units", [("Data", "Data"), ("Data", "Pixels"), ("Normalized", "Data"), ("Pixels", "Pixels")])
@pytest.mark.parametrize("mode", ["Contain", "Cover"])
async def test_positions_agree_across_raster_svg_and_pick(k, mode, units):
    # Data positions go through the camera and the aspect ratio; Pixels and Normalized
    # positions ignore both, axis by axis.
    zoom, pan_x, pan_y = 1.2, 0.1, -0.05
    camera = [zoom, 0, 0, 0, 0, zoom, 0, 0, 0, 0, 1, 0, pan_x, pan_y, 0, 1]
    xs = [0.2, 0.35, 0.5, 0.62, 0.8, 0.3]
    ys = [0.4, 0.6, 0.5, 0.37, 0.62, 0.45]
    doc = dict(width=300, height=180, margin_left=20, margin_top=10, margin_bottom=30, margin_right=5,
               aspect_ratio_mode=mode, camera_view=camera)
    inner = (300 - 25, 180 - 40)
    scaled = lambda vs, axis: [v * inner[axis] if units[axis] == "Pixels" else v for v in vs]
    radius = {"point_radius_unit_mode_x": "Data", "point_radius_unit_mode_y": "Data",
              "point_radius": uniform_size(0.02)} if units == ("Data", "Data") else {"point_radius": uniform_size(4.5)}
    entry = ("PointLayer", dict(layer_id="pts", position_x=col(scaled(xs, 0)), position_y=col(scaled(ys, 1)),
                                data_unit_mode_x=units[0], data_unit_mode_y=units[1], fill_color=rgb(0, 0, 0),
                                **radius))
    img = await raster(k, entry, **doc)
    marks = await svg_marks(k, entry, **doc)
    visible = [(i, m) for i, m in enumerate(marks) if 30 < m["x"] < 285 and 20 < m["y"] < 140]
    assert len(visible) == len(xs)
    for i, m in visible:
        bx, by = blob_centre(img, m["x"], m["y"])
        assert abs(bx - m["x"]) <= 0.5 and abs(by - m["y"]) <= 0.5, (i, (bx, by), m)
        # The disc covers half a pixel or more out to r - 0.025 pixels.
        r = float(m["r"])
        half = sum(1 for y in range(int(by) - 12, int(by) + 13) for x in range(int(bx) - 12, int(bx) + 13)
                   if img.at_top(x, y)[3] >= 128)
        assert abs(half - math.pi * (r - 0.025) ** 2) <= 2 * math.pi * r * 0.5, (i, half, r)
        picked = await k.pick_py(bx, doc["height"] - by, **layers(entry, **doc))
        info = picked["layer_results"][0]["info"]
        assert info["index"] == str(i), (i, picked)


async def test_plot_rectangle_clips_and_places_pixel_positions(k):
    # Bounds replace the request margins: Pixels positions count from the bounds' left and
    # bottom edges, and the draw is clipped to the rectangle (the dot at x = 2 would
    # reach 8 pixels left of it).
    dot = pixel_points([2, 30], [30, 30], point_radius=uniform_size(10), fill_color=rgb(255, 0, 0),
                       bounds={"margin_left": 20, "margin_bottom": 10})
    img = await raster(k, ("PointLayer", dot), margin_left=50, margin_bottom=50)
    assert img.at(50, 40) == (255, 0, 0, 255)
    assert img.at(20, 40) == (255, 0, 0, 255) and img.at(19, 40)[3] == 0
    marks = await svg_marks(k, ("PointLayer", dot), margin_left=50, margin_bottom=50)
    assert [(m["x"], m["y"]) for m in marks] == [(22.0, 60.0), (50.0, 60.0)]


@pytest.mark.parametrize("bounds, expected_x", [
    # A rectangle reaching past the output's left edge: the visible part still draws.
    ({"margin_left": -50}, 10),
    # Margins wider than the output leave no room: nothing is drawn, and no failure.
    ({"margin_left": 80, "margin_right": 40}, None),
    ({"margin_top": 120}, None),
])
async def test_plot_rectangles_outside_the_output(k, bounds, expected_x):
    dot = pixel_points([60], [50], point_radius=uniform_size(5), fill_color=rgb(255, 0, 0), bounds=bounds)
    img = await raster(k, ("PointLayer", dot))
    covered = [x for y in range(100) for x in range(100) if img.at(x, y)[3]]
    if expected_x is None:
        assert covered == []
    else:
        assert img.at(expected_x, 50) == (255, 0, 0, 255)
        assert min(covered) == expected_x - 5 and max(covered) == expected_x + 4


# Point 0 is selected, point 1 is a background point. Their centres lie on pixel
# centres, so pixel (25 + k, 50) is k pixels from point 0 and (75 + k, 50) from point 1.
BACKGROUND_PAIR = pixel_points([25.5, 75.5], [50.5, 50.5], fill_color=rgb(255, 0, 0), stroke_color=rgb(0, 0, 255),
                               selection_criteria=[{"criteria_mode": "Categorical",
                                                    "criteria_params": {"codes": col([1, 0]), "included_codes": [1]}}])
RED, BLUE, GREEN, GREY, CLEAR = (255, 0, 0, 255), (0, 0, 255, 255), (0, 255, 0, 255), (200, 200, 200, 255), (0, 0, 0, 0)
ALL_BACKGROUND_VALUES = dict(
    point_radius=uniform_size(10), stroke_width=uniform_size(3),
    background_fill_color=[0, 255, 0], background_stroke_color=[255, 255, 0],
    background_fill_opacity=0.5, background_stroke_opacity=0.25,
    background_point_radius=6, background_stroke_width=2,
    enable_background_fill_opacity=True, enable_background_stroke_opacity=True,
    enable_background_point_radius=True, enable_background_stroke_width=True,
)


@pytest.mark.parametrize("label, extra, probes, svg", [
    ("every background value applies", ALL_BACKGROUND_VALUES,
     [(0, 0, RED), (0, 8, BLUE), (0, 11, CLEAR),
      (1, 0, (0, 255, 0, 128)), (1, 5, (255, 255, 0, 64)), (1, 7, CLEAR)],
     [dict(r=7, sw=3, fill=(255, 0, 0), stroke=(0, 0, 255)),
      dict(r=4, sw=2, fill=(0, 255, 0), fo=0.5, stroke=(255, 255, 0), so=0.25)]),
    ("switches off: background points keep their own styles",
     dict(ALL_BACKGROUND_VALUES, enable_background_fill_color=False, enable_background_stroke_color=False,
          enable_background_fill_opacity=False, enable_background_stroke_opacity=False,
          enable_background_point_radius=False, enable_background_stroke_width=False),
     [(1, 0, RED), (1, 8, BLUE), (1, 11, CLEAR)],
     [dict(r=7, sw=3, fill=(255, 0, 0), stroke=(0, 0, 255))] * 2),
    ("a background stroke on a layer without one, grey without a colour",
     dict(point_radius=uniform_size(10), background_fill_color=[0, 255, 0], background_stroke_width=2,
          enable_background_stroke_width=True),
     [(0, 9, RED), (0, 11, CLEAR), (1, 0, GREEN), (1, 9, GREY), (1, 11, CLEAR)],
     [dict(r=10, sw=None, fill=(255, 0, 0), stroke=None),
      dict(r=8, sw=2, fill=(0, 255, 0), stroke=(200, 200, 200))]),
    # The whole marker in the stroke colour: one disc of it, with no band to write.
    ("a stroke wider than the radius paints the whole marker",
     dict(point_radius=uniform_size(5), stroke_width=uniform_size(12)),
     [(0, 0, BLUE), (0, 4, BLUE), (0, 6, CLEAR), (1, 0, GREY)],
     [dict(r=5, sw=None, fill=(0, 0, 255), stroke=None),
      dict(r=5, sw=None, fill=(200, 200, 200), stroke=None)]),
    ("a radius of 0 leaves no pixel and writes no marker",
     dict(point_radius=uniform_size(0), stroke_width=uniform_size(1)),
     [(0, 0, CLEAR), (0, 1, CLEAR), (1, 0, CLEAR)], []),
    # Reversed Viridis over the domain (0, 10): 2.5 samples 0.75 and 10 samples 0.
    ("a quantitative stroke with domain and reverse, uniform stroke opacity",
     dict(point_radius=uniform_size(10), stroke_width=uniform_size(4), selection_criteria=[],
          stroke_color={"color_mode": "Quantitative", "color_params": {
              "values": col([2.5, 10]), "colormap": "Viridis", "reverse": True, "domain": [0, 10]}},
          stroke_opacity={"opacity_mode": "UniformOpacity", "opacity_params": 0.5}),
     [(0, 0, RED), (0, 8, "stroke"), (1, 8, "stroke"), (1, 11, CLEAR)],
     [dict(r=6, sw=4, fill=(255, 0, 0), stroke=(94, 201, 98), so=0.5),
      dict(r=6, sw=4, fill=(255, 0, 0), stroke=(68, 1, 84), so=0.5)]),
])
async def test_background_and_stroke_styles_on_gpu_and_svg(k, label, extra, probes, svg):
    params = dict(BACKGROUND_PAIR, **extra)
    img = await raster(k, ("PointLayer", params))
    marks = await svg_marks(k, ("PointLayer", params))
    assert len(marks) == len(svg)
    for m, want in zip(marks, svg):
        assert float(m["r"]) == want["r"], (label, m)
        assert (float(m["stroke-width"]) if "stroke-width" in m else None) == want["sw"], (label, m)
        assert parse_rgb(m["fill"]) == want["fill"], (label, m)
        if want["stroke"] is None:
            assert "stroke" not in m, (label, m)
        else:
            assert close(parse_rgb(m["stroke"]), want["stroke"], tol=3), (label, m)
        assert float(m.get("fill-opacity", 1)) == want.get("fo", 1), (label, m)
        assert float(m.get("stroke-opacity", 1)) == want.get("so", 1), (label, m)
        if want["sw"] is not None:
            # The band is the stroke of the outline half its width in from the edge.
            outline = float(re.search(r"A ([^ ]+) ", m["outline"]).group(1))
            assert outline == want["r"] + want["sw"] / 2, (label, m)
    painted = await svg_painted(k, ("PointLayer", params))
    for point, dist, want in probes:
        if want == "stroke":
            m = marks[point]
            want = parse_rgb(m["stroke"]) + (round(float(m.get("stroke-opacity", 1)) * 255),)
        # Translucent pixels come back through the un-premultiply pass, a step or two off;
        # the SVG as resvg paints it shows the same.
        for name, got in (("raster", img.at(25 + 50 * point + dist, 50)),
                          ("SVG", tuple(int(v) for v in painted[100 - 1 - 50, 25 + 50 * point + dist]))):
            assert close(got, want, tol=2), (label, name, point, dist, got, want)


@pytest.mark.parametrize("extra, message", [
    (dict(point_radius_unit_mode_x="Data", point_radius_unit_mode_y="Pixels"),
     "point_radius_unit_mode must be the same for X and Y axes. Please reach out if you need ellipse support"),
    (dict(position_x=col([1, 2, 3, 4]), position_y=col([1, 2, 3, 4, 5]), point_radius=per_point_size([1, 2, 3])),
     "point_radius.size_params.values has length 3 but position_x has length 4"),
    (dict(position_x=col([1, 2, 3, 4]), position_y=col([1, 2, 3, 4, 5])),
     "position_y has length 5 but position_x has length 4"),
    (dict(point_shape_mode={"Square": None, "Circle": None}), "invalid value: map, expected map with a single key"),
])
async def test_construction_failures_reach_python(k, extra, message):
    with pytest.raises(k.TaskPanicError) as e:
        await k.render_py(**layers(("PointLayer", extra)))
    assert message in str(e.value)


def criteria_points(filtering, selection):
    return pixel_points([10, 20], [10, 20], point_radius=uniform_size(4), fill_color=rgb(255, 0, 0),
                        filtering_criteria=filtering, selection_criteria=selection)


def criteria_text(filtering, selection):
    return pixel_points([10, 20], [10, 20], text_vec=["H", "H"], text_size=12, fill_color=rgb(255, 0, 0),
                        filtering_criteria=filtering, selection_criteria=selection)


def criteria_polygons(filtering, selection):
    # Unstroked: the outline is a path layer of its own, with its own check.
    return dict(polygons=col([5, 5, 15, 5, 15, 15, 20, 20, 35, 20, 35, 35]), polygon_offsets=col([0, 3, 6], "Uint32"),
                data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", filled=True, stroked=False,
                fill_color=rgb(255, 0, 0), filtering_criteria=filtering, selection_criteria=selection)


def criteria_bitmask(filtering, selection):
    # Each channel holds about half of each list: one channel alone fits, the two together
    # are read by the one fragment stage and do not.
    f, s = (len(filtering) + 1) // 2, (len(selection) + 1) // 2
    channels = [dict(fill_color=rgb(255, 0, 0), filtering_criteria=filtering[:f], selection_criteria=selection[:s]),
                dict(fill_color=rgb(0, 255, 0), filtering_criteria=filtering[f:], selection_criteria=selection[s:])]
    return dict(data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", shape=[2, 1, 2],
                data=col([1, 2, 1, 2], "Int32"), channel_settings=channels,
                model_matrix=[20, 0, 0, 0, 0, 20, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])


@pytest.mark.parametrize("layer_type, build, needed", [
    ("PointLayer", criteria_points, 17),
    ("TextLayer", criteria_text, 18),
    ("PolygonLayer", criteria_polygons, 17),
    ("BitmaskLayer", criteria_bitmask, 18),
], ids=["point", "text", "filled polygon", "bitmask channels"])
async def test_more_criteria_textures_than_the_device_binds_are_refused_by_name(k, layer_type, build, needed):
    between = {"criteria_mode": "Quantitative", "criteria_params": {"values": col([1, 2]), "min": 0.5, "max": 5}}
    params = build([between] * 12, [between] * 5)
    with pytest.raises(k.TaskPanicError) as caught:
        await k.render_py(**layers((layer_type, params), width=40, height=40))
    message = str(caught.value)
    assert message.endswith(
        "filtering_criteria (12 criteria, 12 textures) and selection_criteria (5 criteria, 5 textures) need more "
        f"textures than the device binds: {needed} in one shader stage with the layer's own, of at most 16"
            ), message
    # Vector output has no such limit, and fewer criteria still draw on the GPU.
    await k.render_py(**layers((layer_type, params), width=40, height=40, format="Vector"))
    out = await k.render_py(**layers((layer_type, build([between] * 2, [between] * 5)), width=40, height=40))
    assert any(out[:-1])


# ---- One marker in raster and SVG, against the exact reference ---------------------------

BLUE_STROKE = dict(fill_color=rgb(255, 0, 0), stroke_color=rgb(0, 0, 255))


def stroke(width, opacity=1.0, units="Pixels"):
    return dict(stroke_width=uniform_size(width), stroke_width_unit_mode=units,
                stroke_opacity={"opacity_mode": "UniformOpacity", "opacity_params": opacity})


def over_white(rgba):
    """Straight RGBA rows composited over white, as whole bytes."""
    rgba = np.asarray(rgba, float)
    a = rgba[..., 3:] / 255
    return np.rint(rgba[..., :3] * a + 255 * (1 - a))


# (label, params, width, height, reference): the marker of each case is centred on the
# plot's middle; the reference is its half extent in pixels on each axis and its stroke
# band in pixels of its mean radius, the unit the marker's fragment stage measures in.
MARKERS = [
    ("a translucent stroke shows what lies under it, not the fill",
     dict(point_radius=uniform_size(10), **stroke(4, 0.5)), 64, 64, dict(rx=10, ry=10, s=4, so=0.5)),
    ("a transparent stroke leaves its band empty", dict(point_radius=uniform_size(10), **stroke(4, 0.0)), 64, 64,
     dict(rx=10, ry=10, s=4, so=0.0)),
    ("a stroke twice the radius paints the whole disc", dict(point_radius=uniform_size(6), **stroke(12)), 64, 64,
     dict(rx=6, ry=6, s=12)),
    ("a stroke past twice the radius paints the whole disc", dict(point_radius=uniform_size(6), **stroke(20)), 64, 64,
     dict(rx=6, ry=6, s=20)),
    ("a square's translucent band", dict(point_radius=uniform_size(10), point_shape_mode="Square", **stroke(4, 0.5)),
     64, 64, dict(rx=10, ry=10, s=4, so=0.5, square=True)),
    ("a square's band past its radius", dict(point_radius=uniform_size(6), point_shape_mode="Square", **stroke(20)),
     64, 64, dict(rx=6, ry=6, s=20, square=True)),
    # In a view twice as tall as wide, 0.15 data units span 9.6 pixels across and 19.2 up:
    # an ellipse, its band 0.05 units thick on each axis.
    ("a data radius under unequal scales spans its extent on each axis",
     dict(point_radius=uniform_size(0.15), point_radius_unit_mode_x="Data", point_radius_unit_mode_y="Data"),
     64, 128, dict(rx=9.6, ry=19.2, s=0)),
    ("a data band under unequal scales",
     dict(point_radius=uniform_size(0.15), point_radius_unit_mode_x="Data", point_radius_unit_mode_y="Data",
          **stroke(0.05, 0.5, "Data")), 64, 128, dict(rx=9.6, ry=19.2, s=4.8, so=0.5)),
    ("a data square under unequal scales",
     dict(point_radius=uniform_size(0.15), point_radius_unit_mode_x="Data", point_radius_unit_mode_y="Data",
          point_shape_mode="Square", **stroke(3, 0.5)), 64, 128, dict(rx=9.6, ry=19.2, s=3, so=0.5, square=True)),
    ("a negative stroke width draws no band", dict(point_radius=uniform_size(10), **stroke(-4)), 64, 64,
     dict(rx=10, ry=10, s=0)),
    ("a negative radius draws nothing", dict(point_radius=uniform_size(-6), **stroke(2)), 64, 64,
     dict(rx=0, ry=0, s=0)),
]


@pytest.mark.parametrize("label, params, width, height, ref", MARKERS, ids=[m[0] for m in MARKERS])
async def test_a_marker_paints_its_fill_and_band_alike_in_raster_and_svg(k, label, params, width, height, ref):
    dot = dict(position_x=col([0.5]), position_y=col([0.5]), **BLUE_STROKE, **params)
    doc = dict(width=width, height=height, aspect_ratio_mode="Ignore")
    raster_img = await raster(k, ("PointLayer", dot), **doc)
    painted = {"raster": over_white(np.frombuffer(bytes(raster_img.data), np.uint8).reshape(height, width, 4)),
               "SVG": over_white(await svg_painted(k, ("PointLayer", dot), **doc))}
    # Each pixel centre in the marker's own frame, where it is a disc or square of its mean
    # radius; a pixel within a pixel of an edge is left out.
    rx, ry, s = ref["rx"], ref["ry"], ref["s"]
    mean = (rx + ry) / 2
    x, y = np.meshgrid(np.arange(width) + 0.5 - width / 2, np.arange(height) + 0.5 - height / 2)
    if mean > 0:
        u, v = x * mean / rx, y * mean / ry
        d = np.maximum(abs(u), abs(v)) if ref.get("square") else np.hypot(u, v)
    else:
        d = np.full(x.shape, np.inf)
    slack = max(mean / rx, mean / ry) if mean > 0 else 1
    white, red = np.array([255, 255, 255]), np.array([255, 0, 0])
    so = ref.get("so", 1.0)
    band = np.rint(np.array([0, 0, 255]) * so + white * (1 - so))
    expected = [(d > mean + slack, white), (d < min(mean, mean - s) - slack, red)]
    if s > 0:
        expected.append(((d > mean - s + slack) & (d < mean - slack), band))
    for name, img in painted.items():
        for where, colour in expected:
            wrong = np.argwhere(np.abs(img[where] - colour).max(axis=-1) > 3)
            assert len(wrong) == 0, (label, name, colour, np.argwhere(where)[wrong[:3, 0]].tolist())
    assert sum(where.sum() for where, _ in expected) > 0.8 * width * height, "most pixels are compared"


@pytest.mark.parametrize("huge_first", [True, False])
async def test_a_huge_marker_keeps_its_place_in_the_drawing_order(k, huge_first):
    # A marker covering the plot and a small one in its middle: the later one is on top,
    # whichever is drawn as its part in the plot, in the raster and in the SVG.
    radii, colours = [1e10, 5], [(255, 0, 0), (0, 255, 0)]
    if not huge_first:
        radii, colours = radii[::-1], colours[::-1]
    dots = dict(position_x=col([50, 50]), position_y=col([40, 40]), data_unit_mode_x="Pixels",
                data_unit_mode_y="Pixels", point_radius=per_point_size(radii),
                fill_color={"color_mode": "InstancedRgb", "color_params": {
                    "r_values": col([c[0] for c in colours]), "g_values": col([c[1] for c in colours]),
                    "b_values": col([c[2] for c in colours])}})
    doc = dict(width=100, height=80)
    img = await raster(k, ("PointLayer", dots), **doc)
    painted = await svg_painted(k, ("PointLayer", dots), **doc)
    top = colours[1] + (255,)
    assert img.at(50, 40) == top and tuple(painted[80 - 1 - 40, 50]) == top
    assert img.at(5, 5) == (255, 0, 0, 255) and tuple(painted[80 - 1 - 5, 5]) == (255, 0, 0, 255)
