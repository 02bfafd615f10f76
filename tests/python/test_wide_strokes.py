"""Strokes sized in data units seen through a view far narrower than they are wide: a road
10 units wide under a view 1e-7 wide is 6.4e9 pixels wide. Whatever the stroke covers of the
view is painted, in the raster and in its SVG as a renderer paints it; its sides, ends and
joins in the view stay where they are; and the SVG writes no width a renderer gives up on."""
import math
import re

import numpy as np
import pytest

from conftest import col, layers, rgb
from svg_raster import paint_svg, raster_and_svg

N = 64
ROAD = 10  # the road's width, in data units
STROKE = dict(stroke_width={"size_mode": "UniformSize", "size_params": ROAD}, stroke_width_unit_mode="Data",
              stroke_color=rgb(255, 0, 0))
LAYERS = ["LineLayer", "CurveLayer", "PolygonLayer"]


def view(x, y, w):
    """The request keys that show [x - w/2, x + w/2] x [y - w/2, y + w/2] in a square plot."""
    x0, y0 = x - w / 2, y - w / 2
    return dict(aspect_ratio_mode="Ignore",
                camera_view=[1 / w, 0, 0, 0, 0, 1 / w, 0, 0, 0, 0, 1, 0, 1 / w - 2 * x0 / w - 1, 1 / w - 2 * y0 / w - 1, 0, 1])


def stroked(layer_type, points, closed=False):
    """The polyline through `points` stroked 10 units wide by the layer type: a line layer's
    segments, a curve's round-joined path, a polygon's mitred outline (closed), the border
    of a rectangle's box (square at its corners, centred on its edge)."""
    if layer_type == "LineLayer":
        (a, b), = zip(points[:-1], points[1:])
        return ("LineLayer", dict(STROKE, source_position_x=col([a[0]], "Float64"), source_position_y=col([a[1]], "Float64"),
                                  target_position_x=col([b[0]], "Float64"), target_position_y=col([b[1]], "Float64")))
    if layer_type == "CurveLayer":
        commands = [["move_to", *points[0]]] + [["line_to", *p] for p in points[1:]] + ([["close"]] if closed else [])
        return ("CurveLayer", dict(STROKE, commands=commands))
    if layer_type == "RectLayer":
        # The box of the points, its border drawn alone: its inside is transparent.
        xs, ys = [float(p[0]) for p in points], [float(p[1]) for p in points]
        return ("RectLayer", dict(STROKE, position_x0=col([min(xs)], "Float64"), position_y0=col([min(ys)], "Float64"),
                                  position_x1=col([max(xs)], "Float64"), position_y1=col([max(ys)], "Float64"),
                                  fill_opacity={"opacity_mode": "UniformOpacity", "opacity_params": 0.0}))
    return ("PolygonLayer", dict(STROKE, polygons=col([v for p in points for v in p], "Float64"),
                                 polygon_offsets=col([0, len(points)], "Uint32"), filled=False, stroked=True))


def road(layer_type, angle):
    """A road 200 units long through the origin at `angle` degrees; a polygon's is the
    first side of a rectangle whose other sides lie 100 units and more away."""
    d = (math.cos(math.radians(angle)), math.sin(math.radians(angle)))
    a, b = (-100 * d[0], -100 * d[1]), (100 * d[0], 100 * d[1])
    if layer_type == "LineLayer":
        return stroked(layer_type, [a, b])
    if layer_type == "CurveLayer":
        return stroked(layer_type, [a, (0.0, 0.0), b])
    if layer_type == "RectLayer":
        assert angle % 90 == 0, "a rectangle's sides are along the axes"
    n = (-d[1], d[0])
    return stroked(layer_type, [a, b, (b[0] + 100 * n[0], b[1] + 100 * n[1]), (a[0] + 100 * n[0], a[1] + 100 * n[1])],
                   closed=True)


def alphas(raster, svg):
    return {"raster": np.frombuffer(bytes(raster), np.uint8).reshape(N, N, 4)[:, :, 3], "SVG": paint_svg(svg)[:, :, 3]}


