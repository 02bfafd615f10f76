"""Shapes whose vertices lie far outside the view: each draws inside the plot area what
its outline fills or covers there by the nonzero rule, computed here in double precision,
however far its vertices lie, and leaves nothing behind for a later fill to paint."""
import math

import numpy as np
import pytest

from conftest import col, layers, rgb
from svg_raster import coverage, paint_ops, paint_svg, raster_and_svg

N = 128  # the plot area is N x N pixels, no margins
FILL_VALUE = 9.96921e36  # netCDF's default fill value, unmasked
LARGEST = float(np.finfo(np.float32).max)
DISTANCES = [1e6, 1e7, 1e10, 1e20, 1e30, FILL_VALUE, LARGEST]
DISTANCE_IDS = ["1e6", "1e7", "1e10", "1e20", "1e30", "fill value", "largest float"]
ZOOM = 1e-4  # the camera's view is [0, ZOOM] x [0, ZOOM]


def camera_zoom(view):
    """Data units through a camera whose view is [0, view] x [0, view]."""
    zoom = 1 / view
    return dict(layer={}, request=dict(camera_view=[zoom, 0, 0, 0, 0, zoom, 0, 0, 0, 0, 1, 0, zoom - 1, zoom - 1, 0, 1]),
                view_to_data=view)


# How a point of the view (0..1 across the plot area) is written in each unit, and how a
# coordinate as written lands in pixels (x from the left, y up from the bottom).
UNITS = {
    "Data": dict(layer={}, request={}, view_to_data=1.0),
    "Pixels": dict(layer=dict(data_unit_mode_x="Pixels", data_unit_mode_y="Pixels"), request={}, view_to_data=N),
    "camera zoom": camera_zoom(ZOOM),
}
# The far commands are drawn through a deeper zoom besides, which places every point past
# 1e296 beyond the largest double.
FAR_UNITS = {**UNITS, "camera zoom 1e12": camera_zoom(1e-12)}


def f32(values):
    """The coordinates as the document's Float32 columns hold them, in double."""
    return np.asarray(values, np.float32).astype(np.float64)


def to_pixels(units, data, dtype="Float32"):
    values = f32(data) if dtype == "Float32" else np.asarray(data, np.float64)
    return values * (N / FAR_UNITS[units]["view_to_data"])


def nonzero_and_distance(ring, x, y):
    """The nonzero rule at the points (x, y) for a closed ring, and each point's distance to
    the ring's edges, in double, also for edges between two far points: across such an
    edge the distance is measured to its line, not through a nearest point that far
    coordinates round."""
    a = np.asarray(ring, np.float64)
    b = np.roll(a, -1, axis=0)
    winding, distance = np.zeros(x.shape, int), np.full(x.shape, np.inf)
    for (ax, ay), (bx, by) in zip(a, b):
        ex, ey = bx - ax, by - ay
        cross = ex * (y - ay) - ey * (x - ax)
        winding += ((ay <= y) & (y < by) & (cross > 0)).astype(int) - ((by <= y) & (y < ay) & (cross < 0))
        length = math.hypot(ex, ey)
        if length == 0:
            continue
        t = ((x - ax) * ex + (y - ay) * ey) / (length * length)
        to_line = np.abs(cross) / length
        to_end = np.minimum(np.hypot(x - ax, y - ay), np.hypot(x - bx, y - by))
        distance = np.minimum(distance, np.where((t > 0) & (t < 1), to_line, to_end))
    return winding != 0, distance


CENTRES = np.arange(N) + 0.5
PX, PY = np.meshgrid(CENTRES, N - CENTRES)  # row 0 is the top row


def alpha_of(raster_bytes):
    return np.frombuffer(bytes(raster_bytes[:N * N * 4]), np.uint8).reshape(N, N, 4)[:, :, 3]


def star(points, turn, radius=0.4):
    """A {points/turn} star of the view, its vertices on a circle."""
    return [(0.5 + radius * math.sin(2 * math.pi * turn * i / points), 0.5 + radius * math.cos(2 * math.pi * turn * i / points))
            for i in range(points)]


def polygon(ring, dtype="Float32", **keys):
    return ("PolygonLayer", dict(dict(polygons=col([v for p in ring for v in p], dtype), polygon_offsets=col([0, len(ring)], "Uint32"),
                                      filled=True, stroked=False, fill_color=rgb(255, 0, 0)), **keys))


