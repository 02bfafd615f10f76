"""Data at any finite magnitude, framed at any zoom that double precision can express, is
drawn where a double-precision reference puts it: Unix seconds, nanosecond timestamps and
SI magnitudes from 1e-30 to 1e38, in the raster, the SVG and picks alike.

The reference is exact: the camera as the document gives it and the data as their columns
hold them, placed in rational arithmetic. Every case frames the view [x0, x0 + w] on both
axes and puts its marks at the same fractions of it, so every case draws the same picture;
32-bit placement would move marks by whole pixels, or off the plot, in most of them."""
import math
import re
import xml.etree.ElementTree as ET
from fractions import Fraction

import numpy as np
import pytest

from conftest import col, layers, rgb, uniform_size
from svg_raster import compare, ink_box, paint_svg

N = 64  # the plot is N x N pixels, no margins, aspect ratio ignored
SVG = "{http://www.w3.org/2000/svg}"

# Offsets and view widths: from 1e-12 of the offset (1e-30 and a view 1e38 wide near 0,
# whose zoom is below the smallest normal 32-bit float) up to 1e30.
WIDTHS = {
    0: [1e-30, 1e-8, 1, 1e30, 1e38],
    1: [1e-12, 1e-6, 1, 1e30],
    1.7e9: [1.7e-3, 600, 3600, 1.7e9, 1e30],  # seconds since 1970: ten minutes, an hour
    1.7e18: [1.7e6, 6e11, 8.64e13, 1.7e18, 1e30],  # nanoseconds: ten minutes, a day
    1e30: [1e18, 1e24, 1e30],
}
CASES = [(offset, width) for offset, widths in WIDTHS.items() for width in widths]
CASE_IDS = [f"{offset:g}+{width:g}" for offset, width in CASES]


def camera_view(x0, y0, x1, y1):
    """The framing of [x0, x1] x [y0, y1] that docs/documents.md gives."""
    sx, sy = 1 / (x1 - x0), 1 / (y1 - y0)
    return [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, sx * (1 - x0 - x1), sy * (1 - y0 - y1), 0, 1]


F32_MAX = float(np.finfo(np.float32).max)


def f32(v):
    return float(np.float32(v))


class View:
    """[x0, x0 + w] on both axes. x0 is a number 32 bits hold where one lies near, so that
    an image's 32-bit model matrix can stand there too. Near 0 the view is centred on 0: a
    camera framing [0, 1e-30] has a translation of 1e30 - 1, which double rounds to 1e30
    (the view it then frames, as exactly, is [-5e-31, 5e-31])."""

    def __init__(self, offset, width, counts=None):
        x0 = offset if offset else -width / 2
        self.x0 = x0 if abs(x0) > F32_MAX else f32(x0)
        self.w = width
        # Counts up from 0 to `counts` on the y axis, or the same view as along x.
        y0, y1 = (0, counts) if counts else (self.x0, self.x0 + width)
        self.camera = camera_view(self.x0, y0, self.x0 + width, y1)

    def at(self, f):
        """The data coordinate at fraction f of the view, in double."""
        return self.x0 + f * self.w

    def px(self, x, y):
        """Where the data point (x, y) lands, exactly, in SVG pixels (y down)."""
        c = [Fraction(v) for v in self.camera]
        cx = c[0] * (2 * Fraction(x) - 1) + c[12]
        cy = c[5] * (2 * Fraction(y) - 1) + c[13]
        return float((cx + 1) / 2 * N), float(N - (cy + 1) / 2 * N)

    def doc(self, entry, **kw):
        return layers(entry, width=N, height=N, aspect_ratio_mode="Ignore", camera_view=self.camera, **kw)


def box(a, b, pad=0.0):
    """The box (left, top, right, bottom) of two SVG points, grown by pad pixels."""
    return (min(a[0], b[0]) - pad, min(a[1], b[1]) - pad, max(a[0], b[0]) + pad, max(a[1], b[1]) + pad)


# ---- The layer types that place data ---------------------------------------------------
# Each gives its layer entry, the boxes its marks cover (SVG pixels, exact), what its SVG
# elements should hold, and picks (screen x, y up from the bottom, and what answers).

def points(v, dtype="Float64"):
    fractions = [(0.2, 0.3), (0.5, 0.5), (0.8, 0.7)]
    xs, ys = [v.at(fx) for fx, _ in fractions], [v.at(fy) for _, fy in fractions]
    held = column_values(xs, dtype), column_values(ys, dtype)
    entry = ("PointLayer", dict(position_x=col(held[0], dtype), position_y=col(held[1], dtype), layer_id="p",
                                point_shape_mode="Square", point_radius={"size_mode": "UniformSize", "size_params": 3},
                                fill_color=rgb(255, 0, 0)))
    centres = [v.px(x, y) for x, y in zip(*held)]
    boxes = [(cx - 3, cy - 3, cx + 3, cy + 3) for cx, cy in centres]
    picks = [((cx, N - cy), {"index": str(i)}) for i, (cx, cy) in enumerate(centres)]
    return entry, boxes, boxes, picks


def rectangles(v, dtype="Float64"):
    corners = [((0.2, 0.3), (0.45, 0.6)), ((0.85, 0.75), (0.6, 0.25))]  # the second given right to left
    held = [column_values([v.at(c[k][a]) for c in corners], dtype) for k in (0, 1) for a in (0, 1)]
    entry = ("RectLayer", dict(position_x0=col(held[0], dtype), position_y0=col(held[1], dtype),
                               position_x1=col(held[2], dtype), position_y1=col(held[3], dtype), layer_id="r",
                               fill_color=rgb(0, 128, 255)))
    boxes = [box(v.px(x0, y0), v.px(x1, y1)) for x0, y0, x1, y1 in zip(*held)]
    picks = [(((b[0] + b[2]) / 2, N - (b[1] + b[3]) / 2), {"index": str(i)}) for i, b in enumerate(boxes)]
    return entry, boxes, boxes, picks


def lines(v, dtype="Float64"):
    """A level segment and an upright one, 4 pixels wide: flat ends, so each paints a box."""
    ends = [((0.2, 0.3), (0.8, 0.3)), ((0.7, 0.5), (0.7, 0.9))]
    held = [column_values([v.at(e[k][a]) for e in ends], dtype) for k in (0, 1) for a in (0, 1)]
    entry = ("LineLayer", dict(source_position_x=col(held[0], dtype), source_position_y=col(held[1], dtype),
                               target_position_x=col(held[2], dtype), target_position_y=col(held[3], dtype),
                               layer_id="l", stroke_width={"size_mode": "UniformSize", "size_params": 4}, stroke_color=rgb(0, 160, 0)))
    segments = [(v.px(x0, y0), v.px(x1, y1)) for x0, y0, x1, y1 in zip(*held)]
    written = [box(a, b) for a, b in segments]
    painted = [(w[0], w[1] - 2, w[2], w[3] + 2) if w[1] == w[3] else (w[0] - 2, w[1], w[2] + 2, w[3])
               for w in written]
    picks = [(((a[0] + b[0]) / 2, N - (a[1] + b[1]) / 2), {"index": str(i)}) for i, (a, b) in enumerate(segments)]
    return entry, painted, written, picks


def text(v, dtype="Float64"):
    x, y = column_values([v.at(0.5), v.at(0.5)], dtype)
    entry = ("TextLayer", dict(text_vec=["H"], position_x=col([x], dtype), position_y=col([y], dtype), layer_id="t",
                               text_size=16, text_align_mode="Middle", text_baseline_mode="Middle"))
    anchor = v.px(x, y)
    return entry, None, [anchor + anchor], [((anchor[0], N - anchor[1]), {"index": "0"})]


def image_matrix(v):
    """A 32-bit model matrix putting image pixel (i, j) at (x0 + s i, x0 + s j), s = w / 8
    as 32 bits hold it; the image's pixel offset (2, 3) starts it at a quarter across."""
    s = f32(v.w / 8)
    return s, [s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, v.x0, v.x0, 0, 1]


