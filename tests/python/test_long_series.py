"""A long series drawn through fewer vertices: a LineLayer of chained segments or a
CurveLayer of line_to commands that outnumber four times the plot area's width and height
hands the GPU only the vertices its stroke needs. The reference is the same series cut
into pieces short enough to be drawn whole, one layer each: opaque pieces that share their
ends paint what one layer of them paints."""
import numpy as np
import pytest

from conftest import layers, rgb, uniform_size
from svg_raster import paint_svg


W, H = 200, 100
PIECE = 500  # segments a piece: below 4 x (W + H)


def shape(name, n):
    """n points of a series in the unit square."""
    s = np.linspace(0.0, 1.0, n)
    if name == "minutes":  # a random walk, a scribble of 200 samples a column
        y = np.cumsum(np.random.default_rng(3).standard_normal(n))
        return s, (y - y.min()) / (y.max() - y.min())
    if name == "sine":  # smooth and steep: chords of a curve
        return s, 0.5 + 0.45 * np.sin(40 * s)
    r = 0.05 + 0.4 * s  # a spiral: every direction, many times
    return 0.5 + r * np.cos(15 * np.pi * s), 0.5 + r * np.sin(15 * np.pi * s)


def column(values):
    return {"dtype": "Float64", "values": memoryview(np.ascontiguousarray(values, np.float64))}


def layer(kind, x, y, width, **style):
    style = dict(stroke_width=uniform_size(width), stroke_color=rgb(31, 119, 180)) | style
    if kind == "LineLayer":
        return kind, dict(source_position_x=column(x[:-1]), source_position_y=column(y[:-1]),
                          target_position_x=column(x[1:]), target_position_y=column(y[1:]), **style)
    commands = [["line_to", a, b] for a, b in zip(x.tolist(), y.tolist())]
    commands[0][0] = "move_to"
    return kind, dict(commands=commands, subdivisions=1, **style)


def pieces(kind, x, y, width, **style):
    """The series cut into layers of PIECE segments, each starting where the one before ends."""
    return [layer(kind, x[i:i + PIECE + 1], y[i:i + PIECE + 1], width, **style) for i in range(0, len(x) - 1, PIECE)]


async def picture(k, *entries):
    doc = layers(*entries, width=W, height=H, aspect_ratio_mode="Ignore")
    return np.frombuffer((await k.render_py(**doc))[:-1], np.uint8).reshape(H, W, 4)


def beside(painted):
    """The pixels painted or next to one that is (of eight neighbours)."""
    padded = np.pad(painted, 1)
    out = np.zeros_like(painted)
    for dy in range(3):
        for dx in range(3):
            out |= padded[dy:dy + H, dx:dx + W]
    return out


def apart(painted, other):
    """How many pixels `painted` holds with no pixel of `other` on or beside them."""
    return int((painted & ~beside(other)).sum())


def differences(got, want):
    """How many pixels differ, how many of those lie off the stroke's rim (a pixel one
    picture paints with no pixel of the other one beside it), and how many the reference
    paints."""
    differ = np.any(got != want, axis=2)
    a, b = got[..., 3] > 0, want[..., 3] > 0
    return int(differ.sum()), apart(a, b) + apart(b, a), int(b.sum())


# The most pixels that may differ, of those the reference paints. A line layer's segments
# have flat ends and no joins: a dense series of them turns like a round-joined stroke,
# its chords notch the outside of every turn (about half a square of the half width per
# radian turned), and the dense series itself leaves pixels of its rim unpainted between
# segments that do not quite meet, which its chords fill.
LIMITS = {"LineLayer": 0.035, "CurveLayer": 0.015}


# Wide strokes too, where a flat end at an angle reaches far past its vertex, and the flat
# ends of a dense turn fan out across the stroke into slivers.
WIDTHS = [("LineLayer", w) for w in (1, 3, 10, 30)] + [("CurveLayer", w) for w in (1, 3, 10, 16, 30, 60)]


async def assert_rim_alone_differs(k, kind, x, y, width, least_painted):
    """The series drawn whole paints what its pieces paint, drawn vertex by vertex, but at
    the rim: no pixel off it, and at most LIMITS of those the pieces paint on it."""
    whole = await picture(k, layer(kind, x, y, width))
    differ, off_rim, painted = differences(whole, await picture(k, *pieces(kind, x, y, width)))
    assert painted > least_painted
    assert off_rim == 0
    assert differ <= LIMITS[kind] * painted, (differ, painted)


@pytest.mark.parametrize("name", ["minutes", "sine", "spiral"])
@pytest.mark.parametrize("kind, width", WIDTHS)
async def test_a_long_series_paints_what_its_pieces_paint_but_at_its_rim(k, kind, name, width):
    x, y = shape(name, 40_000)
    await assert_rim_alone_differs(k, kind, x, y, width, 1000)