def curve(ring, **keys):
    commands = [{"type": "move_to", "x": ring[0][0], "y": ring[0][1]}]
    commands += [{"type": "line_to", "x": x, "y": y} for x, y in ring[1:]] + [{"type": "close"}]
    return ("CurveLayer", dict(dict(commands=commands, filled=True, stroked=False, fill_color=rgb(255, 0, 0)), **keys))


# Each shape in view units: a ring whose vertex "far" stands for the far coordinate (its
# own sign), in the unit's data, and how it is drawn.
def shape_rings(name, far, s, dtype="Float32"):
    """(layer entry, rings in pixel space that the reference fills) for one case; `s`
    takes view units to the unit's data, and the coordinate columns are of `dtype` (a
    curve's commands hold doubles, whatever `dtype` says)."""
    if name == "triangle around the view":
        ring = [(-far, -far), (far, -far), (0.5 * s, far)]
        return polygon(ring, dtype), [ring]
    if name == "rectangle around the view":
        entry = ("RectLayer", dict(position_x0=col([-far], dtype), position_y0=col([-far], dtype),
                                   position_x1=col([far], dtype), position_y1=col([far], dtype),
                                   fill_color=rgb(255, 0, 0)))
        return entry, [[(-far, -far), (far, -far), (far, far), (-far, far)]]
    if name == "20-pixel line across the view":
        y = 0.5 * s
        entry = ("LineLayer", dict(source_position_x=col([-far], dtype), source_position_y=col([y], dtype),
                                   target_position_x=col([far], dtype), target_position_y=col([y], dtype),
                                   stroke_width={"size_mode": "UniformSize", "size_params": 20},
                                   stroke_color=rgb(255, 0, 0)))
        return entry, None  # the band is measured in pixels below
    if name == "bow tie crossing at the view's corner":
        # Symmetric far vertices: its edges are y = x and y = -x exactly, whatever the
        # rounding, so that the view holds the half below y = x (reference() knows it).
        ring = [(-far, -far), (far, far), (far, -far), (-far, far)]
        return polygon(ring, dtype), "below the diagonal"
    if name == "bow tie crossing in the view (curve)":
        ring = [(0.5 * s - far, 0.2 * s), (0.5 * s + far, 0.8 * s), (0.5 * s + far, 0.2 * s), (0.5 * s - far, 0.8 * s)]
        return curve(ring, subdivisions=1), [ring]
    if name == "curve with a level corner in the view, a vertex far right":
        ring = [(0.2 * s, 0.3 * s), (0.8 * s, 0.3 * s), (0.8 * s, 0.7 * s), (far, 0.5 * s)]
        return curve(ring, subdivisions=4), [ring]
    if name == "7/3 star with one vertex far right":
        ring = [(x * s, y * s) for x, y in star(7, 3)]
        ring[0] = (far, ring[0][1])
        return polygon(ring, dtype), [ring]
    raise AssertionError(name)


CURVE_SHAPES = ["bow tie crossing in the view (curve)", "curve with a level corner in the view, a vertex far right"]
SHAPES = ["triangle around the view", "rectangle around the view", "20-pixel line across the view",
          "bow tie crossing at the view's corner", *CURVE_SHAPES, "7/3 star with one vertex far right"]


def reference(name, units, rings, dtype="Float32"):
    """What the plot area shows by the nonzero rule, and which pixel centres lie within
    half a pixel of an edge (either answer is right there), for coordinates of `dtype`
    (a curve's always double)."""
    if name in CURVE_SHAPES:
        dtype = "Float64"
    if rings is None:  # the line: a band 20 pixels high around the middle row
        distance = np.abs(np.abs(PY - to_pixels(units, [0.5 * FAR_UNITS[units]["view_to_data"]], dtype)[0]) - 10)
        return np.abs(PY - N / 2) < 10, distance < 0.5
    if rings == "below the diagonal":  # its edges through the view's corner, y = x and y = -x
        return PY < PX, np.abs(PY - PX) / math.sqrt(2) < 0.5
    inside, near = np.zeros(PX.shape, bool), np.zeros(PX.shape, bool)
    for ring in rings:
        px = list(zip(to_pixels(units, [p[0] for p in ring], dtype), to_pixels(units, [p[1] for p in ring], dtype)))
        ins, distance = nonzero_and_distance(px, PX, PY)
        inside |= ins
        near |= distance < 0.5
    return inside, near