def image_box(v):
    s, _ = image_matrix(v)
    x = [Fraction(v.x0) + Fraction(s) * k for k in (2, 6)]  # 4 pixels across from x = 2
    y = [Fraction(v.x0) + Fraction(s) * k for k in (3, 5)]  # 2 rows up from y = 3
    return box(v.px(x[0], y[0]), v.px(x[1], y[1]))


def bitmap(v, dtype=None):
    _, matrix = image_matrix(v)
    entry = ("BitmapLayer", dict(dimension_order="CYX", shape=[1, 2, 4], data=col(range(1, 9), "Uint8"), layer_id="b",
                                 channel_settings=[{"window": [0, 8], "color": [1, 1, 1]}], model_matrix=matrix,
                                 pixel_offset=[2, 3]))
    b = image_box(v)
    # Pixel (1, 0) of the top row, counted from the top-left corner.
    pick = (b[0] + (b[2] - b[0]) * 3 / 8, N - (b[1] + (b[3] - b[1]) / 4))
    return entry, [b], [b], [(pick, {"x": "1", "y": "0"})]


def bitmask(v, dtype=None):
    _, matrix = image_matrix(v)
    entry = ("BitmaskLayer", dict(shape=[1, 2, 4], data=col([1] * 8, "Int32"), layer_id="m", model_matrix=matrix,
                                  pixel_offset=[2, 3], channel_settings=[{"fill_color": rgb(255, 0, 255)}]))
    b = image_box(v)
    pick = (b[0] + (b[2] - b[0]) * 7 / 8, N - (b[1] + (b[3] - b[1]) * 3 / 4))
    return entry, [b], [b], [(pick, {"x": "3", "y": "1", "channel_0": "1"})]


# A quadrilateral a quarter of the view in from its left and bottom, as a ring of data
# points: axis-aligned, so that what it paints is a box, or four for its outline.
RING = [(0.25, 0.25), (0.75, 0.25), (0.75, 0.625), (0.25, 0.625)]
STROKE = 4  # pixels


def ring_at(v, dtype="Float64"):
    return [(x, y) for x, y in zip(column_values([v.at(fx) for fx, _ in RING], dtype),
                                    column_values([v.at(fy) for _, fy in RING], dtype))]


def outline_boxes(corners, half):
    """The boxes a square-cornered outline of the box `corners` half wide paints."""
    left, top, right, bottom = corners
    return [(left - half, top - half, right + half, top + half), (left - half, bottom - half, right + half, bottom + half),
            (left - half, top - half, left + half, bottom + half), (right - half, top - half, right + half, bottom + half)]


def polygon(v, dtype, filled):
    ring = ring_at(v, dtype)
    entry = ("PolygonLayer", dict(polygons=col([c for xy in ring for c in xy], dtype),
                                  polygon_offsets=col([0, len(ring)], "Uint32"), layer_id="pg", filled=filled,
                                  stroked=not filled, fill_color=rgb(255, 0, 0), stroke_color=rgb(0, 0, 255),
                                  stroke_width={"size_mode": "UniformSize", "size_params": STROKE}))
    corners = box(v.px(*ring[0]), v.px(*ring[2]))
    # Inside the ring, or on its lower edge a pixel in.
    pick = ((corners[0] + corners[2]) / 2, N - (corners[1] + corners[3]) / 2) if filled else \
        ((corners[0] + corners[2]) / 2, N - corners[3])
    painted = [corners] if filled else outline_boxes(corners, STROKE / 2)
    return entry, painted, [corners], [(pick, {"index": "0"})]


def curve(v, filled):
    """A closed square subpath filled, or an open one stroked with round joins and caps
    (whose paint no box describes)."""
    ring = ring_at(v)
    points = ring + [ring[0]] if filled else ring[:3]
    commands = [{"type": "move_to", "x": points[0][0], "y": points[0][1]}]
    commands += [{"type": "line_to", "x": x, "y": y} for x, y in points[1:]]
    commands += [{"type": "close"}] if filled else []
    entry = ("CurveLayer", dict(commands=commands, layer_id="cv", filled=filled, stroked=not filled, subdivisions=1,
                                fill_color=rgb(255, 0, 0), stroke_color=rgb(0, 0, 255),
                                stroke_width={"size_mode": "UniformSize", "size_params": STROKE}))
    corners = box(v.px(*ring[0]), v.px(*ring[2]))
    if filled:
        pick = ((corners[0] + corners[2]) / 2, N - (corners[1] + corners[3]) / 2)
        return entry, [corners], [corners], [(pick, {"subpath_index": "0"})]
    # On the second segment, the right edge going up.
    pick = (corners[2], N - (corners[1] + corners[3]) / 2)
    return entry, None, [corners], [(pick, {"subpath_index": "0", "segment_index": "1"})]


def histogram(v, dtype=None):
    """Two bins over the middle half of the view, counted 1 and 3 up a view of 4 counts;
    its axes lie outside the plot."""
    edges = [v.at(0.25), v.at(0.5), v.at(0.75)]
    entry = ("PrecomputedHistogramLayer", dict(layer_id="h", bin_min=edges[0], bin_max=edges[2], num_bins=2,
                                               quantity_min=0, quantity_max=3, quantity=[1, 3], bar_margin=0))
    # The middle edge as the layer makes it, from the two ends in double.
    middle = edges[0] + (edges[2] - edges[0]) * 0.5
    bars = [box(v.px(edges[0], 0), v.px(middle, 1)), box(v.px(middle, 0), v.px(edges[2], 3))]
    return entry, bars, bars, []


def bar_plot(v, dtype=None):
    """Two bars a plot's half wide each, in pixels across, from 0 up to 0.3 and 0.6 of the
    view (as numbers of the document: doubles): far below it, 0 is cut to the view."""
    tops = [v.at(0.3), v.at(0.6)]
    entry = ("BarPlotLayer", dict(layer_id="bp", data_unit_mode_for_identifier_dim="Pixels",
                                  data_unit_mode_for_quantity_dim="Data", orientation="Vertical", identifier=["a", "b"],
                                  quantity=tops, fill_color=rgb(255, 0, 0)))
    half = N / 2
    bars = [box((i * half + 2, v.px(0, 0)[1]), (i * half + half - 2, v.px(0, top)[1])) for i, top in enumerate(tops)]
    picks = [((i * half + half / 2, N - v.px(0, top)[1] + 1), {"index": str(i)}) for i, top in enumerate(tops)]
    return entry, bars, bars, picks


LAYERS = {"points": points, "rectangles": rectangles, "lines": lines, "text": text, "bitmaps": bitmap,
          "bitmasks": bitmask,
          "filled polygons": lambda v, dtype="Float64": polygon(v, dtype, True),
          "stroked polygons": lambda v, dtype="Float64": polygon(v, dtype, False),
          "filled curves": lambda v, dtype=None: curve(v, True),
          "stroked curves": lambda v, dtype=None: curve(v, False),
          "histograms": histogram, "bar plots": bar_plot}
# Layers with axes of their own, whose marks are their rectangles, and the counts the view
# shows up the plot when they count.
COMPOSITES = {"histograms": 4, "bar plots": None}
# Kinds whose raster is compared with the SVG shape by shape; the others by their ink.
SHAPES = ("points", "rectangles", "lines", "filled polygons", "filled curves")


def column_values(values, dtype):
    """The values as a column of `dtype` holds them: 32-bit floats rounded, 64-bit integers
    whole."""
    if dtype == "Float32":
        return [f32(x) for x in values]
    if dtype in ("Int64", "Uint64"):
        return [int(x) for x in values]
    return list(values)


# ---- Reading the output ----------------------------------------------------------------

def alpha(raster):
    return np.frombuffer(bytes(raster[:N * N * 4]), np.uint8).reshape(N, N, 4)[:, :, 3]


def coloured(rgba):
    """The alpha of the pixels that are not black: a composite's marks without its axes."""
    return np.where(rgba[:, :, :3].any(axis=2), rgba[:, :, 3], 0)


