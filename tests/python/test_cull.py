"""A view zoomed into a small part of a layer's data leaves out the elements that cannot
touch it before anything is drawn. What the view shows is what the elements in it draw:
the same picture, byte for byte, as a layer of only those elements, whatever styles they
carry element by element; a mark whose geometry lies beyond the view but whose radius,
stroke, join or text reaches into it still draws there; picks answer over all the data;
and the SVG paints what it painted."""
import math

import numpy as np
import pytest

from conftest import col, layers, rgb
from svg_raster import paint_svg

N = 64  # the plot is N x N pixels, no margins, aspect ratio ignored


def camera_view(x0, y0, x1, y1):
    sx, sy = 1 / (x1 - x0), 1 / (y1 - y0)
    return [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, sx * (1 - x0 - x1), sy * (1 - y0 - y1), 0, 1]


# ---- The zoomed view against the slice of what it shows ---------------------------------

# The view: an hour of Unix seconds across (Float64 columns), or [1000, 1100] (Float32,
# where 32 bits step by 6e-5), and 0 .. 1 up.
ORIGINS = {"Float64": (1.7e9, 3600.0), "Float32": (1000.0, 100.0)}


def elements(dtype):
    """x, y of 40 elements in view units (0 .. 1 is the view) and which of them lie in it,
    those beyond it mixed in among them: a plot area or two away on each side, a day
    away, and 1e7 views away."""
    rng = np.random.default_rng(5)
    inside = rng.uniform(0.15, 0.85, (20, 2))
    far = np.array([(-1.5, 0.5), (2.5, 0.5), (0.5, -2.0), (0.5, 3.0), (24.0, 0.5), (-1e7, 0.3), (1e7, 0.6),
                    (-1.2, -1.2), (2.2, 2.2), (0.4, 1.9)] * 2)
    xy = np.empty((40, 2))
    xy[0::2], xy[1::2] = far, inside
    return xy, np.arange(40) % 2 == 1


def style_values(n):
    """Per-element values that differ from element to element."""
    i = np.arange(n)
    return dict(r=(i * 53) % 256, g=(i * 97) % 256, b=(i * 31) % 256, t=(i % 7) / 6, size=2 + i % 4,
                opacity=0.4 + 0.15 * (i % 5), code=i % 3)


def to_data(dtype, vx, vy):
    x0, w = ORIGINS[dtype]
    return x0 + w * np.asarray(vx), np.asarray(vy, dtype=float)


def per_element(dtype, keep):
    """The columns of the elements kept (a boolean mask or index list): positions in data
    units and every style value, each taken from its element."""
    xy, _ = elements(dtype)
    s = {key: np.asarray(v)[keep] for key, v in style_values(len(xy)).items()}
    x, y = to_data(dtype, xy[keep, 0], xy[keep, 1])
    return x, y, s


def c(values, dtype="Float32"):
    v = np.asarray(values)
    return col((v.astype(float) if dtype.startswith("Float") else v.astype(np.int64)).tolist(), dtype)


def colour_modes(s):
    return dict(instanced=dict(color_mode="InstancedRgb", color_params=dict(r_values=c(s["r"], "Uint8"),
                                                                            g_values=c(s["g"], "Uint8"),
                                                                            b_values=c(s["b"], "Uint8"))),
                quantitative=dict(color_mode="Quantitative", color_params=dict(values=c(s["t"]), colormap="Viridis")),
                categorical=dict(color_mode="Categorical", color_params=dict(codes=c(s["code"], "Int32"), colormap="Set1")),
                interleaved=dict(color_mode="InstancedRgbInterleaved",
                                 color_params=dict(rgb_values=c(np.stack([s["r"], s["g"], s["b"]], 1).ravel(), "Uint8"))))


def criteria(s):
    """A filter that hides elements of code 2 and a selection of code 0, whose unselected
    elements take the background styles."""
    return dict(filtering_criteria=[dict(criteria_mode="Categorical",
                                         criteria_params=dict(codes=c(s["code"], "Int32"), included_codes=[0, 1]))],
                selection_criteria=[dict(criteria_mode="Quantitative",
                                         criteria_params=dict(values=c(s["code"]), min=-0.5, max=0.5))])