@pytest.mark.parametrize("units", UNITS)
@pytest.mark.parametrize("far", DISTANCES, ids=DISTANCE_IDS)
@pytest.mark.parametrize("name", SHAPES)
async def test_a_shape_reaching_far_draws_what_it_covers_in_the_view(k, name, far, units):
    u = UNITS[units]
    entry, rings = shape_rings(name, far, u["view_to_data"])
    entry = (entry[0], dict(entry[1], **u["layer"]))
    out = await k.render_py(**layers(entry, width=N, height=N, aspect_ratio_mode="Ignore", **u["request"]))
    assert out[-1] == 0
    alpha = alpha_of(out)
    inside, near = reference(name, units, rings)
    away = ~near
    assert away.sum() > N * N * 0.9
    wrong = (alpha[away & inside] != 255).sum() + (alpha[away & ~inside] != 0).sum()
    assert wrong == 0, f"{wrong} of {away.sum()} pixels wrong; {inside.sum()} should be painted, {(alpha == 255).sum()} are"


# Coordinates only a 64-bit float holds, for the shapes whose coordinates are Float64
# columns or a curve's commands.
FLOAT64_DISTANCES = [1e39, 1e100]
FLOAT64_IDS = ["1e39 (Float64)", "1e100 (Float64)"]
COLUMN_SHAPES = SHAPES
SVG_ROWS = ([pytest.param(name, far, "Float32", id=f"{name}-{far_id}") for name in SHAPES
             for far, far_id in zip(DISTANCES, DISTANCE_IDS)]
            + [pytest.param(name, far, "Float64", id=f"{name}-{far_id}") for name in COLUMN_SHAPES
               for far, far_id in zip(FLOAT64_DISTANCES, FLOAT64_IDS)])


@pytest.mark.parametrize("units", UNITS)
@pytest.mark.parametrize("name, far, dtype", SVG_ROWS)
async def test_a_shape_reaching_far_draws_as_its_svg(k, name, far, dtype, units):
    """The SVG of each far shape, painted by the nonzero rule in double, against its
    raster: the same pixels away from the edges, also where a vertex lies past the 32-bit
    range and where the view sees an edge between two far vertices."""
    u = UNITS[units]
    entry, rings = shape_rings(name, far, u["view_to_data"], dtype)
    entry = (entry[0], dict(entry[1], **u["layer"]))
    raster, svg = await raster_and_svg(k, entry, N, N, dict(aspect_ratio_mode="Ignore", **u["request"]))
    painted, near = coverage(paint_ops(svg), N, N)
    inside, reference_near = reference(name, units, rings, dtype)
    alpha = alpha_of(raster)
    away = ~near & ~reference_near
    assert away.sum() > N * N * 0.9
    assert (painted == inside)[away].all(), f"the SVG paints {painted[away].sum()} pixels, {inside[away].sum()} are inside"
    wrong = (alpha[away & painted] != 255).sum() + (alpha[away & ~painted] != 0).sum()
    assert wrong == 0, f"{wrong} of {away.sum()} pixels differ; the SVG paints {painted[away].sum()}, the raster {(alpha[away] == 255).sum()}"


PENTAGRAM = star(5, 2, radius=0.3)


@pytest.mark.parametrize("units", ["Data", "Pixels"])
@pytest.mark.parametrize("far", [1e7, FILL_VALUE], ids=["1e7", "fill value"])
async def test_a_far_vertex_leaves_no_count_for_a_later_fill(k, far, units):
    """A tangled star with one far vertex, then a pentagram in a later layer: the pentagram
    paints only inside its own outline, the star only inside its own."""
    u = UNITS[units]
    s = u["view_to_data"]
    star_ring = [(x * s, y * s) for x, y in star(7, 3)]
    star_ring[0] = (far, star_ring[0][1])
    pentagram = [(x * s, y * s) for x, y in PENTAGRAM]
    first = polygon(star_ring)
    second = polygon(pentagram, fill_color=rgb(0, 0, 255))
    first, second = ((e[0], dict(e[1], **u["layer"])) for e in (first, second))
    out = await k.render_py(**layers(first, second, width=N, height=N, aspect_ratio_mode="Ignore"))
    pixels = np.frombuffer(bytes(out[:-1]), np.uint8).reshape(N, N, 4)
    in_star, d_star = nonzero_and_distance(list(zip(to_pixels(units, [p[0] for p in star_ring]),
                                                    to_pixels(units, [p[1] for p in star_ring]))), PX, PY)
    in_pentagram, d_pentagram = nonzero_and_distance(list(zip(to_pixels(units, [p[0] for p in pentagram]),
                                                              to_pixels(units, [p[1] for p in pentagram]))), PX, PY)
    away = (d_star > 0.5) & (d_pentagram > 0.5)
    blue = (pixels[:, :, 2] == 255) & (pixels[:, :, 3] == 255)
    red = (pixels[:, :, 0] == 255) & (pixels[:, :, 3] == 255)
    empty = pixels[:, :, 3] == 0
    assert in_star.sum() > 2_000 and in_pentagram.sum() > 1_000
    assert (blue == in_pentagram)[away].all(), f"{(blue & ~in_pentagram & away).sum()} blue pixels outside the pentagram"
    assert (red == (in_star & ~in_pentagram))[away].all()
    assert (empty == ~(in_star | in_pentagram))[away].all()