def expected_ink(boxes, near=1e-3):
    """Which pixel centres the boxes cover, and which lie within `near` of an edge (either
    answer is right there)."""
    c = np.arange(N) + 0.5
    x, y = np.meshgrid(c, c)
    inside, edge = np.zeros((N, N), bool), np.zeros((N, N), bool)
    for left, top, right, bottom in boxes:
        inside |= (left < x) & (x < right) & (top < y) & (y < bottom)
        edge |= ((np.abs(x - left) < near) | (np.abs(x - right) < near)) & (top - near < y) & (y < bottom + near)
        edge |= ((np.abs(y - top) < near) | (np.abs(y - bottom) < near)) & (left - near < x) & (x < right + near)
    return inside, edge


def svg_boxes(svg, only=None):
    """The box of every mark the layer's group holds, in its own pixels: rectangles,
    lines (their two ends), paths (their points), text (its anchor) and images (placed by
    their group)."""
    out, placed = [], set()
    for el in ET.fromstring(svg).iter(only):
        a = {k: float(val) for k, val in el.attrib.items() if k in ("x", "y", "width", "height", "x1", "y1", "x2", "y2")}
        if el.tag == SVG + "circle":
            cx, cy, r = (float(el.get(key)) for key in ("cx", "cy", "r"))
            out.append((cx - r, cy - r, cx + r, cy + r))
        elif el.tag == SVG + "rect" and "fill" in el.attrib:
            out.append((a["x"], a["y"], a["x"] + a["width"], a["y"] + a["height"]))
        elif el.tag == SVG + "line":
            out.append(box((a["x1"], a["y1"]), (a["x2"], a["y2"])))
        elif el.tag == SVG + "path":
            xy = [float(t) for t in el.get("d").split() if t not in ("M", "L", "Z")]
            out.append((min(xy[0::2]), min(xy[1::2]), max(xy[0::2]), max(xy[1::2])))
        elif el.tag == SVG + "text":
            out.append((a["x"], a["y"], a["x"], a["y"]))
        elif el.tag == SVG + "g" and re.match(r"translate\([^)]*\) scale", el.get("transform", "")):
            tx, ty, sx, sy = map(float, re.findall(r"[-+]?[0-9][0-9.]*(?:e[-+]?[0-9]+)?", el.get("transform")))
            image = el.find(SVG + "image")
            placed.add(id(image))
            w, h = float(image.get("width")), float(image.get("height"))
            out.append((tx, ty, tx + sx * w, ty + sy * h))
        elif el.tag == SVG + "image" and id(el) not in placed:
            out.append((a["x"], a["y"], a["x"] + a["width"], a["y"] + a["height"]))
    return out


def assert_finite_numbers(svg):
    """The SVG grammar has no infinity and no NaN."""
    assert not re.search(r'"[^"]*\b(inf|nan)\b', svg, re.IGNORECASE), re.search(r'"[^"]*\b(inf|nan)\b[^"]*"', svg, re.I)


async def render_both(k, doc):
    raster = (await k.render_py(**doc))[:-1]
    svg = (await k.render_py(**doc, format="Vector"))[:-1].decode()
    return raster, svg


async def check_case(k, kind, v, dtype="Float64", make=None):
    """The marks `make` (LAYERS[kind] by default) gives, drawn and picked in view v."""
    entry, painted, written, picks = (make or LAYERS[kind])(v, dtype)
    doc = v.doc(entry)
    raster, svg = await render_both(k, doc)
    assert_finite_numbers(svg)
    # The SVG: every mark where the reference puts it, to a hundredth of a pixel (32-bit
    # placement is off by whole pixels at most of these zooms), as far as the plot shows.
    got = svg_boxes(svg, SVG + "rect" if kind in COMPOSITES else None)
    assert len(got) == len(written), got
    for g, w in zip(got, written):
        assert np.allclose(np.clip(g, -1, N + 1), np.clip(w, -1, N + 1), atol=1e-2, rtol=0), (g, w)
    # The raster: each pixel centre painted exactly where the reference's marks cover it.
    ink = coloured if kind in COMPOSITES else (lambda rgba: rgba[:, :, 3])
    rgba = np.frombuffer(bytes(raster[:N * N * 4]), np.uint8).reshape(N, N, 4)
    a = ink(rgba)
    if painted is not None:
        inside, edge = expected_ink(painted)
        # A composite's axis lines along the plot's edges lie over its marks there.
        edge |= (rgba[:, :, 3] > 0) & (a == 0)
        wrong = ((a > 0) != inside) & ~edge
        assert not wrong.any(), (np.argwhere(wrong)[:5].tolist(), ink_box(a, 1), painted)
    # The raster and the SVG against each other: as an SVG renderer paints it.
    if kind in SHAPES:
        compared, bad, _ = compare(raster, N, N, svg)
        assert compared > 0 and not bad, bad
    else:
        drawn, svg_ink = ink_box(a, 128), ink_box(ink(paint_svg(svg)), 128)
        assert drawn is not None and np.allclose(drawn, svg_ink, atol=1), (drawn, svg_ink)
    # Picks name the mark under the cursor.
    for (sx, sy), want in picks:
        result = await k.pick_py(sx, sy, **doc)
        answers = [r["info"] for r in result["layer_results"]]
        assert len(answers) == 1 and want.items() <= answers[0].items(), ((sx, sy), answers, want)
    return a


@pytest.mark.parametrize("kind", list(LAYERS))
@pytest.mark.parametrize("offset, width", CASES, ids=CASE_IDS)
async def test_64_bit_data_lands_where_double_precision_puts_it(k, kind, offset, width):
    await check_case(k, kind, View(offset, width, COMPOSITES.get(kind)))


# Marks whose own coordinates lie past the 32-bit range, framed by a view around them:
# placed relative to the view in double, and picked by lengths scaled to it (their squares
# across a view 1e300 wide overflow).
@pytest.mark.parametrize("kind", ["points", "text", "rectangles", "lines", "histograms", "bar plots",
                                  "stroked polygons", "stroked curves"])
@pytest.mark.parametrize("offset, width", [(0, 1e300), (1e300, 1e300), (-1e300, 1e288), (1e300, 1e290)],
                         ids=["0+1e300", "1e300+1e300", "-1e300+1e288", "1e300+1e290"])
async def test_marks_past_the_32_bit_range_land_where_double_precision_puts_them(k, kind, offset, width):
    await check_case(k, kind, View(offset, width, COMPOSITES.get(kind)))


# Views a few dozen steps of the doubles wide, about seconds since 1970, a date before it
# and a mole: the placement's terms, near 1e14 or past, cancel to about 1, where a plain
# double evaluation rounds each product by more than the view is wide and puts marks
# pixels off. Raster, SVG and picks place them as the camera's own numbers do.
@pytest.mark.parametrize("kind", ["points", "rectangles", "lines", "text", "bitmaps", "filled polygons",
                                  "stroked curves"])
@pytest.mark.parametrize("offset, step", [(1.7e9, 2.0**-22), (-2.5e9, 2.0**-21), (6.02e23, 2.0**26)],
                         ids=["1.7e9", "-2.5e9", "6.02e23"])
@pytest.mark.parametrize("steps", [10, 30, 100])
async def test_views_a_few_dozen_steps_of_the_doubles_wide_place_marks_exactly(k, kind, offset, step, steps):
    await check_case(k, kind, View(offset, steps * step))


def bordered_rectangles(v, dtype="Float64"):
    """The rectangles with a border STROKE pixels wide, half of it outside."""
    entry, boxes, written, picks = rectangles(v, dtype)
    params = dict(entry[1], stroke_width={"size_mode": "UniformSize", "size_params": STROKE}, stroke_color=rgb(0, 0, 0))
    half = STROKE / 2
    return (entry[0], params), [(b[0] - half, b[1] - half, b[2] + half, b[3] + half) for b in boxes], written, picks