def points(dtype, keep):
    x, y, s = per_element(dtype, keep)
    m = colour_modes(s)
    return "PointLayer", dict(position_x=c(x, dtype), position_y=c(y, dtype),
                              point_radius=dict(size_mode="InstancedSize", size_params=dict(values=c(s["size"]))),
                              fill_color=m["instanced"], stroke_color=m["quantitative"],
                              stroke_width=dict(size_mode="InstancedSize", size_params=dict(values=c(s["size"] / 3))),
                              fill_opacity=dict(opacity_mode="InstancedOpacity", opacity_params=dict(values=c(s["opacity"]))),
                              background_fill_color=[9, 9, 9], enable_background_point_radius=True,
                              background_point_radius=1.5, **criteria(s))


def lines(dtype, keep):
    x, y, s = per_element(dtype, keep)
    m = colour_modes(s)
    x1, y1 = to_data(dtype, 0.05 * np.cos(s["t"] * 6), 0.05 * np.sin(s["t"] * 6))
    x1 = x1 - ORIGINS[dtype][0] + x  # a short segment from each element's point
    return "LineLayer", dict(source_position_x=c(x, dtype), source_position_y=c(y, dtype),
                             target_position_x=c(x1, dtype), target_position_y=c(y + y1, dtype),
                             stroke_color=m["categorical"],
                             stroke_width=dict(size_mode="InstancedSize", size_params=dict(values=c(s["size"]))),
                             stroke_opacity=dict(opacity_mode="InstancedOpacity", opacity_params=dict(values=c(s["opacity"]))),
                             **criteria(s))


def rectangles(dtype, keep):
    x, y, s = per_element(dtype, keep)
    m = colour_modes(s)
    x1, _ = to_data(dtype, 0.08 + 0 * s["t"], 0)
    return "RectLayer", dict(position_x0=c(x, dtype), position_y0=c(y, dtype),
                             position_x1=c(x1 - ORIGINS[dtype][0] + x, dtype), position_y1=c(y + 0.06, dtype),
                             fill_color=m["interleaved"], stroke_color=m["quantitative"],
                             stroke_width=dict(size_mode="InstancedSize", size_params=dict(values=c(s["size"] / 2))),
                             fill_opacity=dict(opacity_mode="InstancedOpacity", opacity_params=dict(values=c(s["opacity"]))),
                             **criteria(s))


def texts(dtype, keep):
    x, y, s = per_element(dtype, keep)
    m = colour_modes(s)
    # The glyph atlas holds a cell per glyph drawn, and the texts beyond the view write
    # none: the slice's glyphs are then placed in the atlas alike.
    _, inside = elements(dtype)
    words = ["wave" if i else "" for i in inside[keep]]
    return "TextLayer", dict(text_vec=words, position_x=c(x, dtype), position_y=c(y, dtype), text_size=10,
                             text_rotation=30, fill_color=m["instanced"], **criteria(s))


def polygons(dtype, keep):
    x, y, s = per_element(dtype, keep)
    m = colour_modes(s)
    dx, _ = to_data(dtype, 0.07, 0)
    dx -= ORIGINS[dtype][0]
    ring = lambda cx, cy: [cx, cy, cx + dx, cy, cx + dx / 2, cy + 0.1]  # noqa: E731
    flat = [v for cx, cy in zip(x, y) for v in ring(cx, cy)]
    return "PolygonLayer", dict(polygons=c(flat, dtype), polygon_offsets=c(np.arange(len(x) + 1) * 3, "Uint32"),
                                filled=True, stroked=True, fill_color=m["categorical"], stroke_color=m["instanced"],
                                stroke_width=dict(size_mode="InstancedSize", size_params=dict(values=c(s["size"] / 2))),
                                fill_opacity=dict(opacity_mode="InstancedOpacity", opacity_params=dict(values=c(s["opacity"]))),
                                **criteria(s))