def centres(x, y, w):
    """The data coordinates of the pixel centres, rows from the top, in double."""
    offsets = (np.arange(N) + 0.5) / N - 0.5
    return np.meshgrid(x + offsets * w, y - offsets * w)


def bounded_svg(svg):
    """Every number the SVG writes, stroke widths, coordinates and sizes, lies within a few
    plot areas: renderers paint a stroke 2e9 pixels wide as nothing."""
    numbers = [float(v) for v in re.findall(r' (?:stroke-width|x|y|width|height|x1|y1|x2|y2)="([^"]+)"', svg)]
    numbers += [float(v) for d in re.findall(r' d="([^"]+)"', svg) for v in re.findall(r"-?[\d.]+(?:e[-+]?\d+)?", d)]
    return max(abs(v) for v in numbers) < 100 * N


@pytest.mark.parametrize("where", [0.0, 1.7, 4.9], ids=["on its middle line", "1.7 from it", "0.1 inside its side"])
@pytest.mark.parametrize("width", [1e-7, 1e-8])
@pytest.mark.parametrize("layer_type", LAYERS + ["RectLayer"])
async def test_a_view_deep_inside_a_wide_road_is_painted_whole(k, layer_type, width, where):
    """The view, 1e-7 or 1e-8 wide, lies inside the road, which is 6.4e9 or 6.4e10 pixels
    wide: all 4,096 pixels are painted in the raster and in the SVG as resvg paints it."""
    raster, svg = await raster_and_svg(k, road(layer_type, 0.0), N, N, view(0.3, where, width))
    assert bounded_svg(svg)
    for label, alpha in alphas(raster, svg).items():
        assert (alpha == 255).sum() == N * N, f"{label}: {(alpha == 255).sum()} of {N * N} pixels painted"


# A feature of a road's outline in the view, each by the layer that draws it: the data point
# the view is centred on, and which data points the stroke covers there (exactly, in double).
ACROSS_30 = (-math.sin(math.radians(30)), math.cos(math.radians(30)))  # across a road at 30 degrees
RIM = (100 + 5 * math.cos(math.radians(-45)), 5 * math.sin(math.radians(-45)))
FEATURES = {
    "the side of a tilted road": (LAYERS, lambda t: road(t, 30.0), (5 * ACROSS_30[0], 5 * ACROSS_30[1]),
                                  lambda x, y: np.abs(x * ACROSS_30[0] + y * ACROSS_30[1]) <= ROAD / 2),
    "a line's flat end": (["LineLayer"], lambda t: stroked(t, [(0, 0), (100, 0)]), (100.0, 2.0),
                          lambda x, y: (x >= 0) & (x <= 100) & (np.abs(y) <= 5)),
    "a curve's round end": (["CurveLayer"], lambda t: stroked(t, [(0, 0), (100, 0)]),
                            (100 + 5 * math.cos(math.radians(45)), 5 * math.sin(math.radians(45))),
                            lambda x, y: np.where(x <= 100, np.abs(y) <= 5, np.hypot(x - 100, y) <= 5)),
    "a curve's round join": (["CurveLayer"], lambda t: stroked(t, [(0, 0), (100, 0), (100, 100)]), RIM,
                             lambda x, y: (np.hypot(x - 100, y) <= 5) | ((x <= 100) & (np.abs(y) <= 5))
                             | ((y >= 0) & (np.abs(x - 100) <= 5))),
    "a square's miter tip": (["PolygonLayer"], lambda t: stroked(t, [(0, 0), (100, 0), (100, 100), (0, 100)], True),
                             (105.0, -5.0), lambda x, y: (x <= 105) & (y >= -5)),
    "a square's inner corner": (["PolygonLayer"], lambda t: stroked(t, [(0, 0), (100, 0), (100, 100), (0, 100)], True),
                                (95.0, 5.0), lambda x, y: ~((x < 95) & (y > 5))),
}