def in_data_units(make, sizes, given="uniform"):
    """The marks `make` gives with their sizes given in data units, as many as the pixels they
    were (a view w wide spans N pixels), so that they paint and answer as before. `given`
    says how: one "uniform" size, one per element in a Float64 column ("per element"), or
    as the "background" size of elements none of which is selected (their own size then
    twice as wide, which must not show). `sizes` maps each size key to the unit-mode keys
    that make it a data size."""
    def layer(v, dtype="Float64"):
        entry, painted, written, picks = make(v, dtype)
        name, params = entry
        params = dict(params)
        n = len(written)
        for key, unit_keys in sizes.items():
            size = params[key]["size_params"] * v.w / N
            params.update({u: "Data" for u in unit_keys})
            params[key] = {"size_mode": "UniformSize", "size_params": size}
            if given == "per element":
                params[key] = {"size_mode": "InstancedSize", "size_params": {"values": col([size] * n, "Float64")}}
            if given == "background":
                params[key] = {"size_mode": "UniformSize", "size_params": 2 * size}
                params.update({"background_" + key: size, "enable_background_" + key: True, "selection_criteria": [
                    {"criteria_mode": "Categorical", "criteria_params": {"codes": col([0] * n, "Int16"),
                                                                          "included_codes": [1]}}]})
        return (name, params), painted, written, picks
    return layer


STROKE_IN_DATA = {"stroke_width": ["stroke_width_unit_mode"]}
RADIUS_IN_DATA = {"point_radius": ["point_radius_unit_mode_x", "point_radius_unit_mode_y"]}
DATA_SIZED = {
    "lines": in_data_units(lines, STROKE_IN_DATA),
    "lines, a width each": in_data_units(lines, STROKE_IN_DATA, "per element"),
    "lines, background width": in_data_units(lines, STROKE_IN_DATA, "background"),
    "points": in_data_units(points, RADIUS_IN_DATA),
    "points, background radius": in_data_units(points, RADIUS_IN_DATA, "background"),
    "rectangles, bordered": in_data_units(bordered_rectangles, STROKE_IN_DATA),
    "stroked polygons": in_data_units(LAYERS["stroked polygons"], STROKE_IN_DATA),
    "stroked curves": in_data_units(LAYERS["stroked curves"], STROKE_IN_DATA),
}


# Strokes and radii in data units over those views: 4 pixels of a view 1e300 wide are
# 6e298 data units, which no 32-bit float holds; drawn, written and picked as wide as they
# are in pixels.
@pytest.mark.parametrize("sized", list(DATA_SIZED))
@pytest.mark.parametrize("offset, width", [(0, 1e300), (1e300, 1e300), (-1e300, 1e288)],
                         ids=["0+1e300", "1e300+1e300", "-1e300+1e288"])
async def test_sizes_in_data_units_past_the_32_bit_range_are_drawn_as_wide_as_they_are(k, sized, offset, width):
    kind = sized.split(",")[0]
    await check_case(k, kind, View(offset, width), make=DATA_SIZED[sized])


# Sizes in data units of a view 1e-37 wide: 4 pixels are 6e-39 data units, which a 32-bit
# float holds only as a subnormal, and a GPU takes as 0.
@pytest.mark.parametrize("sized", list(DATA_SIZED))
async def test_sizes_in_data_units_below_the_normal_32_bit_floats_are_drawn_as_wide_as_they_are(k, sized):
    await check_case(k, sized.split(",")[0], View(0, 1e-37), make=DATA_SIZED[sized])


# A 32-bit float column keeps the precision it was given in: placed from its own values,
# 128 seconds apart at 1.7e9, not from values it never held, subnormal ones too; 64-bit
# integers are placed whole, nanoseconds apart.
@pytest.mark.parametrize("kind, dtype, offset, width", [
    ("points", "Float32", 1.7e9, 3600),
    ("text", "Float32", 1.7e9, 3600),
    ("points", "Float32", 1, 1e-5),
    ("points", "Int64", 1.7e18, 6e11),
    ("points", "Uint64", 1.7e18, 1.7e6),
    ("rectangles", "Float32", 1.7e9, 3600),
    ("lines", "Int64", 1.7e18, 6e11),
    ("filled polygons", "Float32", 1.7e9, 3600),
    ("stroked polygons", "Float32", 1, 1e-5),
    ("filled polygons", "Int64", 1.7e18, 6e11),
    ("stroked polygons", "Uint64", 1.7e18, 1.7e6),
    # Subnormal 32-bit floats, which a GPU flushes to 0: placed on the CPU.
    ("points", "Float32", 0, 1e-40),
    ("rectangles", "Float32", 0, 1e-38),
    ("lines", "Float32", 0, 1e-42),
    ("text", "Float32", 0, 1e-40),
    ("filled polygons", "Float32", 0, 1e-39),
    ("stroked polygons", "Float32", 0, 1e-41),
])
async def test_other_column_types_keep_the_values_they_hold(k, kind, dtype, offset, width):
    await check_case(k, kind, View(offset, width), dtype)


class WholeView(View):
    """[base, base + w] for a whole number `base` that a double holds, with the marks at the
    whole numbers nearest the fractions of the view, which the doubles there do not hold:
    64-bit integers, placed whole."""

    def __init__(self, base, width):
        self.base, self.x0, self.w = base, float(base), width
        self.camera = camera_view(self.x0, self.x0, self.x0 + width, self.x0 + width)

    def at(self, f):
        """Odd: the doubles there step by 2 or more."""
        return self.base + 2 * math.floor(f * self.w / 2) + 1


# Views a few steps of the doubles wide: 256 at 1.7e18 (nanoseconds since 1970), 2 at 2^53,
# 2048 at 2^63 and below 2^64; down to 4 and 3 steps, where the nearest double of a mark
# lies an eighth or a sixth of the view from it.
WHOLE_VIEWS = [("Int64", 1_700_000_000_000_000_000, 2048), ("Int64", 2 ** 53, 64), ("Int64", -(2 ** 62), 4096),
               ("Uint64", 2 ** 63, 8192), ("Uint64", 2 ** 64 - 2 ** 14, 16384), ("Int64", 2 ** 53, 8),
               ("Uint64", 2 ** 64 - 7 * 2 ** 11, 6144)]


@pytest.mark.parametrize("kind", ["points", "rectangles", "lines", "text", "filled polygons", "stroked polygons"])
@pytest.mark.parametrize("dtype, base, width", WHOLE_VIEWS, ids=[f"{d}:{b}+{w}" for d, b, w in WHOLE_VIEWS])
async def test_64_bit_integers_are_placed_whole(k, kind, dtype, base, width):
    await check_case(k, kind, WholeView(base, width), dtype)


class MixedView(WholeView):
    """Whole numbers across, as WholeView holds them, and doubles in [0, 1] up."""

    def __init__(self, base, width):
        super().__init__(base, width)
        self.camera = camera_view(self.x0, 0, self.x0 + width, 1)


def mixed_points(v, dtype):
    """Points with an x column of `dtype` (64-bit integers) and a Float64 y column."""
    fractions = [(0.2, 0.3), (0.5, 0.5), (0.8, 0.7)]
    xs, ys = [v.at(fx) for fx, _ in fractions], [fy for _, fy in fractions]
    entry = ("PointLayer", dict(position_x=col(xs, dtype), position_y=col(ys, "Float64"), layer_id="p",
                                point_shape_mode="Square", point_radius={"size_mode": "UniformSize", "size_params": 3},
                                fill_color=rgb(255, 0, 0)))
    centres = [v.px(x, y) for x, y in zip(xs, ys)]
    boxes = [(cx - 3, cy - 3, cx + 3, cy + 3) for cx, cy in centres]
    return entry, boxes, boxes, [((cx, N - cy), {"index": str(i)}) for i, (cx, cy) in enumerate(centres)]


@pytest.mark.parametrize("dtype, base, width", WHOLE_VIEWS[:2] + WHOLE_VIEWS[3:4],
                         ids=[f"{d}:{b}+{w}" for d, b, w in WHOLE_VIEWS[:2] + WHOLE_VIEWS[3:4]])
async def test_64_bit_integers_beside_a_float64_column_are_placed_whole(k, dtype, base, width):
    await check_case(k, "points", MixedView(base, width), dtype, make=mixed_points)