def curves(dtype, keep):
    """One curve of many subpaths, a zig-zag at each element: culled segment by segment."""
    x, y, _ = per_element(dtype, keep)
    _, w = ORIGINS[dtype]
    commands = []
    for cx, cy in zip(x.tolist(), y.tolist()):
        commands.append(["move_to", cx, cy])
        commands += [["line_to", cx + w * 0.02 * (k + 1), cy + (0.04 if k % 2 == 0 else 0)] for k in range(4)]
    return "CurveLayer", dict(commands=commands, subdivisions=1, stroke_width=dict(size_mode="UniformSize", size_params=3),
                              stroke_color=rgb(200, 40, 40), stroke_opacity=dict(opacity_mode="UniformOpacity",
                                                                                   opacity_params=0.6))


def bent_curves(dtype, keep):
    """One curve of many subpaths, each a cubic, a quadratic and an arc sampled 8 times,
    stroked and filled: the segments whose control points all lie beyond the view are never
    sampled, nor the subpaths whose control points do."""
    x, y, _ = per_element(dtype, keep)
    _, w = ORIGINS[dtype]
    commands = []
    for cx, cy in zip(x.tolist(), y.tolist()):
        commands += [["move_to", cx, cy], ["cubic_to", cx + w * 0.05, cy + 0.1, cx + w * 0.02, cy - 0.08, cx + w * 0.07, cy],
                     ["quadratic_to", cx + w * 0.09, cy + 0.09, cx + w * 0.11, cy + 0.02],
                     {"type": "arc_to", "rx": w * 0.02, "ry": 0.03, "x_axis_rotation": 0, "large_arc": True,
                      "sweep": False, "x": cx + w * 0.12, "y": cy - 0.03}]
    return "CurveLayer", dict(commands=commands, subdivisions=8, stroke_width=dict(size_mode="UniformSize", size_params=2),
                              stroke_color=rgb(20, 90, 200), filled=True, fill_color=rgb(240, 160, 0),
                              fill_opacity=dict(opacity_mode="UniformOpacity", opacity_params=0.5))


LAYERS = dict(points=points, lines=lines, rectangles=rectangles, texts=texts, polygons=polygons, curves=curves,
              bent_curves=bent_curves)
# The layers whose SVG writes the elements the cull keeps, and no others, where nothing
# else would leave out the far ones (a polygon's far rings are also cut away as far
# geometry, a text's and a curve's are written under the group's clip).
SVG_OF_THE_KEPT = ("points", "lines", "rectangles")


def zoomed(entry, dtype, **kw):
    x0, w = ORIGINS[dtype]
    return layers(entry, width=N, height=N, aspect_ratio_mode="Ignore", camera_view=camera_view(x0, 0, x0 + w, 1), **kw)


@pytest.mark.parametrize("dtype", list(ORIGINS))
@pytest.mark.parametrize("kind", list(LAYERS))
async def test_a_zoomed_view_draws_what_the_slice_it_shows_draws(k, kind, dtype):
    _, inside = elements(dtype)
    everything, slice_ = LAYERS[kind](dtype, np.ones(40, bool)), LAYERS[kind](dtype, inside)
    whole = (await k.render_py(**zoomed(everything, dtype)))[:-1]
    part = (await k.render_py(**zoomed(slice_, dtype)))[:-1]
    assert np.frombuffer(part, np.uint8)[3::4].any(), "the slice draws something"
    assert whole == part


@pytest.mark.parametrize("kind", list(LAYERS))
async def test_a_view_that_no_element_touches_draws_nothing(k, kind):
    """Every element left out: the raster paints nothing and the request fails nothing, and
    the layers whose SVG writes only the elements kept write none, as a layer without
    elements writes its group. For the other layers only the first is checked."""
    x0, w = ORIGINS["Float64"]
    frame = dict(width=N, height=N, aspect_ratio_mode="Ignore",
                 camera_view=camera_view(x0 + 5e4 * w, 0, x0 + 5e4 * w + w, 1))
    doc = layers(LAYERS[kind]("Float64", np.ones(40, bool)), **frame)
    out = await k.render_py(**doc)
    assert out[-1] == 0 and not any(out[3:-1:4])
    if kind in SVG_OF_THE_KEPT:
        svg = (await k.render_py(**layers(LAYERS[kind]("Float64", np.ones(40, bool)), format="Vector", **frame)))[:-1]
        empty = (await k.render_py(**layers(LAYERS[kind]("Float64", np.zeros(40, bool)), format="Vector", **frame)))[:-1]
        assert svg == empty


