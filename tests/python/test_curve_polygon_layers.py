"""Curve and polygon layers through the real request path: fills on exact pixels, the
order of fill and outline, SVG parts, picks and errors."""
import json
import math
import subprocess
import sys
import xml.etree.ElementTree as ET

import numpy as np
import pytest

from conftest import layers
from svg_raster import compare, paint_ops, paint_svg, raster_and_svg

SVG_NS = "{http://www.w3.org/2000/svg}"
FRAME = dict(width=100, height=100, aspect_ratio_mode="Ignore")


def col(values, dtype="Float32"):
    return {"dtype": dtype, "values": list(values)}


def rgb(r, g, b):
    return {"color_mode": "UniformRgb", "color_params": [r, g, b]}


def flat(*rings):
    """polygons and polygon_offsets of the rings."""
    coords, offsets = [], [0]
    for ring in rings:
        for x, y in ring:
            coords += [x, y]
        offsets.append(offsets[-1] + len(ring))
    return dict(polygons=col(coords), polygon_offsets=col(offsets, "Uint32"))


L_SHAPE = [(10, 10), (70, 10), (70, 30), (30, 30), (30, 80), (10, 80)]


def inside_l(x, y):
    """Whether the pixel centre (x + 0.5, y + 0.5), y up, lies inside the L."""
    cx, cy = x + 0.5, y + 0.5
    return (10 < cx < 70 and 10 < cy < 30) or (10 < cx < 30 and 10 < cy < 80)


class Image:
    def __init__(self, out, width=100, height=100):
        assert len(out) == 4 * width * height + 1
        self.data, self.width, self.height = out[:-1], width, height

    def at(self, x, y):  # y up from the bottom
        o = ((self.height - 1 - y) * self.width + x) * 4
        return tuple(self.data[o:o + 4])


async def raster(k, *entries):
    return Image(await k.render_py(**layers(*entries, **FRAME)))


@pytest.mark.parametrize("ring", [L_SHAPE, L_SHAPE[::-1]], ids=["counter-clockwise", "clockwise"])
async def test_filled_l_lights_exactly_the_pixels_whose_centres_lie_inside(k, ring):
    polygon = dict(flat(ring), data_unit_mode_x="Pixels", data_unit_mode_y="Pixels",
                   filled=True, stroked=False, fill_color=rgb(255, 0, 0))
    img = await raster(k, ("PolygonLayer", polygon))
    for y in range(100):
        for x in range(100):
            expected = (255, 0, 0, 255) if inside_l(x, y) else (0, 0, 0, 0)
            assert img.at(x, y) == expected, (x, y)