def segment_distance(p, a, b):
    """How far the point p lies from the line through a and b, in pixels."""
    (ax, ay), (bx, by) = a, b
    return abs((bx - ax) * (p[1] - ay) - (by - ay) * (p[0] - ax)) / math.hypot(bx - ax, by - ay)


@pytest.mark.parametrize("kind", ["lines", "stroked polygons", "filled polygons"])
async def test_64_bit_integer_edges_cut_to_the_view_keep_their_direction(k, kind):
    """A slanted edge from a whole-number point in the view to one a few view widths away, past
    the box the raster cuts to, where the doubles would move the far end by up to 128
    nanoseconds, 16 pixels: cut as it lies. (The SVG writes it whole: the far end lies
    within the box it writes as given.)"""
    v = WholeView(1_700_000_000_000_000_000, 512)
    a = (v.at(0.3), v.at(0.4))
    b = (a[0] + 3 * v.w + 77, a[1] + 2 * v.w + 129)
    c = (v.at(0.7), v.at(0.2))
    if kind == "lines":
        entry = ("LineLayer", dict(source_position_x=col([a[0]], "Int64"), source_position_y=col([a[1]], "Int64"),
                                   target_position_x=col([b[0]], "Int64"), target_position_y=col([b[1]], "Int64"),
                                   stroke_width=uniform_size(STROKE), stroke_color=rgb(0, 160, 0)))
    else:
        entry = ("PolygonLayer", dict(polygons=col([*a, *b, *c], "Int64"), polygon_offsets=col([0, 3], "Uint32"),
                                      filled=kind == "filled polygons", stroked=kind == "stroked polygons",
                                      fill_color=rgb(255, 0, 0), stroke_color=rgb(0, 0, 255),
                                      stroke_width=uniform_size(STROKE)))
    raster, svg = await render_both(k, v.doc(entry))
    # Where the edge lies: the SVG's points on it are on it.
    group = ET.fromstring(svg)
    if kind == "lines":
        line = group.find(f".//{SVG}line")
        written = [(float(line.get("x1")), float(line.get("y1"))), (float(line.get("x2")), float(line.get("y2")))]
    else:
        written = [tuple(map(float, xy)) for xy in re.findall(r"([-0-9.e]+) ([-0-9.e]+)", group.find(f".//{SVG}path").get("d"))]
    ab = (v.px(*a), v.px(*b))
    assert all(segment_distance(p, *ab) < 1e-2 for p in written[:2]), (written, ab)
    # And the raster paints what an SVG renderer paints of it: no pixel is solid in one and
    # empty in the other.
    drawn, painted = alpha(raster), paint_svg(svg)[:, :, 3]
    apart = ((drawn > 200) & (painted == 0)) | ((painted > 200) & (drawn == 0))
    assert drawn.any() and not apart.any(), np.argwhere(apart)[:5].tolist()