async def test_picks_answer_over_all_the_data(k):
    """A pick in the zoomed view names the element by its index among all of them."""
    xy, inside = elements("Float64")
    doc = zoomed(points("Float64", np.ones(40, bool)), "Float64")
    i = int(np.flatnonzero(inside)[3])
    result = await k.pick_py(xy[i, 0] * N, xy[i, 1] * N, **doc)
    assert result["layer_results"][0]["info"]["index"] == str(i)


@pytest.mark.parametrize("kind", list(LAYERS))
async def test_the_svg_of_a_zoomed_view_paints_what_the_slice_paints(k, kind):
    _, inside = elements("Float64")
    whole = (await k.render_py(**zoomed(LAYERS[kind]("Float64", np.ones(40, bool)), "Float64", format="Vector")))[:-1]
    part = (await k.render_py(**zoomed(LAYERS[kind]("Float64", inside), "Float64", format="Vector")))[:-1]
    if kind in ("points", "lines", "rectangles"):
        # Only the kept marks are written, in their order, each as the slice writes it.
        assert whole == part
    assert np.array_equal(paint_svg(whole.decode()), paint_svg(part.decode()))


# ---- A long series read from buffers ----------------------------------------------------

BLOCK = 4096  # elements a block of a column's bounds holds


def long_series(kind, first, last, buffers=True):
    """Minute data over 12 blocks, as memoryviews (which carry the bounds of their blocks)
    or as lists, from sample `first` to `last`: points at the samples, a segment from each
    sample to the next, or a curve through them, its commands lists or, in place of the
    lists, dicts; the filled curve closes the area under it, down to below every sample."""
    n = 12 * BLOCK
    t = 1.7e9 + 60.0 * np.arange(n)
    y = np.cumsum(np.random.default_rng(8).standard_normal(n))
    def column(a):
        return {"dtype": "Float64", "values": memoryview(np.ascontiguousarray(a)) if buffers else a.tolist()}

    if kind in ("curve", "filled curve"):
        shape = (lambda *c: list(c)) if buffers else (lambda name, x, y: dict(type=name, x=x, y=y))  # noqa: E731
        cmds = [shape("line_to", a, b) for a, b in zip(t[first:last].tolist(), y[first:last].tolist())]
        if kind == "curve":
            cmds[0] = shape("move_to", float(t[first]), float(y[first]))
            return "CurveLayer", dict(commands=cmds, subdivisions=1, stroke_color=rgb(200, 40, 40),
                                      stroke_width=dict(size_mode="UniformSize", size_params=2))
        base = float(y.min()) - 10
        cmds = [shape("move_to", float(t[first]), base), *cmds, shape("line_to", float(t[last - 1]), base), ["close"]]
        return "CurveLayer", dict(commands=cmds, subdivisions=1, stroked=False, filled=True, fill_color=rgb(40, 90, 200))
    colour = dict(color_mode="Quantitative", color_params=dict(values=column(y[first:last]), colormap="Viridis",
                                                              domain=[-50, 50]))
    if kind == "points":
        return "PointLayer", dict(position_x=column(t[first:last]), position_y=column(y[first:last]),
                                  point_radius=dict(size_mode="UniformSize", size_params=2), fill_color=colour)
    colour["color_params"]["values"] = column(y[first:last - 1])
    return "LineLayer", dict(source_position_x=column(t[first:last - 1]), source_position_y=column(y[first:last - 1]),
                             target_position_x=column(t[first + 1:last]), target_position_y=column(y[first + 1:last]),
                             stroke_width=dict(size_mode="UniformSize", size_params=2), stroke_color=colour)