def bordered(x0, y0, x1, y1):
    """What the border of the box x0..x1 by y0..y1 covers, 10 units wide about its edge."""
    return lambda x, y: (((x >= x0 - 5) & (x <= x1 + 5) & (y >= y0 - 5) & (y <= y1 + 5))
                         & ~((x > x0 + 5) & (x < x1 - 5) & (y > y0 + 5) & (y < y1 - 5)))


BOX = [(0, 0), (100, 0), (100, 100), (0, 100)]
# A box whose inside is 3e-9 units wide between its borders, so that the view holds both.
SLIT = [(0, 0), (10 + 3e-9, 0), (10 + 3e-9, 100), (0, 100)]
FEATURES.update({
    "a rectangle's outer corner": (["RectLayer"], lambda t: stroked(t, BOX), (105.0, -5.0), bordered(0, 0, 100, 100)),
    "a rectangle's inner corner": (["RectLayer"], lambda t: stroked(t, BOX), (95.0, 5.0), bordered(0, 0, 100, 100)),
    "a rectangle's outer side": (["RectLayer"], lambda t: stroked(t, BOX), (50.0, 105.0), bordered(0, 0, 100, 100)),
})
FEATURE_ROWS = [pytest.param(name, t, id=f"{name}, {t}") for name, (types, *_) in FEATURES.items() for t in types]


@pytest.mark.parametrize("width", [1e-7, 1e-8])
@pytest.mark.parametrize("name, layer_type", FEATURE_ROWS)
async def test_a_wide_roads_outline_stays_in_place_in_a_deep_view(k, name, layer_type, width):
    """A side, an end or a join of the road in the middle of a view 1e-7 or 1e-8 wide: the
    raster and the SVG paint every pixel whose centre the stroke covers, computed in
    double, and no other, away from the outline by half a pixel."""
    _, entry, (cx, cy), covers = FEATURES[name]
    await expect_the_feature(k, entry(layer_type), cx, cy, covers, width)


async def test_both_inner_sides_of_a_slit_stay_in_place_in_a_deep_view(k):
    """A rectangle whose inside, 3e-9 wide between borders 10 wide, lies in the middle of
    a view 1e-8 wide: both inner sides of its border stay where they are."""
    await expect_the_feature(k, stroked("RectLayer", SLIT), 5 + 1.5e-9, 50.0, bordered(0, 0, 10 + 3e-9, 100), 1e-8)


async def expect_the_feature(k, entry, cx, cy, covers, width):
    x, y = centres(cx, cy, width)
    inside = covers(x, y)
    half_pixel = width / N / 2
    near = np.zeros(inside.shape, bool)
    for dx, dy in [(1, 0), (-1, 0), (0, 1), (0, -1), (1, 1), (1, -1), (-1, 1), (-1, -1)]:
        near |= covers(x + dx * half_pixel, y + dy * half_pixel) != inside
    away = ~near
    assert 0.2 * N * N < inside[away].sum() < 0.9 * N * N, "the feature lies in the view"
    raster, svg = await raster_and_svg(k, entry, N, N, view(cx, cy, width))
    assert bounded_svg(svg)
    for label, alpha in alphas(raster, svg).items():
        wrong = (away & inside & (alpha != 255)) | (away & ~inside & (alpha != 0))
        assert not wrong.any(), f"{label}: {wrong.sum()} pixels wrong of {away.sum()}; {inside[away].sum()} covered"


DBL_MAX = 1.7976931348623157e308
# Strokes across a plain view (the unit square), every width up to the largest double, in
# pixels and in data units (64 pixels a unit: 1e308 units are more pixels than a double
# counts). Each covers, exactly: a segment's flat ends cut it at its ends' x; a curve's
# round caps and a closed outline's joins cover the whole plot.
HUGE_STROKES = {
    "LineLayer": ([(0.25, 0.3), (0.75, 0.3)], lambda x, y: (x >= 0.25) & (x <= 0.75)),
    "LineLayer to a far point": ([(0.25, 0.3), (1e300, 0.3)], lambda x, y: x >= 0.25),
    "CurveLayer": ([(0.25, 0.3), (0.75, 0.3)], lambda x, y: x == x),
    "PolygonLayer": ([(0.25, 0.3), (0.75, 0.3), (0.75, 0.7), (0.25, 0.7)], lambda x, y: x == x),
}


