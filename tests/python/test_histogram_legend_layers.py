"""Histograms and legends through the real request path: exact SVG bars, images, circles
and texts, extents, GPU against CPU counting, raster colours against the SVG, errors."""
import base64
import io
import itertools
import random
import re
import xml.etree.ElementTree as ET

import numpy as np
import pytest
from PIL import Image

from conftest import layers
from svg_raster import ink_box, paint_svg

SVG_NS = "{http://www.w3.org/2000/svg}"


def groups(svg_bytes):
    """Every group that holds marks, in document order: [(tag, attributes, text)]."""
    root = ET.fromstring(svg_bytes[:-1].decode())
    out = []
    for g in root.iter(SVG_NS + "g"):
        if not re.fullmatch(r"translate\(([^,]+),([^)]+)\)", g.get("transform", "")):
            continue
        out.append([(el.tag[len(SVG_NS):], el.attrib, el.text) for el in g])
    return out


def rects(group):
    return [tuple(float(a[n]) for n in ("x", "y", "width", "height")) for tag, a, _ in group if tag == "rect"]


def fills(group):
    return {a["fill"] for tag, a, _ in group if tag == "rect"}


def lines(group):
    return [tuple(float(a[n]) for n in ("x1", "y1", "x2", "y2")) for tag, a, _ in group if tag == "line"]


def texts(group):
    return [(t, float(a["x"]), float(a["y"]), a["text-anchor"], a["dominant-baseline"])
            for tag, a, t in group if tag == "text"]


def camera(x_range, y_range):
    """A camera that shows data x in x_range and y in y_range on the whole plot (Ignore)."""
    (a, b), (c, d) = x_range, y_range
    sx, sy = 1 / (b - a), 1 / (d - c)
    return [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, -1 - sx * (2 * a - 1), -1 - sy * (2 * c - 1), 0, 1]


W, H = 200, 100


def expected_bars(edges, counts, x_range, y_range, gap=1.0):
    """SVG rects (x, y, width, height) of vertical bars over the bins between consecutive
    edges, `gap` pixels apart, on a W x H plot showing x_range by y_range."""
    (a, b), (c, d) = x_range, y_range
    px = lambda x: (x - a) / (b - a) * W
    py = lambda y: H - (y - c) / (d - c) * H
    out = []
    for lo, hi, count in zip(edges, edges[1:], counts):
        x0 = px(lo) + gap / 2
        width = max(px(hi) - px(lo) - gap, 0)
        out.append((x0, py(count), width, py(0) - py(count)))
    return out