@pytest.mark.parametrize("kind", ["points", "lines", "curve", "filled curve"])
@pytest.mark.parametrize("where, first", [("inside a block", 5 * BLOCK + 1000), ("across two blocks", 6 * BLOCK - 150)])
async def test_a_long_zoomed_series_draws_what_its_slice_draws(k, kind, where, first):
    # Blocks wholly beyond the view are left out by their bounds, the blocks the view
    # meets element by element: the picture is the slice's, and the lists' (no bounds).
    # A curve's runs of line_to commands beyond one side of the view are passed over, and
    # a fill's become one line each, beyond that side too.
    last = first + 300
    t0, t1 = 1.7e9 + 60.0 * first, 1.7e9 + 60.0 * (last - 1)
    y = np.cumsum(np.random.default_rng(8).standard_normal(12 * BLOCK))
    view = camera_view(t0, float(y[first:last].min()) - 1, t1, float(y[first:last].max()) + 1)
    doc = lambda entry: layers(entry, width=200, height=100, aspect_ratio_mode="Ignore", camera_view=view)  # noqa: E731
    whole = (await k.render_py(**doc(long_series(kind, 0, 12 * BLOCK))))[:-1]
    # The samples in view, and the few on either side whose marks reach into it.
    part = (await k.render_py(**doc(long_series(kind, first - 10, last + 10))))[:-1]
    listed = (await k.render_py(**doc(long_series(kind, 0, 12 * BLOCK, buffers=False))))[:-1]
    assert np.frombuffer(part, np.uint8)[3::4].any(), "the slice draws something"
    assert whole == part, where
    assert whole == listed, where


@pytest.mark.parametrize("kind", ["curve", "filled curve"])
async def test_the_svg_of_a_long_zoomed_curve_paints_what_its_slice_paints(k, kind):
    first, last = 5 * BLOCK + 1000, 5 * BLOCK + 1300
    y = np.cumsum(np.random.default_rng(8).standard_normal(12 * BLOCK))
    view = camera_view(1.7e9 + 60.0 * first, float(y[first:last].min()) - 1, 1.7e9 + 60.0 * (last - 1),
                       float(y[first:last].max()) + 1)
    doc = lambda entry: layers(entry, width=200, height=100, aspect_ratio_mode="Ignore", camera_view=view,  # noqa: E731
                               format="Vector")
    whole = (await k.render_py(**doc(long_series(kind, 0, 12 * BLOCK))))[:-1]
    part = (await k.render_py(**doc(long_series(kind, first - 10, last + 10))))[:-1]
    painted = paint_svg(part.decode())
    assert painted[..., 3].any(), "the slice paints something"
    if kind == "curve":
        assert np.array_equal(paint_svg(whole.decode()), painted)
    else:
        # The renderer antialiases an edge of a fill with points thousands of pixels away
        # a little differently (one pixel, 16 steps of 255, as before its far runs became
        # single lines): the same area, the same colour.
        assert np.abs(paint_svg(whole.decode()).astype(int) - painted).max() <= 16


# ---- Marks that reach into the view from beyond it -------------------------------------

WIDE = 3  # the reference frames a view WIDE times as wide, on a canvas WIDE times as large