def stroke_reference(polyline, units, half, closed, corner_room):
    """Pixels within `half` of the outline, which pixels lie within half a pixel of that
    band's edge, and those near a corner in the view, where joins and caps add more."""
    px = list(zip(to_pixels(units, [p[0] for p in polyline]), to_pixels(units, [p[1] for p in polyline])))
    distance = np.full(PX.shape, np.inf)
    for i in range(len(px) - (0 if closed else 1)):
        _, d = nonzero_and_distance([px[i], px[(i + 1) % len(px)]], PX, PY)
        distance = np.minimum(distance, d)
    corner = np.zeros(PX.shape, bool)
    for x, y in px:
        if abs(x) < 4 * N and abs(y) < 4 * N:
            corner |= np.hypot(PX - x, PY - y) < corner_room
    return distance < half, np.abs(distance - half) < 0.5, corner


@pytest.mark.parametrize("units", UNITS)
@pytest.mark.parametrize("far", DISTANCES, ids=DISTANCE_IDS)
@pytest.mark.parametrize("layer_type", ["PolygonLayer", "CurveLayer"])
async def test_an_outline_reaching_far_strokes_what_lies_in_the_view(k, layer_type, far, units):
    """A closed polygon outline (miter joins) and an open curve (round joins and caps),
    each reaching from the view to a far vertex and back: the band along every edge is
    painted in the view, the corners aside."""
    u = UNITS[units]
    s = u["view_to_data"]
    width = 6
    if layer_type == "PolygonLayer":
        outline = [(0.3 * s, 0.3 * s), (0.7 * s, 0.25 * s), (far, 0.6 * s), (0.4 * s, 0.8 * s)]
        entry = ("PolygonLayer", dict(polygons=col([v for p in outline for v in p]), polygon_offsets=col([0, 4], "Uint32"),
                                      stroke_width={"size_mode": "UniformSize", "size_params": width},
                                      stroke_color=rgb(255, 0, 0)))
        corner_room = 2 * width + 2  # a miter reaches 4 half widths
    else:
        outline = [(-far, 0.2 * s), (0.3 * s, 0.5 * s), (0.7 * s, 0.5 * s), (0.5 * s, 0.8 * s), (far, 0.9 * s)]
        commands = [{"type": "move_to", "x": outline[0][0], "y": outline[0][1]}]
        commands += [{"type": "line_to", "x": x, "y": y} for x, y in outline[1:]]
        entry = ("CurveLayer", dict(commands=commands, stroke_width={"size_mode": "UniformSize", "size_params": width},
                                    stroke_color=rgb(255, 0, 0)))
        corner_room = width + 2
    entry = (entry[0], dict(entry[1], **u["layer"]))
    out = await k.render_py(**layers(entry, width=N, height=N, aspect_ratio_mode="Ignore", **u["request"]))
    alpha = alpha_of(out)
    band, near, corner = stroke_reference(outline, units, width / 2, layer_type == "PolygonLayer", corner_room)
    away = ~near & ~corner
    assert band[away].sum() > 500
    wrong = (alpha[away & band] != 255).sum() + (alpha[away & ~band] != 0).sum()
    assert wrong == 0, f"{wrong} pixels wrong; {band[away].sum()} should be painted"