def assert_rects(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g == pytest.approx(w, abs=1e-3)


async def svg(k, *entries, **kw):
    doc = dict(width=W, height=H, aspect_ratio_mode="Ignore", format="Vector")
    doc.update(kw)
    return await k.render_py(**layers(*entries, **doc))


_histogram_ids = itertools.count()


def histogram(**params):
    # A fresh layer id for each, so that no test finds another's remembered range and counts.
    p = dict(layer_id=f"h{next(_histogram_ids)}", orientation="Vertical", data=[1, 2, 2, 3], num_bins=2)
    p.update(params)
    return ("HistogramLayer", p)


# ---- Histogram ----------------------------------------------------------------------------

@pytest.mark.parametrize("label, params, x_range, edges, counts", [
    ("range from the data: 3 falls into the last bin", {}, (1, 3), [1, 2, 3], [1, 3]),
    ("range given", dict(data_min=0, data_max=4), (0, 4), [0, 2, 4], [1, 3]),
    ("only data_min is ignored", dict(data_min=-5), (1, 3), [1, 2, 3], [1, 3]),
    ("values on the bin edges and at the maximum", dict(data=[0, 1, 2, 3, 4, 4], num_bins=4), (0, 4),
     [0, 1, 2, 3, 4], [1, 1, 1, 3]),
])
async def test_histogram_bars(k, label, params, x_range, edges, counts):
    y_range = (0, 4)
    # The counts are remembered by layer id, not by data: each case has its own id, or a
    # worker thread that drew an earlier case would draw its bars again.
    got = groups(await svg(k, histogram(layer_id=label, **params), camera_view=camera(x_range, y_range)))
    bars, value_line, value_text, quantity_line, quantity_text = got
    assert_rects(rects(bars), expected_bars(edges, counts, x_range, y_range))
    assert fills(bars) == {"rgb(76, 120, 168)"}
    # The axes follow the visible bounds: the bins along the bottom, the counts up the left.
    assert texts(value_text)[0][0] == str(x_range[0]) and texts(value_text)[-1][0] == str(x_range[1])
    assert [t[0] for t in texts(quantity_text)] == ["0", "0.50", "1", "1.50", "2", "2.50", "3", "3.50", "4"]


async def test_equal_values_land_in_bin_zero(k):
    got = groups(await svg(k, histogram(layer_id="equal values", data=[5, 5, 5], num_bins=3, fill_color=[1, 2, 3]),
                           camera_view=camera((4, 6), (0, 4))))
    # A range of width 0 has steps of 0: the bars stand at 5 without width.
    assert_rects(rects(got[0]), [(100, 25, 0, 75), (100, 100, 0, 0), (100, 100, 0, 0)])
    assert fills(got[0]) == {"rgb(1, 2, 3)"}


async def test_histogram_on_gpu_and_cpu_gives_the_same_bars(k):
    rng = random.Random(7)
    data = [rng.gauss(0, 1) for _ in range(5000)] + [-3, -1.5, 0, 1.5, 3, 3, 3]
    for params in (dict(data=data, num_bins=256), dict(data=data, num_bins=4, data_min=-3, data_max=3),
                   dict(data=[0, 1, 2, 3, 4, 4], num_bins=4), dict(data=[0.25, 0.5, 0.75, 1.0], num_bins=3)):
        entry = histogram(**params)
        # Framed so that every bar stands in view: the SVG leaves out those that cannot.
        view = camera((-5, 5), (0, 10000))
        gpu = await svg(k, entry, cache_enabled=False, camera_view=view)
        cpu = await svg(k, entry, cache_enabled=False, render_backend="Cpu", compute_backend="Cpu", camera_view=view)
        assert gpu == cpu, params["num_bins"]
        bars = rects(groups(gpu)[0])
        assert len(bars) == params["num_bins"]


async def test_counts_are_memoised_by_layer_id_and_data(k):
    """The memo keys name the data by its digest: the same layer id with other data is
    counted afresh, with the cache on or off."""
    first = groups(await svg(k, histogram(layer_id="memo-py", data=[0, 0, 0, 1])))
    second = groups(await svg(k, histogram(layer_id="memo-py", data=[0, 1, 1, 1])))
    uncached = groups(await svg(k, histogram(layer_id="memo-py", data=[0, 1, 1, 1]), cache_enabled=False))
    heights = lambda g: [round(r[3]) for r in rects(g[0])]
    assert heights(first) == [300, 100]
    assert heights(second) == [100, 300]
    assert heights(uncached) == [100, 300]


async def test_extents(k):
    entries = [
        ("PrecomputedHistogramLayer", dict(layer_id="v", bin_min=2, bin_max=6, quantity_min=-1, quantity_max=3,
                                           quantity=[5, 40])),
        ("PrecomputedHistogramLayer", dict(layer_id="hz", orientation="Horizontal", bin_min=2, bin_max=6,
                                           quantity_min=-1, quantity_max=3)),
        ("PrecomputedHistogramLayer", {}),
        histogram(),
    ]
    got = await k.extent_py(**layers(*entries))
    assert got["layer_results"] == [
        {"layer_id": "v", "x": (2.0, 6.0), "y": (-1.0, 3.0), "z": None},
        {"layer_id": "hz", "x": (-1.0, 3.0), "y": (2.0, 6.0), "z": None},
        {"layer_id": "", "x": (0.0, 1.0), "y": (0.0, 1.0), "z": None},
    ]


# ---- Precomputed histogram ----------------------------------------------------------------

def precomputed(**params):
    return ("PrecomputedHistogramLayer", params)


@pytest.mark.parametrize("label, params, bars", [
    # 50 bins of 2 pixels over 100 pixels; only two counts.
    ("defaults", dict(quantity=[0.5, 1.0]), [(0.5, 50, 1, 50), (2.5, 0, 1, 100)]),
    ("bar_margin 0", dict(quantity=[0.5, 1.0], bar_margin=0), [(0, 50, 2, 50), (2, 0, 2, 100)]),
    ("bar_margin wider than a bin", dict(quantity=[0.5, 1.0], bar_margin=3), [(1, 50, 0, 50), (3, 0, 0, 100)]),
    ("from quantity_min, unclamped", dict(num_bins=2, quantity=[0.25, 2], quantity_min=0.5, bar_margin=0),
     [(0, 50, 50, 25), (50, -100, 50, 150)]),
    ("num_bins 4294967295", dict(num_bins=4294967295, bin_max=4294967295 / 100, quantity=[0.5, 1.0], bar_margin=0),
     [(0, 50, 1, 50), (1, 0, 1, 100)]),
])
async def test_precomputed_bars(k, label, params, bars):
    got = groups(await svg(k, precomputed(**params), width=100, height=100))
    assert_rects(rects(got[0]), bars)


async def test_precomputed_groups_in_order_and_horizontal(k):
    got = groups(await svg(k, precomputed(num_bins=2, quantity=[1, 0.5], background_quantity=[0.5, 1, 1],
                                          background_fill_color=[9, 9, 9], bar_margin=0), width=100, height=100))
    assert [fills(g) for g in got[:2]] == [{"rgb(9, 9, 9)"}, {"rgb(76, 120, 168)"}]
    assert_rects(rects(got[0]), [(0, 50, 50, 50), (50, 0, 50, 100)])  # two bins: the third count is not drawn
    assert lines(got[2])[0] == (0, 100, 100, 100) and lines(got[4])[0] == (0, 100, 0, 0)  # bottom, then left
    assert len(got) == 6

    got = groups(await svg(k, precomputed(num_bins=2, quantity=[1, 0.5], orientation="Horizontal", bar_margin=0,
                                          fill_color=[1, 1, 1]), width=100, height=100))
    assert fills(got[0]) == {"rgb(1, 1, 1)"}
    assert_rects(rects(got[0]), [(0, 50, 100, 50), (0, 0, 50, 50)])
    assert lines(got[1])[0] == (0, 100, 0, 0) and lines(got[3])[0] == (0, 100, 100, 100)  # left, then bottom
    assert len(got) == 5


async def test_precomputed_bars_use_bounds_but_the_pixel_from_the_request(k):
    # The request's plot area is 50 pixels wide, so one pixel is 0.02 of data; the bars'
    # own bounds place them over the whole output.
    got = groups(await svg(k, precomputed(num_bins=2, quantity=[1, 1], bounds=dict(margin_left=0, margin_right=0)),
                           width=100, height=100, margin_left=25, margin_right=25))
    assert_rects(rects(got[0]), [(1, 0, 48, 100), (51, 0, 48, 100)])


# ---- Colormap legend ----------------------------------------------------------------------

async def ramp_group(k, params, **kw):
    out = await k.render_py(**layers(("LegendColormapQuantitativeLayer", params), format="Vector", **kw))
    root = ET.fromstring(out[:-1].decode())
    (image_group,) = [g for g in root.iter(SVG_NS + "g") if g.find(SVG_NS + "image") is not None]
    image = image_group.find(SVG_NS + "image")
    png = base64.b64decode(image.get("href")[len("data:image/png;base64,"):])
    return image_group.get("transform"), np.array(Image.open(io.BytesIO(png)).convert("RGB")), groups(out)


BOX = dict(margin_left=10, margin_right=10, margin_top=20)


async def test_colormap_legend_horizontal_box(k):
    params = dict(layer_id="cm", title="Expression", bounds=BOX)
    transform, png, got = await ramp_group(k, params, width=200, height=100)
    # SVG y runs down: the title hangs from y 20, the ramp spans y 36 .. 50, the axis at 52.
    assert texts(got[0]) == [("Expression", 10, 20, "start", "text-before-edge")]
    assert transform == "translate(10,36) scale(0.703125,14)" and png.shape == (1, 256, 3)
    assert lines(got[2]) == [(10, 52, 190, 52), (10, 52, 10, 58), (190, 52, 190, 58)]
    assert [t[:3] for t in texts(got[3])] == [("0", 10, 61), ("1", 190, 61)]


async def test_colormap_legend_vertical_box_and_scale_labels(k):
    params = dict(layer_id="cm", bounds=dict(BOX, margin_bottom=5), orientation="Vertical",
                  scale=dict(domain=[2, 8], range=[0, 1], clamp=False))
    transform, png, got = await ramp_group(k, params, width=200, height=100)
    assert len(got) == 3  # no title: ramp, axis line, labels
    assert transform == "translate(10,36) scale(14,0.23046875)" and png.shape == (256, 1, 3)
    assert lines(got[1])[0] == (26, 95, 26, 36)
    assert [t[:3] for t in texts(got[2])] == [("2", 35, 95), ("8", 35, 36)]


@pytest.mark.parametrize("orientation", ["Horizontal", "Vertical"])
@pytest.mark.parametrize("reverse", [False, True])
async def test_colormap_ramp_raster_shows_the_samples(k, orientation, reverse):
    """A ramp of exactly 256 pixels: pixel i of the raster is sample i of the SVG's image
    (whose bytes are the colormap's samples), from the low end unless reversed, upwards
    when vertical."""
    vertical = orientation == "Vertical"
    width, height = (60, 300) if vertical else (276, 60)
    bounds = dict(margin_left=10, margin_right=10, margin_top=20, margin_bottom=8)
    params = dict(colormap="Plasma", reverse=reverse, orientation=orientation, bounds=bounds)
    _, png, _ = await ramp_group(k, params, width=width, height=height)
    raster = await k.render_py(**layers(("LegendColormapQuantitativeLayer", params), width=width, height=height))
    img = np.frombuffer(raster[:-1], dtype=np.uint8).reshape(height, width, 4)
    if vertical:
        strip = img[36:36 + 256, 17, :3]  # rows 36 .. 291 from the top: samples 255 .. 0
        samples = png[:, 0, :]
    else:
        band = height - 20 - 16
        strip = img[height - band + 7, 10:266, :3]
        samples = png[0, :, :]
    assert np.array_equal(strip, samples)
    low = samples[-1] if vertical else samples[0]
    plasma_ends = {False: (13, 8, 135), True: (240, 249, 33)}
    assert tuple(low) == pytest.approx(plasma_ends[reverse], abs=2)


async def raster_and_painted_alpha(k, params, width, height):
    """The alpha of the raster and of the SVG as resvg paints it, rows top first."""
    entry = ("LegendColormapQuantitativeLayer", params)
    raster = await k.render_py(**layers(entry, width=width, height=height))
    svg = await k.render_py(**layers(entry, width=width, height=height, format="Vector"))
    img = np.frombuffer(raster[:-1], dtype=np.uint8).reshape(height, width, 4)
    return img[:, :, 3], paint_svg(svg[:-1].decode())[:, :, 3]


LONG = dict(domain=[0, 1536.23], range=[0, 1], clamp=False)
LONG_FIRST = dict(LONG, domain=[1536.23, 0])


@pytest.mark.parametrize("label, params, roomy, region, roomy_region", [
    # (left, right, top, bottom) of the text's region, rows from the top.
    ("end label at a right margin of 2", dict(bounds=dict(margin_left=10, margin_right=2, margin_top=20), scale=LONG),
     dict(margin_right=40), (150, 200, 59, 140), (110, 170, 59, 140)),
    ("start label at a left margin of 0", dict(bounds=dict(margin_left=0, margin_right=10, margin_top=20),
                                               scale=LONG_FIRST),
     dict(margin_left=30), (0, 40, 59, 140), (20, 60, 59, 140)),
    ("title wider than its box at the right edge",
     dict(bounds=dict(margin_left=150, margin_right=10, margin_top=20), title="log10 counts per million"),
     dict(margin_left=10), (0, 200, 18, 36), (0, 200, 18, 36)),
    ("vertical, bottom label at a bottom margin of 0",
     dict(bounds=dict(margin_left=10, margin_right=10, margin_top=20, margin_bottom=0), orientation="Vertical",
          scale=LONG_FIRST),
     dict(margin_bottom=10), (30, 200, 110, 140), (30, 200, 100, 135)),
])
async def test_colormap_legend_texts_that_would_leave_the_canvas_move_in_whole(k, label, params, roomy, region,
                                                                                roomy_region):
    """The text keeps the ink it has where it fits (the same legend in a roomier box): none
    of it is cut at the canvas edge, and the raster agrees with the SVG as resvg paints it."""
    width, height = 200, 140
    roomy_params = dict(params, bounds=dict(params["bounds"], **roomy))
    x0, x1, y0, y1 = region
    rx0, rx1, ry0, ry1 = roomy_region
    raster, painted = await raster_and_painted_alpha(k, params, width, height)
    roomy_raster, roomy_painted = await raster_and_painted_alpha(k, roomy_params, width, height)
    for name, got, whole in (("raster", raster, roomy_raster), ("svg", painted, roomy_painted)):
        box = ink_box(got[y0:y1, x0:x1], 96)
        whole_box = ink_box(whole[ry0:ry1, rx0:rx1], 96)
        assert box and whole_box, (label, name)
        assert box[1] - box[0] == pytest.approx(whole_box[1] - whole_box[0], abs=1), (label, name, box, whole_box)
        assert box[3] - box[2] == pytest.approx(whole_box[3] - whole_box[2], abs=1), (label, name, box, whole_box)
    got, want = ink_box(raster[y0:y1, x0:x1], 96), ink_box(painted[y0:y1, x0:x1], 96)
    assert all(abs(g - w) <= 1 for g, w in zip(got, want)), (label, got, want)


async def test_vertical_colormap_legend_top_label_keeps_clear_of_a_descending_title(k):
    # The title hangs from y 20 with descenders to about y 34; the top end label, centred
    # on the ramp's top at y 36, would reach up to about y 30 beside it.
    params = dict(bounds=dict(margin_left=10, margin_right=10, margin_top=20, margin_bottom=10),
                  orientation="Vertical", title="Typography", scale=dict(domain=[0, 8888], range=[0, 1], clamp=False))
    raster, painted = await raster_and_painted_alpha(k, params, 200, 120)
    for name, alpha in (("raster", raster), ("svg", painted)):
        # Over the label's columns, the title's ink rows, one blank row at least, then
        # the label's (which stays beside its tick).
        rows = np.flatnonzero((alpha[15:50, 35:65] >= 96).any(axis=1)) + 15
        breaks = np.flatnonzero(np.diff(rows) > 1)
        assert len(breaks) == 1, (name, rows)
        title_bottom, label_top = rows[breaks[0]], rows[breaks[0] + 1]
        assert label_top - title_bottom >= 2 and 30 <= label_top <= 36, (name, rows)
    got = groups(await svg(k, ("LegendColormapQuantitativeLayer", params), width=200, height=120))
    # Only the top label moved: the title and the bottom label stand where the box puts them.
    assert texts(got[0]) == [("Typography", 10, 20, "start", "text-before-edge")]
    (bottom, top) = texts(got[3])
    assert bottom[:3] == ("0", 35, 110) and top[0] == "8888" and top[1] == 35 and 36 < top[2] < 40


# ---- Point-size legend --------------------------------------------------------------------

def circles(group):
    return [tuple(round(float(a[n]), 4) for n in ("cx", "cy", "r")) for tag, a, _ in group if tag == "circle"]


R = (2, 4.6667, 7.3333, 10)
THIRDS = ["0", "0.33", "0.67", "1"]


@pytest.mark.parametrize("label, params, marks, labels", [
    ("defaults", {}, [(10, 10, R[0]), (40, 10, R[1]), (70, 10, R[2]), (100, 10, R[3])],
     [(t, x, 24, "middle", "text-before-edge") for t, x in zip(THIRDS, (10, 40, 70, 100))]),
    ("titled", dict(title="Size"), [(x, 26, r) for x, r in zip((10, 40, 70, 100), R)],
     [(t, x, 40, "middle", "text-before-edge") for t, x in zip(THIRDS, (10, 40, 70, 100))]),
    ("vertical", dict(orientation="Vertical"), [(10, 100 - y, r) for y, r in zip((0, 30, 60, 90), R)],
     [(t, 24, 100 - y, "start", "middle") for t, y in zip(THIRDS, (0, 30, 60, 90))]),
])
async def test_point_size_legend_layouts(k, label, params, marks, labels):
    got = groups(await svg(k, ("LegendPointSizeQuantitativeLayer", dict(layer_id="ps", **params)), width=150,
                           height=100))
    if "title" in params:
        assert texts(got.pop(0)) == [("Size", 0, 0, "start", "text-before-edge")]
    assert circles(got[0]) == [tuple(round(v, 4) for v in m) for m in marks]
    assert {a["fill"] for _, a, _ in got[0]} == {"rgb(120, 120, 120)"}
    assert texts(got[1]) == labels


async def test_point_size_markers_and_labels_on_the_raster(k):
    params = ("LegendPointSizeQuantitativeLayer", dict(point_color=[200, 0, 0], point_shape_mode="Square"))
    raster = await k.render_py(**layers(params, width=150, height=100))
    img = np.frombuffer(raster[:-1], dtype=np.uint8).reshape(100, 150, 4)
    # SVG squares of side 2r centred at (x, 10): their centres are the point colour.
    for x, r in zip((10, 40, 70, 100), R):
        assert tuple(img[10, x]) == (200, 0, 0, 255)
        assert img[10, int(x + r + 2), 3] == 0  # outside the marker
    # Each label hangs below y 24, centred on its marker: dark glyph pixels there, none
    # far from it.
    for x in (10, 40, 70, 100):
        patch = img[24:38, max(x - 12, 0):x + 12]
        assert (patch[..., 3] > 128).any()
    assert not (img[24:38, 115:150, 3] > 0).any()


async def test_point_size_labels_wider_than_the_markers_keep_apart(k):
    # Radii 1 to 3 leave markers 2 r + 10 = 16 px apart, less than a label such as
    # "1.67e6" needs: the row widens to the widest label plus the gap, so the labels'
    # ink keeps apart; markers stay centred over their labels.
    params = ("LegendPointSizeQuantitativeLayer",
              dict(layer_id="ps", scale={"domain": [1e6, 3e6], "range": [1, 3], "clamp": False},
                   point_color=[200, 0, 0]))
    got = groups(await svg(k, params, width=300, height=60))
    xs = [c[0] for c in circles(got[0])]
    labels = texts(got[1])
    assert [t[0] for t in labels] == ["1.00e6", "1.67e6", "2.33e6", "3.00e6"]
    assert [round(t[1], 4) for t in labels] == xs
    assert 40 < xs[1] - xs[0] < 50
    raster = await k.render_py(**layers(params, width=300, height=60))
    img = np.frombuffer(raster[:-1], dtype=np.uint8).reshape(60, 300, 4)
    # Blank columns halfway between neighbouring labels, over the labels' rows.
    inked = (img[10:30, :, 3] > 0).any(axis=0)
    assert inked.sum() > 60
    assert not any(inked[int((a + b) / 2) - 2:int((a + b) / 2) + 3].any() for a, b in zip(xs, xs[1:]))


# ---- Errors ---------------------------------------------------------------------------------

@pytest.mark.parametrize("entry, message", [
    (("HistogramLayer", {}), "missing field `layer_id`"),
    (("HistogramLayer", dict(layer_id="h", data=[1], num_bins=1)), "missing field `orientation`"),
    (("HistogramLayer", dict(layer_id="h", orientation="Vertical", num_bins=1)), "missing field `data`"),
    (("HistogramLayer", dict(layer_id="h", orientation="Vertical", data=[1])), "missing field `num_bins`"),
    (("HistogramLayer", ["h", None, "Vertical", [1], 2]),
     "invalid length 5, expected struct HistogramLayerParams with 8 elements"),
    (("HistogramLayer", "h"), "invalid type: string \"h\", expected struct HistogramLayerParams"),
    (histogram(num_bins=0), "HistogramLayer num_bins must be between 1 and 256 (got 0)"),
    (histogram(num_bins=257), "HistogramLayer num_bins must be between 1 and 256 (got 257)"),
    (("PrecomputedHistogramLayer", 3), "invalid type: integer `3`, expected struct PrecomputedHistogramLayerParams"),
    (("PrecomputedHistogramLayer", dict(quantity=[True])), "invalid type: boolean `true`, expected a finite number"),
    (("LegendColormapQuantitativeLayer", dict(colormap="Rainbow")), "unknown variant `Rainbow`"),
    (("LegendColormapQuantitativeLayer", 1),
     "invalid type: integer `1`, expected struct LegendColormapQuantitativeLayerParams"),
    (("LegendPointSizeQuantitativeLayer", dict(num_steps=1)),
     "LegendPointSizeQuantitativeLayer num_steps must be >= 2 (got 1), so both ends of the domain are represented"),
    (("LegendPointSizeQuantitativeLayer", dict(num_steps=10**12)),
     "LegendPointSizeQuantitativeLayer num_steps must be <= 1000000 (got 1000000000000)"),
    (("LegendPointSizeQuantitativeLayer", "x"),
     "invalid type: string \"x\", expected struct LegendPointSizeQuantitativeLayerParams"),
])
async def test_errors(k, entry, message):
    with pytest.raises(k.TaskPanicError) as e:
        await k.render_py(**layers(entry, format="Vector"))
    assert message in str(e.value)