@pytest.mark.parametrize("width", [3, 10, 30])
async def test_a_dense_scribble_drawn_wide_paints_what_its_pieces_paint_but_at_its_rim(k, width):
    # 2,000 steps of a random walk in each of 20 columns: every pass up or down a column
    # leaves slivers where its steps are short, which the other passes paint over.
    x, y = shape("minutes", 40_000)
    await assert_rim_alone_differs(k, "LineLayer", 0.45 + 0.1 * x, y, width, 500)


@pytest.mark.parametrize("width", [0, -5, -1e300])
@pytest.mark.parametrize("units", ["Pixels", "Data", "Normalized"])
@pytest.mark.parametrize("kind", ["LineLayer", "CurveLayer"])
async def test_a_long_series_of_no_width_paints_nothing(k, kind, units, width):
    # A negative width, in any unit, draws nothing, as no width does; the vertices chosen
    # for such a stroke are neither to be seen nor to take long.
    x, y = shape("minutes", 40_000)
    entry = layer(kind, x, y, width, stroke_width_unit_mode=units)
    raster = await picture(k, entry)
    svg = await k.render_py(**layers(entry, width=W, height=H, aspect_ratio_mode="Ignore", format="Vector"))
    painted = (raster[..., 3] > 0).sum(), (paint_svg(svg[:-1].decode())[..., 3] > 0).sum()
    assert tuple(map(int, painted)) == (0, 0), "raster and SVG pixels painted"


def leaning_chord(steps=1201):
    """Up and down x = 40.6 pixels between y = 10 and 30, then up to (40.95, 29.5) beside
    the top, every vertex in one column strip: drawn through fewer vertices, the chord from
    the top to the last vertex leans where every segment stood upright."""
    y = np.where(np.arange(steps) % 2 == 0, 10.0, 30.0)
    return np.append(np.full(steps, 40.6), 40.95), np.append(y, 29.5)


@pytest.mark.parametrize("width", [10, 20, 30])
async def test_a_leaning_chord_paints_no_farther_than_the_segments_it_stands_for(k, width):
    x, y = leaning_chord()
    pixels = dict(data_unit_mode_x="Pixels", data_unit_mode_y="Pixels")
    whole = await picture(k, layer("LineLayer", x, y, width, **pixels))
    _, off_rim, _ = differences(whole, await picture(k, *pieces("LineLayer", x, y, width, **pixels)))
    assert off_rim == 0
    # The SVG writes every segment: as resvg paints it, it agrees but at the rim.
    doc = layers(layer("LineLayer", x, y, width, **pixels), width=W, height=H, format="Vector")
    svg = paint_svg((await k.render_py(**doc))[:-1].decode())[..., 3]
    painted = whole[..., 3] > 0
    assert (apart(painted, svg > 0), apart(svg >= 128, painted)) == (0, 0)


async def test_a_short_series_is_drawn_vertex_by_vertex(k):
    for kind in ("LineLayer", "CurveLayer"):
        x, y = shape("minutes", PIECE + 1)
        whole = await picture(k, layer(kind, x, y, 1))
        assert (whole == await picture(k, *pieces(kind, x, y, 1))).all(), kind


async def test_segments_drawn_alike_share_a_run_and_others_do_not(k):
    # A colour for every five segments: each five keep their own runs. Translucent
    # segments, which composite where they overlap, are drawn one by one, to the byte.
    x, y = shape("minutes", 40_000)
    codes = np.arange(len(x) - 1) // 5 % 3

    def colour(first=0, last=None):
        return {"color_mode": "Categorical", "color_params": {"codes": column(codes[first:last]), "colormap": "Set1"}}

    whole = await picture(k, layer("LineLayer", x, y, 1, stroke_color=colour()))
    reference = await picture(k, *[layer("LineLayer", x[i:i + PIECE + 1], y[i:i + PIECE + 1], 1,
                                         stroke_color=colour(i, i + PIECE)) for i in range(0, len(x) - 1, PIECE)])
    differ, off_rim, painted = differences(whole, reference)
    assert off_rim == 0 and differ <= LIMITS["LineLayer"] * painted, (differ, painted)

    translucent = {"opacity_mode": "UniformOpacity", "opacity_params": 0.4}
    whole = await picture(k, layer("LineLayer", x, y, 1, stroke_opacity=translucent))
    assert (whole == await picture(k, *pieces("LineLayer", x, y, 1, stroke_opacity=translucent))).all()


async def test_the_svg_and_picks_still_read_every_segment(k):
    x, y = shape("minutes", 4_001)
    entry = layer("LineLayer", x, y, 1)
    doc = layers(entry, width=W, height=H, aspect_ratio_mode="Ignore", format="Vector")
    svg = (await k.render_py(**doc))[:-1].decode()
    assert svg.count("<line") == 4_000
    doc.pop("format")
    # The nearest segment to a point, however close its neighbours lie.
    i = 2_345
    qx, qy = (x[i] + x[i + 1]) / 2, (y[i] + y[i + 1]) / 2
    answer = await k.pick_py(qx * W, qy * H, **doc)
    assert answer["layer_results"][0]["info"]["index"] == str(i)