@pytest.mark.parametrize("width", [8.99e307, 1e308, DBL_MAX])
@pytest.mark.parametrize("unit", ["Pixels", "Data"])
@pytest.mark.parametrize("name", list(HUGE_STROKES))
async def test_every_finite_width_paints_what_it_covers(k, name, unit, width):
    """A width near or at the largest double reaches past what doubles count once twice
    it, or its pixels, are taken: the raster and the SVG as resvg paints it both paint
    every pixel whose centre the stroke covers, and no other."""
    points, covers = HUGE_STROKES[name]
    layer_type = name.split()[0]
    entry = stroked(layer_type, points, closed=layer_type == "PolygonLayer")
    entry[1].update(stroke_width={"size_mode": "UniformSize", "size_params": width}, stroke_width_unit_mode=unit)
    x, y = np.meshgrid((np.arange(N) + 0.5) / N, 1 - (np.arange(N) + 0.5) / N)
    inside = covers(x, y)
    raster, svg = await raster_and_svg(k, entry, N, N, dict(aspect_ratio_mode="Ignore"))
    assert bounded_svg(svg)
    for label, alpha in alphas(raster, svg).items():
        wrong = (inside & (alpha != 255)) | (~inside & (alpha != 0))
        assert not wrong.any(), f"{label}: {wrong.sum()} pixels wrong; {inside.sum()} covered"


def beside_a_far_wider_stroke(layer_type):
    """Mark 0, green, stroked 1e100 pixels wide over the whole unit view; mark 1, blue,
    stroked 8 pixels wide from the view to x = -1e100 (a rectangle's red inside rows 24 to
    48 from the top, a segment along row 32, both up to column 32); and the pixels they
    paint."""
    common = dict(stroke_width={"size_mode": "InstancedSize", "size_params": {"values": col([1e100, 8], "Float64")}},
                  stroke_color={"color_mode": "InstancedRgb", "color_params": {
                      "r_values": col([0, 0]), "g_values": col([255, 0]), "b_values": col([0, 255])}})
    expected = np.zeros((N, N, 4), np.uint8)
    expected[:] = (0, 255, 0, 255)
    if layer_type == "RectLayer":
        entry = dict(common, position_x0=col([0.3, 0.5], "Float64"), position_y0=col([0.3, 0.25]),
                     position_x1=col([0.6, -1e100], "Float64"), position_y1=col([0.6, 0.625]), fill_color=rgb(255, 0, 0))
        expected[20:52, :36] = (0, 0, 255, 255)
        expected[28:44, :28] = (255, 0, 0, 255)
    else:
        entry = dict(common, source_position_x=col([0.5, 0.5], "Float64"), source_position_y=col([-1, 0.5]),
                     target_position_x=col([0.5, -1e100], "Float64"), target_position_y=col([2, 0.5]))
        expected[28:36, :32] = (0, 0, 255, 255)
    return (layer_type, entry), expected


@pytest.mark.parametrize("layer_type", ["RectLayer", "LineLayer"])
async def test_a_mark_reaching_far_beside_a_stroke_far_wider_than_the_view(k, layer_type):
    """A mark reaching past the 32-bit range with a stroke of 8 pixels, over one whose
    stroke is 1e100 pixels wide: its far end is moved within the reach of its own stroke,
    not of the widest, and the raster and the SVG as resvg paints it show the same pixels."""
    entry, expected = beside_a_far_wider_stroke(layer_type)
    raster_bytes, svg = await raster_and_svg(k, entry, N, N, dict(aspect_ratio_mode="Ignore"))
    for label, img in (("raster", np.frombuffer(bytes(raster_bytes), np.uint8).reshape(N, N, 4)),
                       ("SVG", paint_svg(svg))):
        wrong = np.any(img != expected, axis=2)
        assert not wrong.any(), f"{label}: {wrong.sum()} pixels differ, e.g. {np.argwhere(wrong)[:3].tolist()}"