@pytest.mark.parametrize("layer_type, params, message", [
    ("RectLayer", dict(position_x0=col([0]), position_y0=col([0]), position_x1=col([1e39], "Float64"),
                       position_y1=col([1])), "position_x1[0] is 1e+39"),
    ("LineLayer", dict(source_position_x=col([0]), source_position_y=col([0]), target_position_x=col([1]),
                       target_position_y=col([0.5, -2e39][1:], "Float64")), "target_position_y[0] is -2e+39"),
    ("PolygonLayer", dict(polygons=col([0, 0, 1, 0, 1e39, 1], "Float64"), polygon_offsets=col([0, 3], "Uint32"),
                          filled=True), "polygons[4] is 1e+39"),
    ("CurveLayer", dict(commands=[["move_to", 0, 0], ["line_to", 1, 0], ["quadratic_to", 0.5, -1e39, 1, 1]],
                        filled=True), "commands[2].y1 is -1e+39"),
    ("CurveLayer", dict(commands=[["move_to", 0, 0], ["line_to", 1, 0], ["line_to", 1e300, 1]]),
     "commands[2].x is 1e+300"),
])
async def test_a_coordinate_no_32_bit_float_holds_is_refused_by_name(k, layer_type, params, message):
    """A model matrix that flattens everything onto a line cannot be undone: nothing is cut
    then, and a coordinate past the 32-bit range has no place."""
    onto_a_line = [1, 1, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    with pytest.raises(k.TaskPanicError) as e:
        await k.render_py(**layers((layer_type, dict(params, model_matrix=onto_a_line)), width=N, height=N))
    assert f"{message}, beyond what a 32-bit float holds: it cannot be placed" in str(e.value)


SQUARE = [(0.3, 0.3), (0.5, 0.3), (0.5, 0.5), (0.3, 0.5)]
DBL_MAX = 1.7976931348623157e308
# Past 8.99e307 the difference of a coordinate and its negation overflows a double.
FAR_COMMANDS = {"largest float": LARGEST, "3.4028236e38": 3.4028236e38, "1e39": 1e39, "1e306": 1e306, "8e307": 8e307,
                "9e307": 9e307, "1e308": 1e308, "largest double": DBL_MAX}
# Spikes straight up the square's left side to +far and back down to -far: an edge between
# two far points crosses the view there, and through a zoomed camera (or at the largest
# double in data units) both their placements overflow on the far axis alone.
CURVE_UP_AND_DOWN = ["quadratic_to up and back down", "cubic_to up and back down", "line_to up and back down"]
UP_AND_DOWN = [*CURVE_UP_AND_DOWN, "polygon ring up and back down"]


# The reference measures in pixels, where 1e308 would overflow (and 1e300 through the
# deeper zoom): a far point at 1e280 lies on the same line as seen from the view.
REFERENCE_REACH = 1e280


def square_and_spike(command, far, units, **style):
    """The closed square, then the spike: one subpath of a curve (one ring of Float64
    coordinates for the polygon, which outlines the same), the square in the unit's data,
    and the far points the spike reaches as the reference takes them. The spike is a line
    (or a straight quadratic) to a point far right, or goes up to +far and back down to
    -far: a quadratic through a control there, a cubic through two, or two lines."""
    u = FAR_UNITS[units]
    s = u["view_to_data"]
    square = [(x * s, y * s) for x, y in SQUARE]
    x = square[0][0]
    reach = min(far, REFERENCE_REACH)
    reaches = [(x, reach), (x, -reach)]
    if command == "polygon ring up and back down":
        ring = square + [square[0], (x, far), (x, -far)]
        entry = ("PolygonLayer", dict(polygons=col([v for p in ring for v in p], "Float64"),
                                      polygon_offsets=col([0, len(ring)], "Uint32"), **style, **u["layer"]))
        return entry, square, reaches
    spike = {"quadratic_to up and back down": [["quadratic_to", x, far, x, -far]],
             "cubic_to up and back down": [["cubic_to", x, far, x, far, x, -far]],
             "line_to up and back down": [["line_to", x, far], ["line_to", x, -far]]}.get(command)
    if spike is None:
        end = (far, 0.4 * s)
        spike, reaches = [[command, *end] if command == "line_to" else [command, *end, *end]], [(reach, end[1])]
    commands = [["move_to", *square[0]]] + [["line_to", *p] for p in square[1:]] + [["close"], *spike]
    return ("CurveLayer", dict(commands=commands, **style, **u["layer"])), square, reaches


FAR_COMMAND_ROWS = [pytest.param(command, far, units, id=f"{command}-{far_id}-{units}")
                    for command in ["line_to", "quadratic_to", *UP_AND_DOWN]
                    for far_id, far in FAR_COMMANDS.items() for units in FAR_UNITS]


@pytest.mark.parametrize("command, far, units", FAR_COMMAND_ROWS)
async def test_a_far_command_after_a_close_leaves_the_fill_in_the_view(k, command, far, units):
    """A closed square, then a line (or a straight quadratic) to a point past the 32-bit
    range, or a spike up to +far and down to -far: one subpath (or ring), whose spike out
    and back encloses nothing. The square fills as it does alone, in the raster and in
    the SVG, through every camera."""
    entry, square, reaches = square_and_spike(command, far, units, filled=True, stroked=False, fill_color=rgb(255, 0, 0))
    raster, svg = await raster_and_svg(k, entry, N, N, dict(aspect_ratio_mode="Ignore", **FAR_UNITS[units]["request"]))
    with np.errstate(over="ignore", invalid="ignore"):  # an edge's squared length, past the largest double
        inside, reference_near = reference("curve", units, [square + [square[0], *reaches]], "Float64")
    painted, near = coverage(paint_ops(svg), N, N)
    alpha = alpha_of(raster)
    away = ~near & ~reference_near
    assert inside[away].sum() > 500
    assert ((alpha == 255) == inside)[away].all(), f"the raster paints {(alpha[away] == 255).sum()} of {inside[away].sum()}"
    assert (painted == inside)[away].all(), f"the SVG paints {painted[away].sum()} pixels"


@pytest.mark.parametrize("units", FAR_UNITS)
@pytest.mark.parametrize("far", [1e306, 8e307, 9e307, DBL_MAX], ids=["1e306", "8e307", "9e307", "largest double"])
@pytest.mark.parametrize("command", CURVE_UP_AND_DOWN)
async def test_a_far_spike_after_a_close_keeps_the_square_and_its_outline(k, command, far, units):
    """The square filled and stroked 4 pixels wide with round joins, then a quadratic (a
    cubic, two lines) up to +far and back down to -far: the raster and the SVG as resvg
    paints it both show the square's fill, and its outline and the spike's straight up the
    view as one band, through every camera."""
    stroke = dict(stroke_color=rgb(0, 0, 255), stroke_width={"size_mode": "UniformSize", "size_params": 4})
    entry, square, _ = square_and_spike(command, far, units, filled=True, fill_color=rgb(255, 0, 0), **stroke)
    raster, svg = await raster_and_svg(k, entry, N, N, dict(aspect_ratio_mode="Ignore", **FAR_UNITS[units]["request"]))
    corners = list(zip(to_pixels(units, [p[0] for p in square], "Float64"), to_pixels(units, [p[1] for p in square], "Float64")))
    inside, to_square = nonzero_and_distance(corners, PX, PY)
    distance = np.minimum(to_square, np.abs(PX - corners[0][0]))
    band = distance < 2
    want = np.select([band[..., None], inside[..., None]], [[0, 0, 255, 255], [255, 0, 0, 255]], [0, 0, 0, 0])
    away = np.abs(distance - 2) > 0.5
    assert (away & inside & ~band).sum() > 200 and (away & band).sum() > 300
    pixels = np.frombuffer(bytes(raster[:N * N * 4]), np.uint8).reshape(N, N, 4)
    for label, rgba in [("raster", pixels), ("SVG", paint_svg(svg))]:
        wrong = away & np.any(rgba != want, axis=2)
        assert not wrong.any(), f"{label}: {wrong.sum()} pixels wrong, {np.argwhere(wrong)[:5].tolist()}"


@pytest.mark.parametrize("units", ["Data", "Pixels"])
async def test_a_coordinate_past_the_32_bit_range_is_cut_to_the_view(k, units):
    """A Float64 vertex beyond the 32-bit range, in a view that can be undone: cut in double
    before it is narrowed, its shape draws."""
    s = UNITS[units]["view_to_data"]
    ring = [(0.2 * s, 0.2 * s), (1e300, 0.5 * s), (0.2 * s, 0.8 * s)]
    entry = ("PolygonLayer", dict(polygons=col([v for p in ring for v in p], "Float64"),
                                  polygon_offsets=col([0, 3], "Uint32"), filled=True, stroked=False,
                                  fill_color=rgb(255, 0, 0), **UNITS[units]["layer"]))
    out = await k.render_py(**layers(entry, width=N, height=N, aspect_ratio_mode="Ignore"))
    alpha = alpha_of(out)
    # Between y 0.2 and 0.8, right of x 0.2, every pixel; a pixel away from those edges.
    rows = slice(int(N * 0.2) + 2, int(N * 0.8) - 2)
    assert (alpha[rows, int(N * 0.2) + 2:] == 255).all()
    assert (alpha[: int(N * 0.2) - 2] == 0).all()


@pytest.mark.parametrize("layer_type", ["RectLayer", "LineLayer", "PointLayer"])
async def test_64_bit_integer_positions_are_placed_by_value(k, layer_type):
    """A position of -(2^32 - 10) pixels is far left of the view, not 10 pixels in, as its
    low 32 bits would place it."""
    far_left = -(2**32 - 10)
    if layer_type == "RectLayer":
        params = dict(position_x0=col([far_left], "Int64"), position_y0=col([0], "Int64"),
                      position_x1=col([64], "Int64"), position_y1=col([N], "Int64"))
    elif layer_type == "LineLayer":
        params = dict(source_position_x=col([far_left], "Int64"), source_position_y=col([64], "Int64"),
                      target_position_x=col([64], "Int64"), target_position_y=col([64], "Int64"),
                      stroke_width={"size_mode": "UniformSize", "size_params": 10})
    else:
        params = dict(position_x=col([far_left, 32], "Int64"), position_y=col([64, 64], "Int64"),
                      point_radius={"size_mode": "UniformSize", "size_params": 4})
    entry = (layer_type, dict(params, data_unit_mode_x="Pixels", data_unit_mode_y="Pixels"))
    alpha = alpha_of(await k.render_py(**layers(entry, width=N, height=N)))
    if layer_type == "PointLayer":
        assert alpha[:, :20].max() == 0 and alpha[64, 32] > 0  # only the point at 32
    else:
        assert (alpha[60:68, 0:60] > 0).all() and alpha[60:68, 70:].max() == 0


@pytest.mark.parametrize("units", UNITS)
@pytest.mark.parametrize("far", DISTANCES, ids=DISTANCE_IDS)
async def test_far_points_and_texts_stay_out_of_the_view(k, far, units):
    """Points and texts placed far off on every side paint nothing in the view; the one
    point and text in its middle paint only there."""
    u = UNITS[units]
    s = u["view_to_data"]
    places = [(far, 0.5 * s), (-far, 0.5 * s), (0.5 * s, far), (0.5 * s, -far), (far, far), (-far, -far), (far, -far)]
    xs = [x for x, _ in places] + [0.5 * s]
    ys = [y for _, y in places] + [0.5 * s]
    points = ("PointLayer", dict(position_x=col(xs), position_y=col(ys), fill_color=rgb(255, 0, 0),
                                 point_radius={"size_mode": "UniformSize", "size_params": 6}, **u["layer"]))
    texts = ("TextLayer", dict(position_x=col(xs), position_y=col(ys), text_vec=["W"] * len(xs), text_size=20,
                               **u["layer"]))
    out = await k.render_py(**layers(points, texts, width=N, height=N, aspect_ratio_mode="Ignore", **u["request"]))
    alpha = alpha_of(out)
    painted_rows, painted_cols = np.nonzero(alpha)
    assert len(painted_rows) > 50
    assert painted_rows.min() > N / 2 - 25 and painted_rows.max() < N / 2 + 25, "something painted away from the middle"
    assert painted_cols.min() > N / 2 - 25 and painted_cols.max() < N / 2 + 25, "something painted away from the middle"


# ---- Images whose corners lie far away --------------------------------------------------

IMAGE_SIDE = 16  # texels on each side, each drawn 2^m pixels wide


def image_entry(layer_type, scale, shift, units):
    """A 16 x 16 image whose texel (column c, row r from the top) shows the value
    16 r + c, drawn `scale` pixels per texel with its bottom-left corner at `shift` pixels
    from the plot area's, through a model matrix in Pixels or Data units (where the view
    is [0, 1] on each axis)."""
    per = 1.0 if units == "Pixels" else 1.0 / N
    matrix = [scale * per, 0, 0, 0, 0, scale * per, 0, 0, 0, 0, 1, 0, shift * per, shift * per, 0, 1]
    values = np.arange(IMAGE_SIDE * IMAGE_SIDE).reshape(IMAGE_SIDE, IMAGE_SIDE)
    common = dict(data_unit_mode_x=units, data_unit_mode_y=units, model_matrix=matrix, dimension_order="CYX",
                  shape=[1, IMAGE_SIDE, IMAGE_SIDE])
    if layer_type == "BitmapLayer":
        return ("BitmapLayer", dict(common, data=col(values.ravel().tolist()),
                                    channel_settings=[{"window": [0, 255], "color": [1, 1, 1]}]))
    # Label l + 1 at the texel of value l, filled with red l.
    fill = {"color_mode": "InstancedRgb", "color_params": {"r_values": col(range(256)), "g_values": col([0] * 256),
                                                            "b_values": col([0] * 256)}}
    return ("BitmaskLayer", dict(common, data=col((values.ravel() + 1).tolist(), "Int32"), channel_settings=[{"fill_color": fill}]))


def texels_shown(scale, shift):
    """In double: the value of the texel at each pixel centre (-1 outside the image), and
    which centres lie within half a pixel of a texel's edge."""
    u, v = (PX - shift) / scale, (PY - shift) / scale  # texels from the bottom-left corner
    inside = (u >= 0) & (u < IMAGE_SIDE) & (v >= 0) & (v < IMAGE_SIDE)
    column = np.clip(np.floor(u), 0, IMAGE_SIDE - 1).astype(int)
    row = IMAGE_SIDE - 1 - np.clip(np.floor(v), 0, IMAGE_SIDE - 1).astype(int)
    value = np.where(inside, 16 * row + column, -1)
    edges = np.arange(IMAGE_SIDE + 1) * scale + shift
    near = np.zeros(PX.shape, bool)
    for e in edges[np.abs(edges - N / 2) < 2 * N]:
        near |= (np.abs(PX - e) < 0.5) | (np.abs(PY - e) < 0.5)
    return value, near


@pytest.mark.parametrize("units", ["Pixels", "Data"])
# A texel corner in the middle needs 64 - 2^m exact in 32 bits: m <= 30.
@pytest.mark.parametrize("where, m", [("texel corner in the middle", 20), ("texel corner in the middle", 30),
                                      ("image corner in the middle", 30), ("image corner in the middle", 36)])
@pytest.mark.parametrize("layer_type", ["BitmapLayer", "BitmaskLayer"])
async def test_an_image_reaching_far_shows_each_pixel_its_texel(k, layer_type, where, m, units):
    """Texels 2^m pixels wide (the far corner 1.6e7 to 1.1e12 pixels away), with a corner
    of four texels, or the image's own corner, in the middle of the view: every pixel shows
    the texel that lies under it, computed in double. The numbers are exact in 32 bits, so
    the reference places the image as the document does."""
    scale = 2.0**m
    shift = N / 2 - scale if where == "texel corner in the middle" else N / 2
    assert np.float32(shift) == shift
    entry = image_entry(layer_type, scale, shift, units)
    out = await k.render_py(**layers(entry, width=N, height=N, aspect_ratio_mode="Ignore"))
    assert out[-1] == 0
    pixels = np.frombuffer(bytes(out[:-1]), np.uint8).reshape(N, N, 4)
    value, near = texels_shown(scale, shift)
    away = ~near
    assert len(np.unique(value[away])) == (4 if where == "texel corner in the middle" else 2)
    svg = await k.render_py(**layers(entry, width=N, height=N, aspect_ratio_mode="Ignore", format="Vector"))
    for label, rgba in [("raster", pixels), ("SVG", paint_svg(bytes(svg[:-1]).decode()))]:
        shown = np.where(rgba[:, :, 3] == 0, -1, rgba[:, :, 0].astype(int))
        wrong = away & (shown != value)
        assert not wrong.any(), (f"{label}: {wrong.sum()} of {away.sum()} pixels show another texel, "
                                 f"e.g. {np.argwhere(wrong)[:3].tolist()}")


@pytest.mark.parametrize("label, at, picked", [
    ("right of the level corner, inside the fill", (0.9, 0.45), True),
    ("left of it, where the outline's two edges along y = 0.3 cancel", (0.5, 0.45), False),
    ("above the fill", (0.9, 0.9), False),
])
async def test_a_filled_curve_with_a_far_vertex_picks_what_it_fills(k, label, at, picked):
    """The curve with a level corner in the view and a vertex 1e10 to the right: a pick
    answers where the fill is painted, its outline's corners in the view kept as drawn."""
    entry, _ = shape_rings("curve with a level corner in the view, a vertex far right", 1e10, 1.0)
    entry = (entry[0], dict(entry[1], subdivisions=1, layer_id="curve"))
    doc = layers(entry, width=N, height=N, aspect_ratio_mode="Ignore")
    x, y = at[0] * N, at[1] * N  # y up from the bottom
    alpha = alpha_of(await k.render_py(**doc))
    assert (alpha[N - 1 - int(y), int(x)] == 255) == picked, "the fixture paints otherwise"
    result = await k.pick_py(x, y, **doc)
    assert result["layer_results"] == ([{"layer_id": "curve_filled", "info": {"subpath_index": "0"}}] if picked else [])