async def test_curve_fill_matches_the_polygon_fill_of_the_same_outline(k):
    commands = [{"type": "move_to", "x": L_SHAPE[0][0], "y": L_SHAPE[0][1]}]
    commands += [{"type": "line_to", "x": x, "y": y} for x, y in L_SHAPE[1:]] + [{"type": "close"}]
    curve = dict(commands=commands, data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", filled=True, stroked=False)
    polygon = dict(flat(L_SHAPE), data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", filled=True, stroked=False)
    a = await raster(k, ("CurveLayer", curve))
    b = await raster(k, ("PolygonLayer", polygon))
    assert a.data == b.data


async def test_outline_is_drawn_over_the_fill(k):
    square = [(20, 20), (80, 20), (80, 80), (20, 80)]
    polygon = dict(flat(square), data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", filled=True,
                   fill_color=rgb(255, 0, 0), stroke_color=rgb(0, 0, 255),
                   stroke_width={"size_mode": "UniformSize", "size_params": 6})
    img = await raster(k, ("PolygonLayer", polygon))
    assert img.at(50, 50) == (255, 0, 0, 255)
    assert img.at(50, 21) == (0, 0, 255, 255)  # inside the fill, within the outline's half width
    assert img.at(50, 18) == (0, 0, 255, 255)  # outside the fill, within the other half
    assert img.at(50, 10)[3] == 0


async def test_svg_parts_in_draw_order(k):
    # Float64 columns, as the curve's commands are doubles: both are placed as given.
    polygon = dict(flat([(0.1, 0.1), (0.4, 0.1), (0.4, 0.4)], [(0.5, 0.5), (0.6, 0.6)]), layer_id="pg", filled=True)
    polygon["polygons"]["dtype"] = "Float64"
    curve = dict(layer_id="cv", filled=True, subdivisions=1,
                 commands=[{"type": "move_to", "x": 0.5, "y": 0.1}, {"type": "line_to", "x": 0.9, "y": 0.1},
                           {"type": "line_to", "x": 0.9, "y": 0.3}])
    out = await k.render_py(**layers(("PolygonLayer", polygon), ("CurveLayer", curve), format="Vector", **FRAME))
    root = ET.fromstring(out[:-1].decode())
    groups = [g for g in root.iter(SVG_NS + "g") if g.get("transform")]
    paths = [[(p.get("d"), p.get("fill"), p.get("stroke")) for p in g] for g in groups]
    assert paths == [
        [("M 10 90 L 40 90 L 40 60 Z", "rgb(0, 0, 0)", None)],  # the 2-vertex ring has no area to fill
        [("M 10 90 L 40 90 L 40 60 Z", "none", "rgb(0, 0, 0)"), ("M 50 50 L 60 40 Z", "none", "rgb(0, 0, 0)")],
        [("M 50 90 L 90 90 L 90 70", "rgb(0, 0, 0)", None)],  # an open subpath: no " Z"
        [("M 50 90 L 90 90 L 90 70", "none", "rgb(0, 0, 0)")],
    ]


@pytest.mark.parametrize("x, y, expected", [
    (30, 30, {"layer_id": "pg_filled", "info": {"index": "1"}}),   # inside both squares: the later
    (15, 15, {"layer_id": "pg_filled", "info": {"index": "0"}}),
    (90, 90, {"layer_id": "pg_stroked", "info": {"index": "1"}}),  # outside: the nearest edge
    (5, 2, {"layer_id": "pg_stroked", "info": {"index": "0"}}),
])
async def test_polygon_pick(k, x, y, expected):
    polygon = dict(flat([(0.1, 0.1), (0.4, 0.1), (0.4, 0.4), (0.1, 0.4)],
                        [(0.2, 0.2), (0.5, 0.2), (0.5, 0.5), (0.2, 0.5)]), layer_id="pg", filled=True)
    answer = await k.pick_py(x, y, **layers(("PolygonLayer", polygon), **FRAME))
    assert answer["layer_results"] == [expected]


async def test_curve_pick_reports_the_part_and_the_segment(k):
    curve = dict(layer_id="cv", filled=True, subdivisions=1,
                 commands=[{"type": "move_to", "x": 0.1, "y": 0.1}, {"type": "line_to", "x": 0.9, "y": 0.1},
                           {"type": "line_to", "x": 0.5, "y": 0.9}, {"type": "close"}])
    doc = layers(("CurveLayer", curve), **FRAME)
    assert (await k.pick_py(50, 30, **doc))["layer_results"] == [
        {"layer_id": "cv_filled", "info": {"subpath_index": "0"}}]
    assert (await k.pick_py(50, 2, **doc))["layer_results"] == [
        {"layer_id": "cv_stroked", "info": {"subpath_index": "0", "segment_index": "0"}}]
    assert (await k.pick_py(95, 90, **doc))["layer_results"] == [
        {"layer_id": "cv_stroked", "info": {"subpath_index": "0", "segment_index": "1"}}]
    # A subpath of one point is drawn as a dot, its one segment of no length: the nearest.
    dotted = dict(curve, filled=False, commands=curve["commands"] + [{"type": "move_to", "x": 0.9, "y": 0.9},
                                                                    {"type": "line_to", "x": 0.9, "y": 0.9}])
    assert (await k.pick_py(95, 90, **layers(("CurveLayer", dotted), **FRAME)))["layer_results"] == [
        {"layer_id": "cv_stroked", "info": {"subpath_index": "1", "segment_index": "0"}}]


@pytest.mark.parametrize("layer_type, params, message", [
    ("CurveLayer", {"stroke_width_unit_mode": "Data", "data_unit_mode_x": "Pixels", "stroked": False},
     "stroke_width_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'"),
    ("CurveLayer", {"stroke_opacity": {"opacity_mode": "InstancedOpacity", "opacity_params": {"values": col([1, 1])}}},
     "stroke_opacity.opacity_params.values has length 2 but the layer has 1 curve (commands)"),
    ("CurveLayer", {"filled": True, "subdivisions": 4000000000,
                    "commands": [{"type": "move_to", "x": 0, "y": 0}, {"type": "line_to", "x": 1, "y": 1}]},
     "at subdivisions 4000000000 the curve would pass 16777216 points"),
    ("CurveLayer", {"commands": [{"type": "line_to", "x": 0}]}, "missing field `y`"),
    ("PolygonLayer", dict(flat([(0, 0), (1, 0), (1, 1)]), stroke_color={
        "color_mode": "Quantitative", "color_params": {"values": col([1, 2]), "colormap": "Viridis"}}),
     "stroke_color.color_params.values has length 2 but the layer has 1 polygon (polygon_offsets)"),
    ("PolygonLayer", dict(flat([(0, 0), (1, 0), (1, 1)], [(0, 0), (1, 1)]), filled=True, stroked=False,
                          fill_opacity={"opacity_mode": "InstancedOpacity", "opacity_params": {"values": col([1])}}),
     "fill_opacity.opacity_params.values has length 1 but the layer has 2 polygons (polygon_offsets): it needs a value for each"),
    ("PolygonLayer", dict(polygons=col([0, 0, 1, 0, 1, 1]), polygon_offsets=col([0, 4], "Uint32")),
     "polygon_offsets do not fit polygons: polygon ring 0 has offsets 0 and 4, past the 3 vertices of the polygons"),
    ("PolygonLayer", dict(polygons=col([0, 0, 1, 0, 1, 1]), polygon_offsets=col([0, 1e19], "Float64"), filled=True,
                          stroked=False),
     "polygon_offsets do not fit polygons: polygon ring 0 has offsets 0 and 10000000000000000000"),
])
async def test_errors(k, layer_type, params, message):
    with pytest.raises(k.TaskPanicError) as e:
        await k.render_py(**layers((layer_type, params), **FRAME))
    assert message in str(e.value)


async def test_longer_fill_columns_are_accepted(k):
    polygon = dict(flat([(0.1, 0.1), (0.4, 0.1), (0.4, 0.4)]), filled=True, stroked=False,
                   fill_opacity={"opacity_mode": "InstancedOpacity", "opacity_params": {"values": col([0.5, 1, 1])}})
    img = await raster(k, ("PolygonLayer", polygon))
    assert img.at(35, 15) == (0, 0, 0, 128)


def staircase(steps, close_along):
    """Steps up and to the right from (0.1, 0.1); closed along the baseline or straight back
    along the diagonal, which passes through every lower corner."""
    points = [(0.1, 0.1)]
    for i in range(1, steps + 1):
        points += [(0.1 + 0.8 * (i - 1) / steps, 0.1 + 0.75 * i / steps), (0.1 + 0.8 * i / steps, 0.1 + 0.75 * i / steps)]
    return points + [(0.9, 0.1)] if close_along == "baseline" else points


PENTAGRAM = [(0.5 + 0.4 * math.sin(4 * math.pi * i / 5), 0.5 + 0.4 * math.cos(4 * math.pi * i / 5)) for i in range(5)]
ZIGZAG = [(0.05 + 0.9 * i / 8, 0.5 + (0.35 if i % 2 else -0.35)) for i in range(9)] + [(0.95, 0.5), (0.05, 0.5)]
# A square with a square hole, joined to it by a slit that the ring runs along both ways.
KEYHOLE = [(0.1, 0.1), (0.9, 0.1), (0.9, 0.9), (0.1, 0.9), (0.1, 0.5), (0.3, 0.5), (0.3, 0.7), (0.7, 0.7),
           (0.7, 0.3), (0.3, 0.3), (0.3, 0.5), (0.1, 0.5)]
def blob(n, cx=0.5, cy=0.5, size=0.4, lobes=5):
    """A wobbly disc of n points: not convex, but every ray from its middle leaves it once."""
    t = 2 * np.pi * np.arange(n) / n
    radius = size * (1 + 0.25 * np.sin(lobes * t) + 0.08 * np.cos(17 * t))
    return list(zip((cx + radius * np.cos(t)).tolist(), (cy + radius * np.sin(t)).tolist()))


OUTLINES = {
    "L (simple)": [(x / 100, y / 100) for x, y in L_SHAPE],
    "blob seen whole from its middle": blob(200),
    "blob seen whole from its middle, clockwise": blob(200)[::-1],
    "blob closed with its first point": blob(200) + blob(200)[:1],
    "regular 40-gon (convex)": blob(40, size=0.4, lobes=0),
    "bow-tie": [(0.1, 0.1), (0.9, 0.9), (0.9, 0.1), (0.1, 0.9)],
    "pentagram": PENTAGRAM,
    "zig-zag closed along its baseline": ZIGZAG,
    "staircase closed along its baseline": staircase(7, "baseline"),
    "staircase closed along its diagonal": staircase(20, "diagonal"),
    "ring with a hole through a slit": KEYHOLE,
}
HALF = {"opacity_mode": "UniformOpacity", "opacity_params": 0.5}


def curve_of(ring):
    commands = [{"type": "move_to", "x": ring[0][0], "y": ring[0][1]}]
    return commands + [{"type": "line_to", "x": x, "y": y} for x, y in ring[1:]] + [{"type": "close"}]


@pytest.mark.parametrize("layer_type", ["CurveLayer", "PolygonLayer"])
@pytest.mark.parametrize("name", OUTLINES)
async def test_fills_match_the_svg_nonzero_fill_and_cover_no_pixel_twice(k, name, layer_type):
    ring = OUTLINES[name]
    shape = dict(commands=curve_of(ring)) if layer_type == "CurveLayer" else flat(ring)
    entry = (layer_type, dict(shape, filled=True, stroked=False, fill_color=rgb(255, 0, 0), fill_opacity=HALF))
    raster_bytes, svg = await raster_and_svg(k, entry, 100, 100, dict(aspect_ratio_mode="Ignore"))
    compared, bad, _ = compare(raster_bytes, 100, 100, svg)
    assert bad == [] and compared > 8000, (name, compared, bad)
    # One outline at half opacity: every pixel is covered once or not at all.
    assert set(raster_bytes[3::4]) <= {0, 128}, name


async def test_a_ring_inside_another_is_painted_over_it_not_cut_out(k):
    outer, inner = [(0.1, 0.1), (0.9, 0.1), (0.9, 0.9), (0.1, 0.9)], [(0.3, 0.3), (0.7, 0.3), (0.7, 0.7), (0.3, 0.7)]
    entry = ("PolygonLayer", dict(flat(outer, inner), filled=True, stroked=False, fill_color=rgb(255, 0, 0),
                                  fill_opacity=HALF))
    raster_bytes, svg = await raster_and_svg(k, entry, 100, 100, dict(aspect_ratio_mode="Ignore"))
    compared, bad, _ = compare(raster_bytes, 100, 100, svg)
    assert bad == [] and compared > 8000, (compared, bad)
    assert raster_bytes[(50 * 100 + 50) * 4 + 3] == 192  # twice at half opacity


def windmill(spokes, centre=0.5, radius=0.45):
    """Long edges through one centre: each spoke crosses to the far side of the rim, and
    the rim leads on to the next one."""
    t = np.pi * np.arange(spokes) / spokes
    near = np.stack([np.cos(t), np.sin(t)], axis=1)
    far = -np.stack([np.cos(t + 0.3 / spokes), np.sin(t + 0.3 / spokes)], axis=1)
    return centre + radius * np.stack([near, far], axis=1).reshape(-1, 2)


def tangled_outlines():
    """Outlines that cross themselves thousands of times, in the unit square."""
    rng = np.random.default_rng(5)
    random_ring = rng.uniform(0.05, 0.95, (300, 2))
    turns = 2 * np.pi * (np.arange(201) * 100 % 201) / 201
    star = np.stack([0.5 + 0.45 * np.cos(turns), 0.5 + 0.45 * np.sin(turns)], axis=1)
    t = 2 * np.pi * np.arange(20_000) / 20_000
    radius = 0.35 * (1 + 0.01 * rng.standard_normal(t.size))
    noisy = np.stack([0.5 + radius * np.cos(t), 0.5 + radius * np.sin(t)], axis=1) + 0.004 * rng.standard_normal((t.size, 2))
    cubics = rng.uniform(0.05, 0.95, (400, 3, 2))
    curve = [{"type": "move_to", "x": 0.5, "y": 0.5}] + [
        {"type": "cubic_to", "x1": a[0], "y1": a[1], "x2": b[0], "y2": b[1], "x": c[0], "y": c[1]} for a, b, c in cubics.tolist()]
    scribble = rng.uniform(0.05, 0.95, (4_000, 2))
    turns = 2 * np.pi * (np.arange(1001) * 500 % 1001) / 1001
    star_1001 = np.stack([0.5 + 0.45 * np.cos(turns), 0.5 + 0.45 * np.sin(turns)], axis=1)
    return {
        "random ring of 300 points": ("PolygonLayer", flat(random_ring.tolist())),
        "scribble of 4 000 random points": ("PolygonLayer", flat(scribble.tolist())),
        "star {1001/500}": ("CurveLayer", dict(commands=curve_of(star_1001.tolist()), subdivisions=1)),
        "windmill of 1 000 spokes": ("PolygonLayer", flat(windmill(1_000).tolist())),
        "star {201/100}": ("CurveLayer", dict(commands=curve_of(star.tolist()))),
        "noisy outline of 20 000 points": ("PolygonLayer", flat(noisy.tolist())),
        "400 random cubic segments": ("CurveLayer", dict(commands=curve, subdivisions=8)),
    }


def nonzero_and_distance(ring, x, y):
    """The nonzero rule's answer at the points (x, y) for a closed ring, and each point's
    distance to the ring's edges."""
    a = np.asarray(ring, np.float64)
    b = np.roll(a, -1, axis=0)
    winding, distance = np.zeros(x.shape, int), np.full(x.shape, np.inf)
    for s in range(0, len(a), 1000):
        ax, ay, bx, by = (v[s:s + 1000, None] for v in (a[:, 0], a[:, 1], b[:, 0], b[:, 1]))
        cross = (bx - ax) * (y - ay) - (by - ay) * (x - ax)
        winding += ((ay <= y) & (y < by) & (cross > 0)).sum(0) - ((by <= y) & (y < ay) & (cross < 0)).sum(0)
        ex, ey = bx - ax, by - ay
        length2 = np.where(ex * ex + ey * ey > 0, ex * ex + ey * ey, 1)
        t = np.clip(((x - ax) * ex + (y - ay) * ey) / length2, 0, 1)
        distance = np.minimum(distance, np.hypot(x - ax - t * ex, y - ay - t * ey).min(0))
    return winding != 0, distance


@pytest.mark.parametrize("name", ["random ring of 300 points", "star {201/100}", "noisy outline of 20 000 points",
                                  "400 random cubic segments", "scribble of 4 000 random points", "star {1001/500}",
                                  "windmill of 1 000 spokes"])
async def test_tangled_outlines_paint_as_the_svg_does_covering_no_pixel_twice(k, name):
    layer_type, shape = tangled_outlines()[name]
    entry = (layer_type, dict(shape, filled=True, stroked=False, fill_color=rgb(255, 0, 0), fill_opacity=HALF))
    raster_bytes, svg = await raster_and_svg(k, entry, 100, 100, dict(aspect_ratio_mode="Ignore"))
    alpha = np.frombuffer(bytes(raster_bytes), np.uint8)[3::4]
    # The SVG's one path, in output pixels, filled by the nonzero rule at every pixel centre.
    [(outline, _, _, _)] = paint_ops(svg)
    rows, cols = np.divmod(np.arange(100 * 100), 100)
    inside, distance = nonzero_and_distance(outline.points, cols + 0.5, rows + 0.5)
    # The rasteriser places corners on a grid of 1/256 pixel: centres nearer an edge than
    # that may fall either way, and where tiny triangles meet at a crossing, more than once.
    away = distance > 0.01
    # The 2 000 long edges of a scribble or a windmill pass within 0.01 px of more of the
    # 100 x 100 centres.
    crowded = name.startswith(("scribble", "windmill"))
    assert away.sum() > (6_000 if crowded else 8_000) and 1_000 < inside.sum() < 9_000, name
    # Covered once (128 at half opacity) where the nonzero rule fills, else not at all.
    assert (alpha[away & inside] == 128).all() and (alpha[away & ~inside] == 0).all(), name


@pytest.mark.parametrize("layer_type", ["CurveLayer", "PolygonLayer"])
@pytest.mark.parametrize("scale", [1.0, 1e-9, 1e6])
async def test_a_tangled_shape_fills_alike_through_the_model_matrix(k, layer_type, scale):
    """A pentagram and a bow-tie side by side, scaled and framed back by the model matrix:
    drawn by their windings, they paint as their SVG does, each pixel once at most."""
    rings = [[(x * 0.5, y) for x, y in PENTAGRAM], [(0.55 + 0.4 * x, 0.1 + 0.8 * y) for x, y in [(0, 0), (1, 1), (1, 0), (0, 1)]]]
    rings = [[(x * scale, y * scale) for x, y in ring] for ring in rings]
    if layer_type == "CurveLayer":
        shape = dict(commands=curve_of(rings[0]) + curve_of(rings[1]))
    else:
        shape = flat(*rings)
    frame = dict(model_matrix=[1 / scale, 0, 0, 0, 0, 1 / scale, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])
    entry = (layer_type, dict(shape, **frame, filled=True, stroked=False, fill_color=rgb(255, 0, 0), fill_opacity=HALF))
    raster_bytes, svg = await raster_and_svg(k, entry, 100, 100, dict(aspect_ratio_mode="Ignore"))
    compared, bad, _ = compare(raster_bytes, 100, 100, svg)
    assert bad == [] and compared > 8000, (compared, bad)
    alpha = np.frombuffer(bytes(raster_bytes), np.uint8)[3::4]
    assert set(alpha.tolist()) == {0, 128} and (alpha == 128).sum() > 2_000


async def test_tangled_rings_beside_filtered_ones_paint_once(k):
    """Rings drawn by their windings one after another, some filtered out: each leaves the
    count it used clean for the next, so every ring kept paints exactly where SVG does."""
    rings = [PENTAGRAM, [(x, 1 - y) for x, y in PENTAGRAM], [(0.1, 0.1), (0.9, 0.9), (0.9, 0.1), (0.1, 0.9)]]
    entry = ("PolygonLayer", dict(flat(*rings), filled=True, stroked=False, fill_color=rgb(255, 0, 0), fill_opacity=HALF,
                                  filtering_criteria=[{"criteria_mode": "Categorical",
                                                       "criteria_params": {"codes": col([0, 1, 1]), "included_codes": [1]}}]))
    raster_bytes, svg = await raster_and_svg(k, entry, 100, 100, dict(aspect_ratio_mode="Ignore"))
    compared, bad, _ = compare(raster_bytes, 100, 100, svg)
    assert bad == [] and compared > 8000, (compared, bad)
    assert len(paint_ops(svg)) == 2


async def test_many_rings_fill_each_in_its_own_colour_as_the_svg_does(k):
    """Hundreds of rings, enough to be filled on several threads: blobs seen whole from
    their middle, C shapes that are not, and tangled pentagrams among them, each ring in its
    own colour, paint as the SVG does, every pixel once."""
    rings = []
    for i in range(144):
        cx, cy = (i % 12 + 0.5) / 12, (i // 12 + 0.5) / 12
        if i % 7 == 3:
            rings.append([(cx + 0.4 / 12 * x, cy + 0.4 / 12 * y) for x, y in PENTAGRAM])
        elif i % 5 == 1:  # an arc of 300 degrees with a width: its middle lies in its gap
            t = np.linspace(0.5, 5.8, 60)
            arc = [(cx + r / 12 * np.cos(a), cy + r / 12 * np.sin(a)) for r, ts in ((0.4, t), (0.25, t[::-1])) for a in ts]
            rings.append([(float(x), float(y)) for x, y in arc])
        else:
            rings.append(blob(200, cx, cy, 0.35 / 12, lobes=3 + i % 5))
    values = [(37 * i) % 144 for i in range(len(rings))]
    entry = ("PolygonLayer", dict(flat(*rings), filled=True, stroked=False, fill_opacity=HALF, fill_color={
        "color_mode": "Quantitative", "color_params": {"values": col(values), "colormap": "Viridis"}}))
    raster_bytes, svg = await raster_and_svg(k, entry, 300, 300, dict(aspect_ratio_mode="Ignore"))
    ours = np.frombuffer(bytes(raster_bytes), np.uint8).reshape(300, 300, 4).astype(int)
    theirs = paint_svg(svg).astype(int)
    # Where resvg covers a pixel wholly or not at all, its centre lies inside or outside.
    inside, outside = np.abs(theirs[..., 3] - 128) <= 1, theirs[..., 3] == 0
    assert inside.sum() > 20000 and outside.sum() > 20000
    assert np.abs(ours[inside] - theirs[inside]).max() <= 2
    assert (ours[outside][:, 3] == 0).all()
    assert set(ours[..., 3].ravel().tolist()) <= {0, 128}


_DENSE_RINGS_SCRIPT = """
import asyncio, json, sys
import numpy as np
import kelvo_bound._internal as k

rng = np.random.default_rng(3)
t = 2 * np.pi * np.arange(100_000) / 100_000
radius = 0.4 * (1 + 0.01 * rng.standard_normal(t.size))
spokes = np.pi * np.arange(1_000) / 1_000
near = np.stack([np.cos(spokes), np.sin(spokes)], axis=1)
far = -np.stack([np.cos(spokes + 3e-4), np.sin(spokes + 3e-4)], axis=1)
rings = {
    "scribble": rng.uniform(0.05, 0.95, (4_000, 2)),
    "noisy outline": np.stack([0.5 + radius * np.cos(t), 0.5 + radius * np.sin(t)], axis=1),
    "windmill": 0.5 + 0.45 * np.stack([near, far], axis=1).reshape(-1, 2),
}

async def main():
    out = {}
    for name, ring in rings.items():
        params = dict(layer_id="p", data_unit_mode_x="Data", data_unit_mode_y="Data", filled=True, stroked=False,
                      polygons={"dtype": "Float32", "values": ring.ravel().tolist()},
                      polygon_offsets={"dtype": "Uint32", "values": [0, len(ring)]},
                      fill_color={"color_mode": "UniformRgb", "color_params": [255, 0, 0]},
                      fill_opacity={"opacity_mode": "UniformOpacity", "opacity_params": 0.5})
        doc = dict(width=600, height=600, aspect_ratio_mode="Ignore", plot_type="LayeredPlot",
                   plot_params={"layers": [{"layer_type": "PolygonLayer", "layer_params": params}]})
        pixels = np.frombuffer(bytes(await k.render_py(**doc)), np.uint8)[:-1]
        svg = bytes(await k.render_py(format="Vector", **doc))[:-1].decode()
        alpha = pixels[3::4]
        out[name] = [sorted(set(alpha.tolist())), int((alpha == 128).sum()), svg.count("<path")]
    print(json.dumps(out))

asyncio.run(main())
"""


def test_rings_crossing_themselves_densely_fill_in_seconds():
    """Rings crossing themselves hundreds of thousands of times fill (raster and SVG) in
    far less than the time limit, every pixel painted once at most."""
    done = subprocess.run([sys.executable, "-c", _DENSE_RINGS_SCRIPT], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    for name, (alphas, painted, paths) in result.items():
        assert alphas == [0, 128] and paths == 1, (name, alphas, paths)
        assert painted > 600 * 600 // 10, (name, painted)


def crowded_outline(n=50_000, jitter=0.1):
    """A simple outline traced once around (0.5, 0.5) with radial jitter: hair-thin spikes
    side by side, so crowded that ear clipping gives up on it and its fill takes the fan
    that counts windings."""
    rng = np.random.default_rng(7)
    t = 2 * np.pi * np.arange(n) / n
    radius = 0.4 * (1 + jitter * rng.standard_normal(n))
    return np.stack([0.5 + radius * np.cos(t), 0.5 + radius * np.sin(t)], axis=1).tolist()


def nonzero_around(ring, centre, x, y, near=8):
    """For a closed ring whose angle about `centre` only grows (or only falls) once round:
    the nonzero rule at the points (x, y), told by the one edge each point's ray from the
    centre crosses, and each point's distance to the edges within `near` of that one (the
    farther ones lie farther than the ring's angular step away)."""
    a = np.asarray(ring, np.float64) - centre
    if len(a) > 1 and (a[-1] == a[0]).all():  # a closing point that repeats the first
        a = a[:-1]
    theta = np.unwrap(np.arctan2(a[:, 1], a[:, 0]))
    if theta[-1] < theta[0]:
        a, theta = a[::-1], theta[::-1]
    assert (np.diff(theta) > 0).all() and theta[-1] - theta[0] < 2 * np.pi
    px, py = x - centre[0], y - centre[1]
    phi = theta[0] + (np.arctan2(py, px) - theta[0]) % (2 * np.pi)
    edge = np.searchsorted(theta, phi, side="right") - 1  # the edge from point `edge` to the next
    b = np.roll(a, -1, axis=0)
    ax, ay, bx, by = a[edge, 0], a[edge, 1], b[edge, 0], b[edge, 1]
    inside = (bx - ax) * (py - ay) - (by - ay) * (px - ax) > 0
    distance = np.full(x.shape, np.inf)
    for step in range(-near, near + 1):
        j = (edge + step) % len(a)
        ex, ey = b[j, 0] - a[j, 0], b[j, 1] - a[j, 1]
        length2 = np.where(ex * ex + ey * ey > 0, ex * ex + ey * ey, 1)
        t = np.clip(((px - a[j, 0]) * ex + (py - a[j, 1]) * ey) / length2, 0, 1)
        distance = np.minimum(distance, np.hypot(px - a[j, 0] - t * ex, py - a[j, 1] - t * ey))
    return inside, distance


@pytest.mark.parametrize("layer_type", ["CurveLayer", "PolygonLayer"])
async def test_a_crowded_simple_ring_paints_as_its_svg_does(k, layer_type):
    """Covered once where the SVG's path fills by the nonzero rule, else not at all."""
    ring = crowded_outline()
    shape = dict(commands=curve_of(ring), subdivisions=1) if layer_type == "CurveLayer" else flat(ring)
    entry = (layer_type, dict(shape, filled=True, stroked=False, fill_color=rgb(255, 0, 0), fill_opacity=HALF))
    raster_bytes, svg = await raster_and_svg(k, entry, 100, 100, dict(aspect_ratio_mode="Ignore"))
    alpha = np.frombuffer(bytes(raster_bytes), np.uint8)[3::4]
    [(outline, _, _, _)] = paint_ops(svg)
    rows, cols = np.divmod(np.arange(100 * 100), 100)
    inside, distance = nonzero_around(outline.points, (50, 50), cols + 0.5, rows + 0.5)
    # Centres within the rasteriser's 1/256 pixel of an edge may fall either way.
    away = distance > 0.01
    assert away.sum() > 7_000 and 2_000 < inside.sum() < 8_000, (away.sum(), inside.sum())
    assert (alpha[away & inside] == 128).all() and (alpha[away & ~inside] == 0).all(), (
        int((alpha[away & inside] != 128).sum()), int((alpha[away & ~inside] != 0).sum()))

def round_tile(scale):
    """A square with one rounded corner, 0.8 wide, at (0.1, 0.1), scaled."""
    s = scale
    return [{"type": "move_to", "x": 0.1 * s, "y": 0.1 * s}, {"type": "line_to", "x": 0.9 * s, "y": 0.1 * s},
            {"type": "cubic_to", "x1": 0.9 * s, "y1": 0.6 * s, "x2": 0.6 * s, "y2": 0.9 * s, "x": 0.1 * s, "y": 0.9 * s},
            {"type": "close"}]


@pytest.mark.parametrize("layer_type", ["CurveLayer", "PolygonLayer"])
@pytest.mark.parametrize("scale", [1.0, 4.3e-7, 1e-9, 1e-15, 1e6])
async def test_a_shape_fills_alike_at_any_data_scale(k, layer_type, scale):
    """Framed by the model matrix to fill the canvas, a shape sub-micron wide (or a
    million wide) paints the pixels it paints one unit wide, as its SVG does."""
    if layer_type == "CurveLayer":
        shape = dict(commands=round_tile(scale), subdivisions=16)
    else:
        shape = flat([(0.1 * scale, 0.1 * scale), (0.9 * scale, 0.1 * scale), (0.5 * scale, 0.9 * scale)])
    frame = dict(model_matrix=[1 / scale, 0, 0, 0, 0, 1 / scale, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])
    entry = (layer_type, dict(shape, **frame, filled=True, stroked=False, fill_color=rgb(255, 0, 0), fill_opacity=HALF))
    raster_bytes, svg = await raster_and_svg(k, entry, 100, 100, dict(aspect_ratio_mode="Ignore"))
    compared, bad, _ = compare(raster_bytes, 100, 100, svg)
    assert bad == [] and compared > 8000, (compared, bad)
    filled = sum(a == 128 for a in raster_bytes[3::4])
    assert filled > (5_000 if layer_type == "CurveLayer" else 2_500), filled


# ---- Picks answer where the fill is painted ------------------------------------------------

def circle(turns, n=48, r=0.35):
    return [(0.5 + r * math.cos(2 * math.pi * i / n), 0.5 + r * math.sin(2 * math.pi * i / n)) for i in range(turns * n)]


SQUARE = [(0.1, 0.1), (0.9, 0.1), (0.9, 0.9), (0.1, 0.9)]
INNER = [(0.3, 0.3), (0.3, 0.7), (0.7, 0.7), (0.7, 0.3)]  # wound against SQUARE
# KEYHOLE with its hole wound the same way as its outside: the middle is covered twice.
LOOP = KEYHOLE[:5] + [(0.3, 0.5), (0.3, 0.3), (0.7, 0.3), (0.7, 0.7), (0.3, 0.7), (0.3, 0.5), (0.1, 0.5)]
# A bow tie 1,000 wide and 1e-9 tall, framed to fill the canvas by the model matrix.
THIN_FRAME = dict(model_matrix=[0.8 / 1000, 0, 0, 0, 0, 0.8e9, 0, 0, 0, 0, 1, 0, 0.1, 0.1, 0, 1])
THIN_BOW_TIE = [(0, 0), (1000, 1e-9), (1000, 0), (0, 1e-9)]
PICK_CASES = {  # rings (a curve's subpaths, a polygon layer's polygons) and layer keys
    "pentagram": ([PENTAGRAM], {}),
    "circle traced twice": ([circle(2)], {}),
    "ring with a hole wound against it": ([KEYHOLE], {}),
    "ring looping twice around its middle": ([LOOP], {}),
    "ring with a counter-wound ring inside it": ([SQUARE, INNER], {}),
    "L (simple)": ([OUTLINES["L (simple)"]], {}),
    "square, clockwise (simple)": ([SQUARE[::-1]], {}),
    "thin bow tie": ([THIN_BOW_TIE], THIN_FRAME),
}


def shape_of(layer_type, rings):
    if layer_type == "PolygonLayer":
        return flat(*rings)
    return dict(commands=[command for ring in rings for command in curve_of(ring)])


@pytest.mark.parametrize("layer_type", ["CurveLayer", "PolygonLayer"])
@pytest.mark.parametrize("name", PICK_CASES)
async def test_a_pick_answers_exactly_where_the_fill_is_painted(k, name, layer_type):
    """The fill paints by the nonzero rule, ring by ring; a pick answers at every painted
    pixel (a pentagram's centre, a ring traced twice) and at no unpainted one (a hole)."""
    rings, keys = PICK_CASES[name]
    shape = dict(shape_of(layer_type, rings), **keys, layer_id="s", filled=True, stroked=False,
                 fill_color=rgb(255, 0, 0))
    img = await raster(k, (layer_type, shape))
    doc = layers((layer_type, shape), **FRAME, render_backend="Cpu", compute_backend="Cpu")  # no GPU to set up
    # Pixel centres on a grid, left out within a pixel of an edge, where either answer is
    # right. Edges are measured where they land on the canvas.
    xs, ys = np.meshgrid(np.arange(1, 100, 3) + 0.5, np.arange(0, 100, 3) + 0.5)
    xs, ys = xs.ravel(), ys.ravel()
    m = keys.get("model_matrix", [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])  # scales and moves only
    placed = [[(100 * (x * m[0] + m[12]), 100 * (y * m[5] + m[13])) for x, y in ring] for ring in rings]
    distance = np.min([nonzero_and_distance(ring, xs, ys)[1] for ring in placed], axis=0)
    painted = picked = 0
    for x, y in zip(xs[distance > 1], ys[distance > 1]):
        answer = (await k.pick_py(float(x), float(y), **doc))["layer_results"]
        is_painted = img.at(int(x), int(y))[3] > 0
        assert bool(answer) == is_painted, (name, x, y, answer)
        assert answer == [] or answer[0]["layer_id"] == "s_filled"
        painted += is_painted
        picked += 1
    assert 40 < painted < picked - 40, (name, painted, picked)


THIN_SHAPES = {
    "bow tie": THIN_BOW_TIE,
    # An area chart over its baseline; its sides are all that hold the baseline's corners.
    "area chart": [(0, 0)] + [(50 * i, (0.6 + 0.35 * math.sin(i / 3)) * 1e-9) for i in range(21)] + [(1000, 0)],
}


@pytest.mark.parametrize("layer_type", ["CurveLayer", "PolygonLayer"])
@pytest.mark.parametrize("name", THIN_SHAPES)
async def test_a_thin_shape_keeps_its_corners_and_fills_as_its_svg(k, name, layer_type):
    """A shape 1,000 wide and 1e-9 tall, framed by the model matrix to fill the canvas,
    paints what its SVG paints: its points merge at each axis's own scale."""
    shape = shape_of(layer_type, [THIN_SHAPES[name]])
    if layer_type == "CurveLayer":
        shape["subdivisions"] = 4  # few points keep the SVG's painting quick
    entry = (layer_type, dict(shape, **THIN_FRAME, filled=True, stroked=False, fill_color=rgb(255, 0, 0), fill_opacity=HALF))
    raster_bytes, svg = await raster_and_svg(k, entry, 100, 100, dict(aspect_ratio_mode="Ignore"))
    compared, bad, _ = compare(raster_bytes, 100, 100, svg)
    assert bad == [] and compared > 8000, (compared, bad)
    filled = sum(a == 128 for a in raster_bytes[3::4])
    assert filled > 3_000, filled


def open_curve(*lines):
    """The commands of open subpaths, one per list of points."""
    return [{"type": "line_to" if i else "move_to", "x": x, "y": y} for points in lines for i, (x, y) in enumerate(points)]


def outline(layer_type, *lines, width=12, **kw):
    """A stroked, unfilled layer at half opacity: a curve of open subpaths or polygon rings."""
    shape = dict(commands=open_curve(*lines)) if layer_type == "CurveLayer" else flat(*lines)
    params = dict(shape, filled=False, stroked=True, stroke_color=rgb(255, 0, 0), stroke_opacity=HALF,
                  stroke_width={"size_mode": "UniformSize", "size_params": width})
    return (layer_type, {**params, **kw})


Z_CURVE = [(0.2, 0.2), (0.8, 0.8), (0.8, 0.2), (0.2, 0.8)]
BOW_TIE = [(0.15, 0.15), (0.85, 0.85), (0.85, 0.15), (0.15, 0.85)]
SQUARE = [(0.3, 0.3), (0.7, 0.3), (0.7, 0.7), (0.3, 0.7)]
STROKE_OVERLAPS = {
    # One path each: a pixel is painted once however its pieces overlap.
    "curve crossing itself": [outline("CurveLayer", Z_CURVE)],
    "curve turning back on itself": [outline("CurveLayer", [(0.15, 0.5), (0.85, 0.5), (0.2, 0.58), (0.8, 0.35)], width=20)],
    "ring crossing itself": [outline("PolygonLayer", BOW_TIE)],
    # Paths apart paint their overlap twice.
    "two subpaths of one curve": [outline("CurveLayer", [(0.2, 0.2), (0.8, 0.8)], [(0.8, 0.2), (0.2, 0.8)])],
    "two rings of one layer": [outline("PolygonLayer", [(0.1, 0.1), (0.6, 0.1), (0.6, 0.6), (0.1, 0.6)],
                                       [(0.4, 0.4), (0.9, 0.4), (0.9, 0.9), (0.4, 0.9)])],
    # A shape's stencil marks are cleared before a later one takes its reference again.
    "256 subpaths, the first and last alike": [outline("CurveLayer", [(0.2, 0.5), (0.8, 0.5)],
                                                       *[[(0.05, 0.05), (0.08, 0.06)]] * 254, [(0.2, 0.5), (0.8, 0.5)])],
    "256 rings, the first and last alike": [outline("PolygonLayer", SQUARE, *[[(0.05, 0.05), (0.1, 0.05), (0.05, 0.1)]] * 254,
                                                    SQUARE)],
    "two curves in two layers": [outline("CurveLayer", Z_CURVE), outline("CurveLayer", [(0.1, 0.5), (0.9, 0.5)])],
    # A subpath of one point repeated is its round caps, a dot as wide as the stroke; a
    # point repeated within a subpath paints nothing of its own.
    "a subpath of no length beside a line": [outline("CurveLayer", [(0.3, 0.7), (0.3, 0.7)], [(0.2, 0.3), (0.8, 0.3)],
                                                     width=30)],
    "a point repeated within a subpath": [outline("CurveLayer", [(0.2, 0.6), (0.2, 0.6), (0.5, 0.6), (0.5, 0.6),
                                                                 (0.8, 0.3), (0.8, 0.3)], width=20)],
    # The fill's winding count and the stroke's marks share the stencil, one after the other.
    "tangled fill, its outline, then another tangled fill": [
        outline("CurveLayer", BOW_TIE + [BOW_TIE[0]], filled=True, fill_color=rgb(255, 0, 0), fill_opacity=HALF),
        ("PolygonLayer", dict(flat(PENTAGRAM), filled=True, stroked=False, fill_color=rgb(255, 0, 0), fill_opacity=HALF))],
}


@pytest.mark.parametrize("name", STROKE_OVERLAPS)
async def test_strokes_paint_as_their_svg_paths_do(k, name):
    """Half-opaque strokes of paths that cross or turn back on themselves: the raster's
    alpha matches resvg's painting of the SVG wherever the SVG is even (a pixel and its
    eight neighbours alike), so one path is painted once over, and paths apart twice."""
    entries = STROKE_OVERLAPS[name]
    frame = dict(width=100, height=100, aspect_ratio_mode="Ignore")
    raster_alpha = np.frombuffer(bytes((await k.render_py(**layers(*entries, **frame)))[:-1]), np.uint8)[3::4]
    svg = (await k.render_py(**layers(*entries, format="Vector", **frame)))[:-1].decode()
    svg_alpha = paint_svg(svg)[..., 3].astype(int)
    raster_alpha = raster_alpha.reshape(100, 100).astype(int)
    padded = np.pad(svg_alpha, 1, mode="edge")
    around = np.stack([padded[dy:dy + 100, dx:dx + 100] for dy in range(3) for dx in range(3)])
    even = (around.max(0) - around.min(0)) <= 1
    bad = np.argwhere(even & (np.abs(raster_alpha - svg_alpha) > 2))
    assert bad.size == 0, (name, [(int(x), int(y), int(raster_alpha[y, x]), int(svg_alpha[y, x])) for y, x in bad[:10]])
    # The even pixels include painted ones, and those where paths overlap.
    levels = set(svg_alpha[even].tolist())
    assert (svg_alpha[even] >= 127).sum() > 300 and len(levels) >= 2, (name, levels)


def star(points, outer, inner, centre=(0.5, 0.5)):
    t = np.pi * np.arange(2 * points) / points
    r = np.where(np.arange(2 * points) % 2, inner, outer)
    return list(zip((centre[0] + r * np.cos(t)).tolist(), (centre[1] + r * np.sin(t)).tolist()))


def dart(left_tip, right_tip, x0=0.25, x1=0.75):
    """A four-cornered ring along y = 0.5 whose left and right tips have the given angles
    (degrees)."""
    a, b = math.tan(math.radians(left_tip / 2)), math.tan(math.radians(right_tip / 2))
    x = (x1 * b + x0 * a) / (a + b)
    dy = (x - x0) * a
    return [(x0, 0.5), (x, 0.5 + dy), (x1, 0.5), (x, 0.5 - dy)]


SQUARE_CORNERS = [(0.25, 0.25), (0.75, 0.25), (0.75, 0.75), (0.25, 0.75)]
OUTLINE_JOINS = {
    # Its tip is far sharper than the miter limit: bevelled.
    "10-degree hairpin": [(0.1, 0.5 - 0.75 * math.tan(math.radians(5))), (0.85, 0.5), (0.1, 0.5 + 0.75 * math.tan(math.radians(5)))],
    # Bevelled tips, mitred valleys.
    "12-pointed star": star(12, 0.36, 0.18),
    # Four near reversals along one line, its edges crossing one another.
    "back-and-forth ring": [(0.2, 0.5), (0.8, 0.5), (0.225, 0.54), (0.825, 0.46)],
    # A corner given twice, and the first vertex given again as the last: the join is
    # between the edges around them.
    "repeated corner": [SQUARE_CORNERS[0], SQUARE_CORNERS[1], SQUARE_CORNERS[2], SQUARE_CORNERS[2], SQUARE_CORNERS[2],
                        SQUARE_CORNERS[3], SQUARE_CORNERS[0]],
    # Tips of 31° (a miter 3.7 half widths long) and 27° (4.3, past the limit of 4).
    "tips either side of the miter limit": dart(31, 27),
    # Turns of 5.6°, where a miter barely passes the edges.
    "64-gon": star(32, 0.35, 0.35),
    # There and back: both reversals cut flat.
    "ring of two vertices": [(0.2, 0.45), (0.8, 0.6)],
}


@pytest.mark.parametrize("opacity", [1.0, 0.5])
@pytest.mark.parametrize("width", [3, 12, 40])
@pytest.mark.parametrize("shape", OUTLINE_JOINS)
async def test_outline_joins_paint_what_the_svg_paints(k, shape, width, opacity):
    """A polygon's outline in the raster against resvg's painting of its SVG path, whose
    joins are SVG's default: mitres up to 4 half widths, bevels past that. Where resvg
    covers a pixel wholly, the raster paints it; where resvg leaves it empty, so does the
    raster; and every pixel is painted once."""
    size = 200
    entry = ("PolygonLayer", dict(flat(OUTLINE_JOINS[shape]), stroke_color=rgb(255, 0, 0),
                                  stroke_width={"size_mode": "UniformSize", "size_params": width},
                                  stroke_opacity={"opacity_mode": "UniformOpacity", "opacity_params": opacity}))
    raster_bytes, svg = await raster_and_svg(k, entry, size, size, dict(aspect_ratio_mode="Ignore"))
    ours = np.frombuffer(bytes(raster_bytes), np.uint8)[3::4].reshape(size, size).astype(int)
    theirs = paint_svg(svg)[..., 3].astype(int)
    painted = round(255 * opacity)
    # resvg samples a pixel on four rows: a gap or a sliver of a band thinner than a
    # quarter pixel may slip between them. Pixel centres that near the side of an edge's
    # band are left out.
    rows, cols = np.divmod(np.arange(size * size), size)
    _, distance = nonzero_and_distance([(x * size, (1 - y) * size) for x, y in OUTLINE_JOINS[shape]], cols + 0.5, rows + 0.5)
    clear = np.abs(distance.reshape(size, size) - width / 2) > 0.3
    whole, empty = clear & (theirs >= painted - 1), clear & (theirs == 0)
    gaps = np.argwhere(whole & (ours != painted))
    spills = np.argwhere(empty & (ours != 0))
    assert len(gaps) == 0 and len(spills) == 0, (
        f"{len(gaps)} pixels resvg covers are not painted once, {len(spills)} it leaves empty are painted",
        [(int(x), int(y), int(ours[y, x]), int(theirs[y, x])) for y, x in [*gaps[:5], *spills[:5]]])
    assert set(np.unique(ours).tolist()) <= {0, painted}
    assert whole.sum() > 100 and empty.sum() > 1000


def steep_segment(direction, step):
    """A stroke 100 pixels tall, from `width` / 2 pixels left of x to as far right of it,
    going down (or up), in pixels of a plot `plot` pixels wide and 120 tall."""
    width, x, plot = step
    ys = (110, 10) if direction == "down" else (10, 110)
    return [(x - width / 2, ys[0]), (x + width / 2, ys[1])], (plot, 120), {}, "Pixels"


def level_segment(direction, step):
    """A horizontal stroke 100 pixels long at y, going right (or left), in pixels of a plot
    120 wide and `plot` pixels tall."""
    y, plot = step
    xs = (10, 110) if direction == "right" else (110, 10)
    return [(xs[0], y), (xs[1], y)], (120, plot), {}, "Pixels"


def square_wave_step(direction, i):
    """The step from sample i to i + 1 of a square wave of 40,000 samples across a 400 x 100
    plot, between 0.05 and 0.95, drawn alone with a sample on either side: the step is
    0.01 pixel wide and crosses the column boundary between its samples."""
    x = np.linspace(0.0, 1.0, 40_000)[i - 1:i + 3].tolist()
    y = [0.95, 0.95, 0.05, 0.05] if direction == "down" else [0.05, 0.05, 0.95, 0.95]
    return list(zip(x, y)), (400, 100), dict(aspect_ratio_mode="Ignore"), "Data"


ALL_STROKES = ("CurveLayer", "LineLayer", "PolygonLayer")
CURVE_AND_LINE = ("CurveLayer", "LineLayer")
FLAT_STROKES = ("LineLayer", "PolygonLayer")
# Samples 7999 and 8000 lie either side of x = 80 px, 19999 and 20000 of x = 200 px. A
# vertical stroke a few thousandths of a pixel right of a column boundary has a centre
# either side about half a width from it, where rounding at coordinates in the thousands
# decides. A stroke whose sides lie 1/512 pixel past two pixel centres (x = k + 1/512 for
# an odd width, k + 1/2 + 1/512 for an even one; 3999.002 is within 1/20,000 pixel of
# 3999 + 1/512) has both sides half way between two steps of the rasteriser's grid of
# 1/256 pixel, where rounding chooses whether each centre is kept. Rows: (make,
# direction, where, stroke width, the layer types drawn).
STEEP_STEPS = {
    **{f"{w} px wide across x = 80, {d}": (steep_segment, d, (w, 80, 160), 1, CURVE_AND_LINE)
       for w in (0.003, 0.01, 0.03) for d in ("down", "up")},
    **{f"vertical at x = {name}, {d}": (steep_segment, d, (0, x, plot), 1, ALL_STROKES)
       for name, x, plot in (("1000.002 of 2000", 1000.002, 2000), ("3000.002 of 4000", 3000.002, 4000))
       for d in ("down", "up")},
    **{f"square wave, sample {i}, {d}": (square_wave_step, d, i, 1, CURVE_AND_LINE) for i in (7999, 19999)
       for d in ("down", "up")},
    **{f"{width} px, vertical at x = {name}, {d}": (steep_segment, d, (0, x, plot), width, drawn)
       for width, name, x, plot, d, drawn in (
           (1, "3999.002 of 4000", 3999.002, 4000, "down", FLAT_STROKES),
           (1, "3998.002 of 4000", 3998.002, 4000, "up", FLAT_STROKES),
           (1, "999 + 1/512 of 1000", 999 + 1 / 512, 1000, "down", FLAT_STROKES),
           (1, "500 + 1/512 of 1000", 500 + 1 / 512, 1000, "up", FLAT_STROKES),
           (1, "8191.002 of 8192", 8191.002, 8192, "down", FLAT_STROKES),
           (2, "500.5 + 1/512 of 1000", 500.5 + 1 / 512, 1000, "up", FLAT_STROKES),
           (3, "8191.002 of 8192", 8191.002, 8192, "up", FLAT_STROKES),
           (0.5, "500.25 + 1/512 of 1000", 500.25 + 1 / 512, 1000, "down", ("LineLayer",)))},
    **{f"{width} px, horizontal at y = {name}, {d}": (level_segment, d, (y, plot), width, FLAT_STROKES)
       for width, name, y, plot, d in (
           (1, "8191 - 1/512 of 8192", 8191 - 1 / 512, 8192, "right"), (1, "999 - 1/512 of 1000", 999 - 1 / 512, 1000, "left"),
           (3, "3999 - 1/512 of 4000", 3999 - 1 / 512, 4000, "left"))},
}


def stroke_of(layer_type, points, units, width, reach):
    """A layer of the stroke through the points. A polygon's ring runs on along its first
    and last segments to `reach` beyond their ends, out of the plot, and closes out there:
    within the plot only its outline through the points shows."""
    params = dict(data_unit_mode_x=units, data_unit_mode_y=units, stroke_color=rgb(0, 0, 0),
                  stroke_width={"size_mode": "UniformSize", "size_params": width})
    if layer_type == "CurveLayer":
        return (layer_type, dict(params, commands=open_curve(points), subdivisions=1))
    if layer_type == "PolygonLayer":
        def beyond(a, b):
            return (b[0] + reach * (b[0] - a[0]) / math.dist(a, b), b[1] + reach * (b[1] - a[1]) / math.dist(a, b))
        ring = [beyond(points[1], points[0]), *points, beyond(points[-2], points[-1])]
        dx, dy = np.subtract(ring[-1], ring[0]) / math.dist(ring[0], ring[-1])
        ring += [(x + reach * dy, y - reach * dx) for x, y in (ring[-1], ring[0])]
        polygon = flat(ring)
        polygon["polygons"]["dtype"] = "Float64"
        return (layer_type, dict(params, **polygon, filled=False, stroked=True))
    (x0, y0), (x1, y1) = zip(*points[:-1]), zip(*points[1:])
    return (layer_type, dict(params, source_position_x=col(x0, "Float64"), source_position_y=col(y0, "Float64"),
                             target_position_x=col(x1, "Float64"), target_position_y=col(y1, "Float64")))


def band_depth(svg, w, h):
    """How far each pixel centre lies inside the union of the SVG's line elements (flat
    bands), in pixels, computed in double; negative outside."""
    x, y = np.meshgrid(np.arange(w) + 0.5, np.arange(h) + 0.5)
    depth = np.full((h, w), -np.inf)
    for region, *_ in paint_ops(svg):
        quad = region.points
        turn = np.sign(sum(ax * by - bx * ay for (ax, ay), (bx, by) in zip(quad, quad[1:] + quad[:1])))
        inside = np.full((h, w), np.inf)
        for (ax, ay), (bx, by) in zip(quad, quad[1:] + quad[:1]):
            inside = np.minimum(inside, turn * ((bx - ax) * (y - ay) - (by - ay) * (x - ax)) / math.hypot(bx - ax, by - ay))
        depth = np.maximum(depth, inside)
    return depth


def outline_depth(points, width, w, h):
    """The same for the outline of a ring through the two points (in pixels of the plot, y
    up) that runs on beyond both (stroke_of): the whole band along their line."""
    (x0, y0), (x1, y1) = [(x, h - y) for x, y in points]
    x, y = np.meshgrid(np.arange(w) + 0.5, np.arange(h) + 0.5)
    return width / 2 - np.abs((x1 - x0) * (y - y0) - (y1 - y0) * (x - x0)) / math.dist((x0, y0), (x1, y1))


@pytest.mark.parametrize("name, layer_type", [(name, layer_type) for name, row in STEEP_STEPS.items()
                                              for layer_type in row[4]], ids=lambda v: v)
async def test_a_steep_step_across_a_column_boundary_paints_every_row(k, name, layer_type):
    """A stroke of a steep step across or beside a column boundary, going down or up, or
    of a level one beside a row boundary (its columns are then taken for rows): every row
    resvg covers with at least three quarters of a pixel of the SVG's stroke is painted in
    the raster, and the raster paints nothing more than a pixel from what resvg paints.
    A line's flat band paints the pixels whose centre it holds: those farther inside than
    1/1024 pixel (within that a centre on the rim counts as the rasteriser counts one on an
    edge), and none farther outside."""
    make, direction, at, width, _ = STEEP_STEPS[name]
    points, (w, h), request, units = make(direction, at)
    level = abs(points[-1][1] - points[0][1]) < abs(points[-1][0] - points[0][0])
    entry = stroke_of(layer_type, points, units, width, 3.0 if units == "Data" else 3.0 * max(w, h))
    raster_bytes, svg = await raster_and_svg(k, entry, w, h, request)
    ours = np.frombuffer(bytes(raster_bytes), np.uint8)[3::4].reshape(h, w) > 0
    theirs = paint_svg(svg)[..., 3].astype(int)
    flat_band = layer_type == "LineLayer" or (layer_type == "PolygonLayer" and len(points) == 2)
    if flat_band:
        depth = band_depth(svg, w, h) if layer_type == "LineLayer" else outline_depth(points, width, w, h)
        missing, extra = np.argwhere((depth > 1 / 1024) & ~ours), np.argwhere((depth < -1 / 1024) & ours)
        assert missing.size == 0 and extra.size == 0, (
            f"{len(missing)} centres inside not painted, {len(extra)} outside painted", missing[:3].tolist(),
            extra[:3].tolist())
    if level:
        ours, theirs = ours.T, theirs.T
    covered = theirs.sum(axis=1) >= 192
    lost = np.flatnonzero(covered & ~ours.any(axis=1))
    # resvg covers no pixel of a stroke half a pixel wide by three quarters.
    assert (covered.sum() >= 89 or width < 1) and lost.size == 0, (f"{lost.size} of {covered.sum()} rows lost",
                                                                  lost[:10].tolist())
    near = np.pad(theirs > 0, 1)
    beside = np.zeros_like(ours)
    for dy in range(3):
        for dx in range(3):
            beside |= near[dy:dy + ours.shape[0], dx:dx + ours.shape[1]]
    assert not (ours & ~beside).any(), np.argwhere(ours & ~beside)[:5].tolist()