async def test_histograms_of_64_bit_integers_stand_between_their_exact_edges(k):
    """Ten bins over 2,555 nanoseconds at 1.7e18, where the doubles step by 256: each bar
    stands between its exact edges, 255.5 apart, half a pixel in from each, in the SVG and
    the raster; edges rounded to doubles leave two of them no width. The view frames the
    bins with a zoom that is no power of two, as camera_view makes it."""
    width, height = 640, 64
    lo = 1_700_000_000_000_000_101
    values = [lo + 7 * i for i in range(366)]  # to lo + 2555
    x0, x1 = float(lo - 101), float(lo - 101 + 2560)
    camera = camera_view(x0, 0, x1, height)
    doc = layers(("HistogramLayer", dict(layer_id="h", orientation="Vertical", data=values, num_bins=10)),
                 width=width, height=height, aspect_ratio_mode="Ignore", camera_view=camera)
    raster, svg = await render_both(k, doc)
    c = [Fraction(e) for e in camera]

    def px(x, y):
        return (float((c[0] * (2 * Fraction(x) - 1) + c[12] + 1) / 2 * width),
                float(height - (c[5] * (2 * Fraction(y) - 1) + c[13] + 1) / 2 * height))

    span, inset = values[-1] - lo, Fraction(1, 2)  # half of the one-pixel gap
    counts = [0] * 10
    for v in values:
        counts[min(9, (v - lo) * 10 // span)] += 1
    bars = []
    for j in range(10):
        (left, top), (right, bottom) = px(lo + Fraction(j * span, 10), counts[j]), px(lo + Fraction((j + 1) * span, 10), 0)
        bars.append((left + float(inset), top, right - float(inset), bottom))
    got = svg_boxes(svg, SVG + "rect")
    assert len(got) == 10 and np.allclose(got, bars, atol=1e-2, rtol=0), (got, bars)
    rgba = np.frombuffer(bytes(raster[:width * height * 4]), np.uint8).reshape(height, width, 4)
    a = coloured(rgba)
    c_ = np.arange(width) + 0.5
    inside = np.zeros(width, bool)
    near = np.zeros(width, bool)
    for left, _, right, _ in bars:
        inside |= (left < c_) & (c_ < right)
        near |= (np.abs(c_ - left) < 1e-3) | (np.abs(c_ - right) < 1e-3)
    row = a[height - 2]  # a row every bar covers
    assert not (((row > 0) != inside) & ~near).any(), np.nonzero((row > 0) != inside)


async def test_the_same_picture_at_every_offset_and_zoom(k):
    """Text has no exact reference to paint against: its raster at every offset and zoom is
    the raster at 0..1."""
    base = alpha((await k.render_py(**View(0, 1).doc(text(View(0, 1))[0])))[:-1]).astype(int)
    for offset, width in CASES:
        v = View(offset, width)
        a = alpha((await k.render_py(**v.doc(text(v)[0])))[:-1]).astype(int)
        assert np.abs(a - base).max() <= 8, (offset, width)


async def test_3d_points_keep_their_picture_far_from_the_origin(k):
    """The camera brings the eye to the data: however far from the origin, points u apart
    in front of it, seen at a zoom of 1 / u, are drawn as those a unit apart at the origin
    (u is a power of two that doubles step by at the offset)."""
    def doc(offset, u, dtype):
        xs, ys, zs = [offset - u, offset, offset + u], [offset, offset + u, offset], [offset - 4 * u] * 3
        s = 1 / u
        camera = [s, 0, 0, 0, 0, s, 0, 0, 0, 0, s, 0, -offset * s, -offset * s, -offset * s, 1]
        return layers(("Point3dLayer", dict(position_x=col(xs, dtype), position_y=col(ys, dtype),
                                            position_z=col(zs, dtype), point_radius=3, point_shape_mode="Square")),
                      width=N, height=N, camera_view=camera)
    base = alpha((await k.render_py(**doc(0, 1, "Float32")))[:-1])
    assert (base > 0).sum() == 3 * 36
    for offset, u in [(1.7e9, 1), (1.7e18, 2 ** 10), (1e30, 2 ** 50), (1e-20, 2 ** -100)]:
        assert np.array_equal(alpha((await k.render_py(**doc(offset, u, "Float64")))[:-1]), base), offset


async def test_an_hour_of_unix_seconds_is_drawn_and_picked_point_by_point(k):
    """Fifty points over an hour at 1.7e9 seconds: 32 bits hold 29 distinct places for them
    and would answer a pick with the wrong neighbour."""
    t0 = 1.7e9
    t = t0 + np.linspace(0, 3600, 50)
    width, start, span = 500, t0 - 60, 3720  # a minute on either side
    doc = layers(("PointLayer", dict(position_x=col(t, "Float64"), position_y=col([0.5] * 50, "Float64"),
                                     layer_id="series", point_shape_mode="Square",
                                     point_radius={"size_mode": "UniformSize", "size_params": 2})),
                 width=width, height=100, aspect_ratio_mode="Ignore", camera_view=camera_view(start, 0, start + span, 1))
    svg = (await k.render_py(**doc, format="Vector"))[:-1].decode()
    cx = [left + 2 for left, _, _, _ in svg_boxes(svg)]
    at = (t - start) / span * width
    assert np.allclose(cx, at, atol=1e-6)
    raster = np.frombuffer((await k.render_py(**doc))[:-1], np.uint8).reshape(100, width, 4)
    # Each point 4 pixels wide, about 10 apart: 50 runs of ink, each about its point.
    inked = raster[50, :, 3] > 0
    starts = np.nonzero(inked & ~np.r_[False, inked[:-1]])[0]
    assert len(starts) == 50 and np.allclose(starts + 2, at, atol=1)
    for i in [0, 1, 24, 25, 48, 49]:
        picked = await k.pick_py(float(cx[i]), 50, **doc)
        assert picked["layer_results"][0]["info"]["index"] == str(i)


@pytest.mark.parametrize("offset, width", [(1.7e9, 3600), (1.7e18, 6e11), (1, 1e-12)])
async def test_marks_reaching_far_beyond_the_view_keep_their_precision_where_they_are_cut(k, offset, width):
    """A segment and a rectangle reaching 1e25 view widths past the plot are cut to the view
    box in double; what the cut leaves must still be placed relative to the view, not
    narrowed where 32 bits step by more than the view is wide."""
    v = View(offset, width)
    far = 1e25 * width
    y, top = v.at(0.3), v.at(0.7)
    line = ("LineLayer", dict(source_position_x=col([v.at(0) - far], "Float64"), source_position_y=col([y], "Float64"),
                              target_position_x=col([v.at(0.8)], "Float64"), target_position_y=col([y], "Float64"),
                              stroke_width={"size_mode": "UniformSize", "size_params": 4}, stroke_color=rgb(0, 160, 0)))
    rect = ("RectLayer", dict(position_x0=col([v.at(0.6)], "Float64"), position_y0=col([v.at(0.5)], "Float64"),
                              position_x1=col([v.at(1) + far], "Float64"), position_y1=col([top], "Float64"),
                              fill_color=rgb(0, 128, 255)))
    (lx, ly), (rx, ry) = v.px(v.at(0.8), y), v.px(v.at(0.6), v.at(0.5))
    _, ty = v.px(0, top)
    for entry, painted in [(line, (0, ly - 2, lx, ly + 2)), (rect, (rx, ty, N, ry))]:
        raster, svg = await render_both(k, v.doc(entry))
        assert_finite_numbers(svg)
        inside, edge = expected_ink([painted])
        wrong = ((alpha(raster) > 0) != inside) & ~edge
        assert not wrong.any(), (entry[0], np.argwhere(wrong)[:5].tolist(), ink_box(alpha(raster), 1), painted)
        compared, bad, _ = compare(raster, N, N, svg)
        assert compared > 0 and not bad, (entry[0], bad)


async def test_marks_no_clip_can_place_leave_the_svg_as_they_leave_the_raster(k):
    """A point at 1e308 lands past every double: no element, no pixel; a text at 1e38, far
    off the plot, is written with finite numbers, and a point there, which cannot touch
    the view, is left out."""
    for kind, params, written in [
        ("PointLayer", dict(position_x=col([1e308, 1e38, 0.5], "Float64"), position_y=col([0.5, 0.5, 0.5], "Float64")),
         1),
        ("TextLayer", dict(text_vec=["a", "b", "c"], position_x=col([1e308, 1e38, 0.5], "Float64"),
                           position_y=col([0.5, 0.5, 0.5], "Float64")), 2),
    ]:
        doc = layers((kind, params), width=N, height=N)
        raster, svg = await render_both(k, doc)
        assert_finite_numbers(svg)
        assert len(svg_boxes(svg)) == written, svg
        a = alpha(raster)
        assert a.any() and not a[:, 48:].any()


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("index", [0, 12, 15])
def test_a_camera_element_that_is_not_a_number_is_refused_by_its_index(k, value, index):
    camera = [1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0]
    camera[index] = value
    with pytest.raises(BaseException) as e:
        k.render_py(**layers(camera_view=camera))
    assert type(e.value) is k.PanicException
    assert f"camera_view[{index}]: invalid type: null, expected f64" in str(e.value)


NO_PLACE = " is {}: a coordinate that is not finite has no place"


def ring(x_far, dtype):
    """A pentagon whose fifth vertex lies at x_far: polygons[8] holds it."""
    return dict(polygons=col([0.1, 0.1, 0.9, 0.1, 0.9, 0.5, 0.5, 0.9, x_far, 0.5], dtype),
                polygon_offsets=col([0, 5], "Uint32"))


# One rule for a coordinate that cannot be held, in every layer, in both formats and in
# picks: a Float32 column turns 3.5e38 into an infinity, which has no place, and is
# refused by the key and index where it stands, never drawn by one output and not the
# other.
@pytest.mark.parametrize("entry, where, value", [
    (("PointLayer", dict(position_x=col([0.5, 3.5e38]), position_y=col([0.5, 0.5]))), "position_x[1]", "inf"),
    (("RectLayer", dict(position_x0=col([0.1]), position_y0=col([0.1]), position_x1=col([3.5e38]),
                        position_y1=col([0.5]))), "position_x1[0]", "inf"),
    (("LineLayer", dict(source_position_x=col([0.1, 0.2]), source_position_y=col([0.1, 0.2]),
                        target_position_x=col([0.5, 0.6]), target_position_y=col([0.5, -3.5e38]))),
     "target_position_y[1]", "-inf"),
    (("TextLayer", dict(text_vec=["a"], position_x=col([0.5]), position_y=col([3.5e38]))), "position_y[0]", "inf"),
    (("PolygonLayer", dict(ring(3.5e38, "Float32"), filled=True, stroked=False)), "polygons[8]", "inf"),
    (("PolygonLayer", dict(ring(3.5e38, "Float32"), filled=False, stroked=True)), "polygons[8]", "inf"),
], ids=["points", "rectangles", "lines", "text", "filled polygon", "stroked polygon"])
async def test_a_coordinate_its_column_cannot_hold_is_refused_alike_everywhere(k, entry, where, value):
    doc = layers(entry, width=N, height=N)
    for ask in (lambda: k.render_py(**doc), lambda: k.render_py(**doc, format="Vector"),
                lambda: k.pick_py(32, 32, **doc)):
        with pytest.raises(k.TaskPanicError) as e:
            await ask()
        assert where + NO_PLACE.format(value) in str(e.value)


# The same values held, in Float64 columns: placed, and painted alike by both outputs.
@pytest.mark.parametrize("entry, painted", [
    (("RectLayer", dict(position_x0=col([0.1], "Float64"), position_y0=col([0.1], "Float64"),
                        position_x1=col([3.5e38], "Float64"), position_y1=col([0.5], "Float64"))),
     (0.1 * N, 0.5 * N, N, 0.9 * N)),
    (("RectLayer", dict(position_x0=col([0.1], "Float64"), position_y0=col([0.1], "Float64"),
                        position_x1=col([1e308], "Float64"), position_y1=col([0.5], "Float64"))),
     (0.1 * N, 0.5 * N, N, 0.9 * N)),
    (("RectLayer", dict(position_x0=col([0.1], "Float64"), position_y0=col([0.1], "Float64"),
                        position_x1=col([0.5], "Float64"), position_y1=col([1.797e308], "Float64"))),
     (0.1 * N, 0, 0.5 * N, 0.9 * N)),
    (("PolygonLayer", dict(ring(3.5e38, "Float64"), filled=True, stroked=False)), None),
], ids=["x1 3.5e38", "x1 1e308", "y1 1.797e308", "filled polygon"])
async def test_the_same_values_held_in_float64_are_drawn_alike_by_both_outputs(k, entry, painted):
    raster, svg = await render_both(k, layers(entry, width=N, height=N, aspect_ratio_mode="Ignore"))
    assert_finite_numbers(svg)
    compared, bad, _ = compare(raster, N, N, svg)
    assert compared > 0 and not bad, bad
    if painted:
        inside, edge = expected_ink([painted])
        wrong = ((alpha(raster) > 0) != inside) & ~edge
        assert not wrong.any(), np.argwhere(wrong)[:5].tolist()


# A layer's own model matrix that narrows the view past the doubles is named by its
# entry, in both outputs alike, not by a camera the document does not have.
@pytest.mark.parametrize("kind", ["BitmapLayer", "BitmaskLayer", "PointLayer"])
@pytest.mark.parametrize("scale, message", [
    (1e300, "model_matrix[5] is inf: a model matrix takes finite 32-bit floats"),
    (1e308, "model_matrix[5] is inf: a model matrix takes finite 32-bit floats"),
    (1e30, "model_matrix[5]: the layer's model matrix makes the view "),
])
async def test_a_model_matrix_that_narrows_the_view_past_the_doubles_is_named(k, kind, scale, message):
    # Without a camera; the last row takes y = 1e8 to the middle of the plot at the finite scale.
    model = [1.0, 0, 0, 0, 0, scale, 0, 0, 0, 0, 1, 0, 0, -1e38, 0, 1]
    params = dict(model_matrix=model)
    if kind == "PointLayer":
        params.update(position_x=col([0.5]), position_y=col([0.5]))
    elif kind == "BitmapLayer":
        params.update(shape=[1, 2, 2], data=col([0, 1, 2, 3], "Uint8"),
                      channel_settings=[dict(window=[0, 3], color=[1, 1, 1])])
    else:
        params.update(shape=[1, 2, 2], data=col([1, 1, 1, 1], "Int32"), channel_settings=[{"fill_color": rgb(255, 0, 255)}])
    doc = layers((kind, params), width=N, height=N)
    for output in [{}, {"format": "Vector"}]:
        with pytest.raises(k.TaskPanicError) as e:
            await k.render_py(**doc, **output)
        assert message in str(e.value) and "camera_view" not in str(e.value)


def zoomed(x, y=1.0, at=0.1):
    """A camera zooming by x and y about the data point (at, at)."""
    return [x, 0, 0, 0, 0, y, 0, 0, 0, 0, 1, 0, x * (1 - 2 * at), y * (1 - 2 * at), 0, 1]


# A view narrower than the step between the 64-bit floats about its middle holds one
# coordinate at most on that axis: every other lies a plot or more away, so no picture of
# the data can be drawn there, and a zoom past the largest double has no placement at all.
# Refused, in the raster and the SVG alike, by the zoom to change, not by a coordinate the
# cut to such a view could not place; an axis along such a view, whose ticks would all
# stand at one value, likewise.
@pytest.mark.parametrize("layer", ["curve", "axis"])
@pytest.mark.parametrize("camera, message", [
    (zoomed(1e308), "camera_view[0]: the view is so narrow in x that its placement overflows 64-bit floats; "
                    "frame a wider view"),
    (zoomed(1e300), "camera_view[0]: the view is 1e-300 wide in x about 0.1, narrower than the step between 64-bit "
                    "floats there (1.3877787807814457e-17), so nothing in it can be placed; frame a view at least "
                    "that step wide"),
    (zoomed(1, 1e17), "camera_view[5]: the view is 1e-17 wide in y about 0.1, narrower than the step between 64-bit "
                      "floats there (1.3877787807814457e-17)"),
    # Ten nanoseconds at 1.7e9 seconds, where doubles step by 2.4e-7 seconds.
    (zoomed(1e8, 1, 1.7e9), "camera_view[0]: the view is 1e-08 wide in x about 1700000000, narrower than the step "
                            "between 64-bit floats there (2.384185791015625e-07)"),
], ids=["zoom 1e308", "zoom 1e300", "zoom 1e17 in y", "10 ns at 1.7e9 s"])
async def test_a_view_narrower_than_the_doubles_about_it_is_refused_by_its_zoom(k, camera, message, layer):
    doc = stroke_from(0.1, camera)
    if layer == "axis":
        position = "Left" if camera[5] != 1 else "Bottom"
        doc = layers(("AxisLinearLayer", dict(position=position)), width=N, height=N, camera_view=camera)
    for output in [{}, {"format": "Vector"}]:
        with pytest.raises(k.TaskPanicError) as e:
            await k.render_py(**doc, **output)
        assert message in str(e.value)


def stroke_from(at, camera):
    commands = [{"type": "move_to", "x": at, "y": at}, {"type": "line_to", "x": 0.2, "y": 0.3}]
    return layers(("CurveLayer", dict(commands=commands, stroked=True, filled=False)), width=N, height=N,
                  camera_view=camera)


@pytest.mark.parametrize("kind", ["lines", "rectangles"])
async def test_a_view_one_step_of_the_doubles_about_it_wide_is_drawn(k, kind):
    """A view 2^-55 wide about 0.125, where doubles step by 2^-55: its marks, whose
    coordinates round to 0.125 or the next double, are drawn where the reference puts
    them; picks at places off the plot are left out."""
    def on_the_plot(v, dtype="Float64"):
        entry, painted, written, picks = LAYERS[kind](v, dtype)
        return entry, painted, written, [p for p in picks if 0 < p[0][0] < N and 0 < p[0][1] < N]
    await check_case(k, kind, View(0.125, 2.0 ** -55), make=on_the_plot)


def test_the_camera_is_read_and_exported_exactly(k):
    """A Python float is taken as it is: the exported script gives each element back."""
    camera = camera_view(1.7e9, 0, 1.7e9 + 3600, 1e-8)
    import json
    written = json.loads(k.render_to_script_py(code_format="Json", **layers(camera_view=camera)))
    assert written["camera_view"] == camera


# An axis along the bottom of a plot framed by the view: its ticks are placed in pixels
# from the view's bounds in double.
AXIS = dict(width=200, height=60, margin_left=20, margin_right=20, margin_top=0, margin_bottom=40)


async def axis_in_both(k, v):
    """The ticks' x and the labels' values of a bottom axis framed by view v, as the SVG
    writes them: each label at its tick, telling its value apart from its neighbours', and
    each tick drawn by the raster a pixel wide where the SVG has it, in the row between the
    axis line and the labels."""
    doc = layers(("AxisLinearLayer", dict(layer_id="ax", position="Bottom")), aspect_ratio_mode="Ignore",
                 camera_view=v.camera, **AXIS)
    raster, svg = await render_both(k, doc)
    assert_finite_numbers(svg)
    root = ET.fromstring(svg)
    ticks = sorted(float(el.get("x1")) for el in root.iter(SVG + "line") if el.get("x1") == el.get("x2"))
    labels = [(float(el.get("x")), el.text) for el in root.iter(SVG + "text")]
    assert np.allclose([x for x, _ in labels], ticks, atol=1e-4, rtol=0), (ticks, labels)
    values = [float(text) for _, text in labels]
    assert all(a < b for a, b in zip(values, values[1:])), labels
    image = np.frombuffer(bytes(raster[:AXIS["width"] * AXIS["height"] * 4]), np.uint8).reshape(AXIS["height"], -1, 4)
    inked = image[AXIS["height"] - AXIS["margin_bottom"] + 3, :, 3] > 0
    runs = np.nonzero(inked & ~np.r_[False, inked[:-1]])[0]
    inside = [x for x in ticks if 0 <= x < AXIS["width"]]
    assert len(runs) == len(inside) and np.allclose(runs + 0.5, inside, atol=1), (runs, inside)
    return ticks, values


@pytest.mark.parametrize("offset, width", CASES, ids=CASE_IDS)
async def test_axis_ticks_stand_where_double_precision_puts_their_values(k, offset, width):
    v = View(offset, width)
    ticks, values = await axis_in_both(k, v)
    # Each label names the value its tick stands at, to a twentieth of a pixel (32 bits
    # would move them by pixels, or onto one).
    assert len(ticks) >= 3
    left, plot = AXIS["margin_left"], AXIS["width"] - AXIS["margin_left"] - AXIS["margin_right"]
    c0, c12 = Fraction(v.camera[0]), Fraction(v.camera[12])
    at = [left + float((c0 * (2 * Fraction(t) - 1) + c12 + 1) / 2 * plot) for t in values]
    assert np.allclose(ticks, at, atol=0.05, rtol=0), (ticks, at)


# A view a few steps of the doubles wide holds a few doubles: the ticks stand at them (or
# at every second, fourth or eighth), each labelled apart from its neighbours, rather than
# at decimal multiples that round onto one another or are miscounted and not drawn.
@pytest.mark.parametrize("offset, steps", [(1.7e9, 2), (1.7e9, 10), (-2.5e9, 3), (6.02e23, 2), (6.02e23, 10),
                                           (0.01, 10)])
async def test_axis_labels_of_a_view_a_few_doubles_wide_tell_them_apart(k, offset, steps):
    ticks, values = await axis_in_both(k, View(offset, steps * math.ulp(f32(offset))))
    assert len(ticks) >= 2


# An image reaching far beyond the view is drawn as the part the view shows, cut in double,
# its corners placed as every mark is: four texels, each a million views wide or more,
# their common corner at the offset, seen 0.3 of the view in from the left and the bottom.
# Over the views of the tables above that a texel a million views wide and its corner in a
# 32-bit model matrix can frame (views of at most a millionth of their offset, or about 0),
# and views a few dozen steps of the doubles wide, where a plain double evaluation of the
# corners' placement is pixels off.
CUT_CASES = [(offset, width) for offset, width in CASES if width <= 1e30 and width <= 1e-6 * abs(offset) or
             offset == 0 and width <= 1e30] + [
    (offset, steps * step) for offset, step in [(1.7e9, 2.0**-22), (-2.5e9, 2.0**-21), (6.02e23, 2.0**26)]
    for steps in [10, 30, 100]]


def cut_image(layer_type, offset, width):
    """The layer entry, and the level of each texel, rows from the top."""
    # At least a step of the 32-bit floats about the offset, so that the corner is one.
    texel = max(2.0 ** (math.ceil(math.log2(width)) + 20), float(np.spacing(np.float32(abs(offset)))))
    corner = offset - texel
    matrix = [texel, 0, 0, 0, 0, texel, 0, 0, 0, 0, 1, 0, corner, corner, 0, 1]
    assert all(f32(m) == m for m in matrix)
    levels = [60, 120, 180, 240]
    if layer_type == "BitmapLayer":
        params = dict(data=col(levels, "Uint8"), channel_settings=[{"window": [0, 255], "color": [1, 1, 1]}])
    else:
        red = {"color_mode": "InstancedRgb", "color_params": {"r_values": col(levels, "Float32"),
                                                               "g_values": col([0] * 4, "Float32"),
                                                               "b_values": col([0] * 4, "Float32")}}
        params = dict(data=col([1, 2, 3, 4], "Int32"), channel_settings=[{"fill_color": red}])
    params.update(shape=[1, 2, 2], model_matrix=matrix, layer_id="cut")
    return (layer_type, params), levels


@pytest.mark.parametrize("layer_type", ["BitmapLayer", "BitmaskLayer"])
@pytest.mark.parametrize("offset, width", CUT_CASES, ids=[f"{o:g}+{w:g}" for o, w in CUT_CASES])
async def test_an_image_cut_to_the_view_is_placed_exactly(k, layer_type, offset, width):
    """Every pixel away from the texels' common corner's two lines shows the texel the
    exact placement puts under its centre, in the raster and in the SVG as resvg paints it;
    a pick there answers that texel."""
    offset = f32(offset)
    v = View(offset, width)
    v.x0 = offset - 0.3 * width
    v.camera = camera_view(v.x0, v.x0, v.x0 + width, v.x0 + width)
    entry, levels = cut_image(layer_type, offset, width)
    doc = v.doc(entry)
    raster, svg = await render_both(k, doc)
    cx, cy = v.px(offset, offset)  # the corner, in SVG pixels
    assert 10 < cx < N - 10 and 10 < cy < N - 10
    centres = np.arange(N) + 0.5
    right, below = centres[None, :] > cx, centres[:, None] > cy
    texel = np.where(below, 2, 0) + np.where(right, 1, 0)  # 0 1 / 2 3, rows from the top
    expected = np.asarray(levels)[texel]
    away = (np.abs(centres[None, :] - cx) > 0.5) & (np.abs(centres[:, None] - cy) > 0.5)
    rgba = np.frombuffer(bytes(raster[:N * N * 4]), np.uint8).reshape(N, N, 4)
    for label, got in [("raster", rgba), ("SVG", paint_svg(svg))]:
        wrong = away & (got[:, :, 0].astype(int) != expected)
        assert not wrong.any(), (label, np.argwhere(wrong)[:3].tolist(), (cx, cy))
    # Picks 10 pixels from the corner, more than a step of the doubles that hold the data
    # coordinate of a pick.
    for (sx, sy), t in [((cx - 10, cy - 10), 0), ((cx + 10, cy + 10), 3)]:
        picked = await k.pick_py(sx, N - sy, **doc)
        assert [(r["info"]["x"], r["info"]["y"]) for r in picked["layer_results"]] == [(str(t % 2), str(t // 2))]


# One shape of every command, sampled at the default 32 points a segment, at seconds since
# 1970 across and a date before it up, in a view `steps` steps of the doubles wide on each
# axis, and the same shape about 0 in the same view about 0, where the doubles are fine:
# its points lie on whole steps, so the two are one shape.
def curve_of_every_command(x0, y0, sx, sy, steps, filled):
    def at(fx, fy):
        return x0 + round(fx * steps) * sx, y0 + round(fy * steps) * sy

    commands = [["move_to", *at(-0.375, -0.25)], ["cubic_to", *at(-0.375, 0.375), *at(0.375, 0.375), *at(0.375, -0.25)],
                ["quadratic_to", *at(0.25, -0.5), *at(0.0, -0.25)],
                ["arc_to", 0.125 * steps * sx, 0.25 * steps * sy, 30, False, True, *at(-0.25, 0.0)],
                ["line_to", *at(-0.375, -0.125)]]
    if filled:
        commands.append(["close"])
    return ("CurveLayer", dict(commands=commands, layer_id="c", filled=filled, stroked=not filled,
                               fill_color=rgb(255, 0, 0), stroke_color=rgb(0, 0, 255),
                               stroke_width={"size_mode": "UniformSize", "size_params": 3}))


@pytest.mark.parametrize("filled", [True, False], ids=["filled", "stroked"])
@pytest.mark.parametrize("steps", [8, 64])
async def test_curves_are_sampled_as_exactly_as_straight_marks(k, steps, filled):
    """The raster and the SVG's path data of the shape far from 0 are those of the shape
    about 0, to a hundredth of a pixel, as a straight mark's would be."""
    n = 128
    drawn = {}
    for x0, y0 in [(0.0, 0.0), (1.7e9, -2.5e9)]:
        sx, sy = math.ulp(x0) if x0 else 2.0**-22, math.ulp(y0) if y0 else 2.0**-21
        w, h = steps * sx, steps * sy
        camera = camera_view(x0 - w / 2, y0 - h / 2, x0 + w / 2, y0 + h / 2)
        doc = layers(curve_of_every_command(x0, y0, sx, sy, steps, filled), width=n, height=n,
                     aspect_ratio_mode="Ignore", camera_view=camera)
        raster, svg = await render_both(k, doc)
        numbers = [float(t) for d in re.findall(r' d="([^"]+)"', svg) for t in d.split() if t not in "MLZ"]
        drawn[x0] = np.frombuffer(bytes(raster[:n * n * 4]), np.uint8).reshape(n, n, 4), numbers
    (near, near_numbers), (far, far_numbers) = drawn[0.0], drawn[1.7e9]
    assert len(near_numbers) > 100 and len(far_numbers) == len(near_numbers)
    assert np.allclose(far_numbers, near_numbers, atol=1e-2, rtol=0), \
        max(abs(a - b) for a, b in zip(far_numbers, near_numbers))
    differ = np.any(far != near, axis=2)
    assert differ.sum() <= n // 8, (differ.sum(), np.argwhere(differ)[:5].tolist())