def reaching(kind):
    """A mark whose geometry lies wholly beyond the view [0, 1] x [0, 1] (N pixels a side)
    while what it draws reaches into it."""
    px = 1 / N  # one pixel of the view
    if kind == "a thick line above the top edge":
        return "LineLayer", dict(source_position_x=col([0.2]), source_position_y=col([1 + 4 * px]),
                                 target_position_x=col([0.8]), target_position_y=col([1 + 4 * px]),
                                 stroke_width=dict(size_mode="UniformSize", size_params=14), stroke_color=rgb(255, 0, 0))
    if kind in ("a disc left of the left edge", "a square left of the left edge"):
        return "PointLayer", dict(position_x=col([-6 * px]), position_y=col([0.5]),
                                  point_radius=dict(size_mode="UniformSize", size_params=10),
                                  point_shape_mode="Circle" if "disc" in kind else "Square", fill_color=rgb(0, 0, 255))
    if kind == "a disc of a radius in data units below the bottom edge":
        return "PointLayer", dict(position_x=col([0.5]), position_y=col([-0.1]), point_radius_unit_mode_x="Data",
                                  point_radius_unit_mode_y="Data", point_radius=dict(size_mode="UniformSize", size_params=0.2),
                                  fill_color=rgb(0, 128, 0))
    if kind == "a rectangle's border right of the right edge":
        return "RectLayer", dict(position_x0=col([1 + 3 * px]), position_y0=col([0.2]), position_x1=col([1.5]),
                                 position_y1=col([0.8]), fill_color=rgb(0, 0, 255), stroke_color=rgb(255, 0, 0),
                                 stroke_width=dict(size_mode="UniformSize", size_params=12))
    if kind == "a text standing below the bottom edge":
        return "TextLayer", dict(text_vec=["Wy"], position_x=col([0.3]), position_y=col([-5 * px]), text_size=24,
                                 text_baseline_mode="Bottom")
    if kind == "a turned text right of the right edge":
        return "TextLayer", dict(text_vec=["Reach"], position_x=col([1 + 6 * px]), position_y=col([0.5]), text_size=20,
                                 text_rotation=180)
    if kind == "a polygon's miter above the top edge":
        # A corner of 30 degrees pointing down at the view, 3 pixels above it: its miter
        # reaches 2 / sin(15 degrees), 7.7 pixels, past the corner.
        tip, spread = 1 + 3 * px, math.tan(math.radians(15)) * 0.5
        return "PolygonLayer", dict(polygons=col([0.5, tip, 0.5 + spread, tip + 0.5, 0.5 - spread, tip + 0.5]),
                                    polygon_offsets=col([0, 3], "Uint32"), stroked=True,
                                    stroke_width=dict(size_mode="UniformSize", size_params=4), stroke_color=rgb(0, 0, 0))
    if kind == "a curve's round cap left of the left edge":
        return "CurveLayer", dict(commands=[["move_to", -0.5, 0.4], ["line_to", -4 * px, 0.6], ["line_to", -0.4, 0.9]],
                                  stroke_width=dict(size_mode="UniformSize", size_params=14), stroke_color=rgb(90, 0, 90))
    raise KeyError(kind)


REACHING = ["a thick line above the top edge", "a disc left of the left edge", "a square left of the left edge",
            "a disc of a radius in data units below the bottom edge", "a rectangle's border right of the right edge",
            "a text standing below the bottom edge", "a turned text right of the right edge",
            "a polygon's miter above the top edge", "a curve's round cap left of the left edge"]


@pytest.mark.parametrize("kind", REACHING)
async def test_marks_reaching_into_the_view_from_beyond_it_still_draw_there(k, kind):
    entry = reaching(kind)
    out = await k.render_py(**layers(entry, width=N, height=N, aspect_ratio_mode="Ignore"))
    # The same mark in a view WIDE times as wide about the same middle, at the same scale,
    # where it lies inside: nothing is left out there. Its middle is this view.
    half = (WIDE - 1) / 2
    ref = await k.render_py(**layers(entry, width=WIDE * N, height=WIDE * N, aspect_ratio_mode="Ignore",
                                     camera_view=camera_view(-half, -half, 1 + half, 1 + half)))
    got = np.frombuffer(out[:-1], np.uint8).reshape(N, N, 4).astype(int)
    wide = np.frombuffer(ref[:-1], np.uint8).reshape(WIDE * N, WIDE * N, 4).astype(int)
    want = wide[N:2 * N, N:2 * N]
    assert want[:, :, 3].sum() > 255 * 4, "the mark reaches into the view"
    # The two place the mark from clip coordinates that round apart by a few units in
    # the last place: an edge pixel's coverage may differ by a step.
    assert np.abs(got - want).max() <= 2 and abs(got[:, :, 3].sum() - want[:, :, 3].sum()) <= 255, kind
