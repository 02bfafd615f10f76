"""RectLayer through the real request path: GPU pixels, SVG output against the raster,
picks and errors."""
import xml.etree.ElementTree as ET

import numpy as np
import pytest

from conftest import col, layers, rgb, uniform_size
from svg_raster import NS, compare, paint_svg, raster_and_svg, split_case

W, H = 160, 120


def pixel_rects(x0, y0, x1, y1, **kw):
    return dict(position_x0=col(x0), position_y0=col(y0), position_x1=col(x1), position_y1=col(y1),
                data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", **kw)


async def raster(k, *entries, width=W, height=H, **kw):
    out = await k.render_py(**layers(*entries, width=width, height=height, **kw))
    assert len(out) == 4 * width * height + 1
    return out[:-1]


def pixel(img, x, y_top, width=W):
    o = (y_top * width + x) * 4
    return tuple(img[o:o + 4])


def covered(img, width=W, height=H, color=None):
    """(x0, y0, x1, y1) bounds and count of the pixels drawn (or of one colour), y from the top."""
    pts = [(x, y) for y in range(height) for x in range(width)
           if (pixel(img, x, y, width)[3] if color is None else pixel(img, x, y, width) == color)]
    if not pts:
        return None, 0
    xs, ys = [p[0] for p in pts], [p[1] for p in pts]
    return (min(xs), min(ys), max(xs) + 1, max(ys) + 1), len(pts)


RED, BLUE = (255, 0, 0, 255), (0, 0, 255, 255)
BORDERED = pixel_rects([30], [40], [130], [80], stroke_width=uniform_size(10), fill_color=rgb(255, 0, 0),
                       stroke_color=rgb(0, 0, 255))


async def test_border_is_centred_on_the_edge(k):
    # 100 x 40 px with a 10 px border: 110 x 50 px covered, a 90 x 30 px fill inside.
    img = await raster(k, ("RectLayer", BORDERED))
    assert covered(img) == ((25, 35, 135, 85), 110 * 50)
    assert covered(img, color=RED) == ((35, 45, 125, 75), 90 * 30)
    assert covered(img, color=BLUE)[1] == 110 * 50 - 90 * 30
    swapped = pixel_rects([130], [80], [30], [40], stroke_width=uniform_size(10), fill_color=rgb(255, 0, 0),
                          stroke_color=rgb(0, 0, 255))
    assert await raster(k, ("RectLayer", swapped)) == img


async def test_without_border_the_quad_is_the_rectangle(k):
    # Edges on pixel centres: the rasteriser's rule decides the edge pixels, but none of
    # them turns into a border.
    img = await raster(k, ("RectLayer", pixel_rects([10, 50.5], [10, 10.5], [40, 80.5], [30, 30.5],
                                                    fill_color=rgb(255, 0, 0))))
    assert covered(img, color=RED)[1] == covered(img)[1] == 30 * 20 * 2


@pytest.mark.parametrize("label, corners", [
    ("zero width", ([50], [20], [50], [80])),
    ("zero height", ([20], [50], [80], [50])),
])
async def test_a_rectangle_without_area_draws_nothing(k, label, corners):
    params = pixel_rects(*corners, stroke_width=uniform_size(6), fill_color=rgb(255, 0, 0))
    assert not any(await raster(k, ("RectLayer", params))), label


async def test_rectangles_with_a_corner_off_every_scale_draw_what_they_cover(k):
    # A corner at 1e300, past the 32-bit range: the raster clamps it to the view in double
    # first, so a rectangle from x = 60 to 1e300 covers the view right of 60 (and one from
    # -1e300 the view left of it), and one without height, far above the view, draws
    # nothing; the SVG writes them clamped as the raster draws them, and leaves out the
    # one that cannot touch the view. The rectangles around them draw exactly as they do
    # alone.
    good = pixel_rects([10, 90, 60, -W], [10, 60, 20, 20], [40, 150, 2 * W, 60], [30, 110, 40, 40],
                       fill_color=rgb(255, 0, 0))
    big = 1e300
    with_degenerate = pixel_rects([10, big, 50, -big, 90], [10, 20, big, 20, 60], [40, 60, 70, 60, 150],
                                  [30, 40, big, 40, 110], fill_color=rgb(255, 0, 0))
    for key in ("position_x0", "position_y0", "position_x1", "position_y1"):
        with_degenerate[key]["dtype"] = "Float64"
    alone = await raster(k, ("RectLayer", good))
    assert await raster(k, ("RectLayer", with_degenerate)) == alone
    svg = await k.render_py(**layers(("RectLayer", with_degenerate), width=W, height=H, format="Vector"))
    rects = [dict(el.attrib) for el in ET.fromstring(svg[:-1].decode()).iter(NS + "rect")
             if "fill" in el.attrib]
    assert [(r["x"], r["width"], r["height"]) for r in rects] == [
        ("10", "30", "20"), ("60", "262", "20"), ("-162", "222", "20"), ("90", "60", "50")]
    compared, bad, _ = compare(alone, W, H, svg[:-1].decode())
    assert bad == [] and compared > W * H * 0.8, (compared, bad)


DBL_MAX = 1.7976931348623157e308


@pytest.mark.parametrize("x, y, painted", [
    ((0, 10), (0, 1e308), (0, 64, 0, 64)),
    ((-1, 2), (-1e308, 1e308), (0, 64, 0, 64)),
    ((-1e308, 1e308), (0, 10), (0, 64, 0, 64)),
    ((-DBL_MAX, DBL_MAX), (-1, 2), (0, 64, 0, 64)),
    ((-DBL_MAX, DBL_MAX), (-DBL_MAX, DBL_MAX), (0, 64, 0, 64)),
    ((0.25, 0.75), (0.5, 1e308), (16, 48, 0, 32)),
    ((-DBL_MAX, 0.5), (-1, 0.25), (0, 32, 48, 64)),
], ids=["0..10 x 0..1e308", "-1..2 x +-1e308", "+-1e308 x 0..10", "+-DBL_MAX x -1..2", "+-DBL_MAX x +-DBL_MAX",
        "in part: 0.25..0.75 x 0.5..1e308", "in part: -DBL_MAX..0.5 x -1..0.25"])
async def test_a_rectangle_reaching_the_largest_doubles_paints_what_it_covers(k, x, y, painted):
    """Corners at 1e308 and the largest double over the view [0, 1]^2, where a corner's
    placement overflows on its own axis only: the raster and the SVG, as a renderer paints
    it, cover every pixel of the rectangle in the view (columns x0..x1, rows y0..y1 from
    the top) and nothing else."""
    n = 64
    entry = ("RectLayer", dict(position_x0=col([x[0]], "Float64"), position_x1=col([x[1]], "Float64"),
                               position_y0=col([y[0]], "Float64"), position_y1=col([y[1]], "Float64"),
                               fill_color=rgb(255, 0, 0)))
    raster_bytes, svg = await raster_and_svg(k, entry, n, n, {})
    want = np.zeros((n, n), bool)
    want[painted[2]:painted[3], painted[0]:painted[1]] = True
    for label, alpha in [("raster", np.frombuffer(bytes(raster_bytes), np.uint8).reshape(n, n, 4)[:, :, 3]),
                         ("SVG", paint_svg(svg)[:, :, 3])]:
        assert ((alpha == 255) == want).all() and ((alpha == 0) == ~want).all(), (
            f"{label}: {(alpha == 255).sum()} pixels painted, {want.sum()} covered")


async def test_normalized_and_data_border_widths(k):
    # Normalized 0.05 of a 120 px plot is 6 px. A data width is measured by its height on
    # the GPU: Ignore on 160 x 120 makes 0.1 data units 12 px high (and 16 px wide).
    norm = pixel_rects([40], [30], [120], [90], stroke_width=uniform_size(0.05), stroke_width_unit_mode="Normalized",
                       stroke_color=rgb(0, 0, 255), fill_color=rgb(255, 0, 0))
    img = await raster(k, ("RectLayer", norm))
    assert covered(img) == ((37, 27, 123, 93), 86 * 66)
    assert covered(img, color=RED) == ((43, 33, 117, 87), 74 * 54)

    data = dict(position_x0=col([0.25]), position_y0=col([0.25]), position_x1=col([0.75]), position_y1=col([0.75]),
                stroke_width=uniform_size(0.1), stroke_width_unit_mode="Data", stroke_color=rgb(0, 0, 255),
                fill_color=rgb(255, 0, 0))
    img = await raster(k, ("RectLayer", data), aspect_ratio_mode="Ignore")
    assert covered(img) == ((34, 24, 126, 96), 92 * 72)
    svg = await k.render_py(**layers(("RectLayer", data), width=W, height=H, aspect_ratio_mode="Ignore",
                                     format="Vector"))
    # SVG measures it by its height too.
    assert 'stroke-width="12"' in svg[:-1].decode()


async def test_quantitative_fill_and_stroke_share_one_colormap(k):
    values = col([0.0, 1.0])
    params = pixel_rects([10, 90], [10, 10], [70, 150], [110, 110], stroke_width=uniform_size(8),
                         fill_color={"color_mode": "Quantitative", "color_params": {"values": values, "colormap": "Viridis"}},
                         stroke_color={"color_mode": "Quantitative",
                                       "color_params": {"values": values, "colormap": "Viridis", "reverse": True}})
    img = await raster(k, ("RectLayer", params))
    viridis_0, viridis_1 = (0x44, 0x01, 0x54, 255), (0xFD, 0xE7, 0x25, 255)
    assert all(abs(a - b) <= 1 for a, b in zip(pixel(img, 40, 60), viridis_0))
    assert all(abs(a - b) <= 1 for a, b in zip(pixel(img, 8, 60), viridis_1))
    assert all(abs(a - b) <= 1 for a, b in zip(pixel(img, 120, 60), viridis_1))
    assert all(abs(a - b) <= 1 for a, b in zip(pixel(img, 88, 60), viridis_0))


def per_element_styles(n):
    return dict(
        fill_color={"color_mode": "Quantitative",
                    "color_params": {"values": col([i / (n - 1) for i in range(n)]), "colormap": "Viridis"}},
        fill_opacity={"opacity_mode": "InstancedOpacity",
                      "opacity_params": {"values": col([1.0, 0.6, 1.0, 0.8, 0.5, 1.0][:n])}},
        stroke_width={"size_mode": "InstancedSize", "size_params": {"values": col([2, 3, 0, 4, 2, 3][:n])}},
        stroke_color={"color_mode": "Categorical",
                      "color_params": {"codes": col(list(range(n)), "Int32"), "colormap": "Category10"}},
        filtering_criteria=[{"criteria_mode": "Quantitative",
                             "criteria_params": {"values": col(list(range(n))), "max": n - 1.5}}],
        selection_criteria=[{"criteria_mode": "Categorical",
                             "criteria_params": {"codes": col([1, 0] * (n // 2), "Uint8"), "included_codes": [1]}}],
        background_fill_color=[30, 200, 90],
        background_fill_opacity=0.4,
        enable_background_fill_opacity=True,
        background_stroke_width=1.5,
        enable_background_stroke_width=True,
    )


CAMERA = [1.3, 0, 0, 0, 0, 1.3, 0, 0, 0, 0, 1, 0, -0.15, 0.1, 0, 1]
MODEL = [0.8, 0, 0, 0, 0, 1.1, 0, 0, 0, 0, 1, 0, 0.05, -0.04, 0, 1]
XS0, XS1 = [0.05, 0.3, 0.5, 0.62, 0.2, 0.75], [0.25, 0.42, 0.58, 0.9, 0.45, 0.95]
YS0, YS1 = [0.1, 0.5, 0.2, 0.6, 0.7, 0.05], [0.4, 0.9, 0.45, 0.8, 0.95, 0.3]


@pytest.mark.parametrize("label, units, doc", [
    ("Data, Contain, camera, margins", ("Data", "Data"),
     dict(aspect_ratio_mode="Contain", camera_view=CAMERA, margin_left=12, margin_top=8, margin_right=6, margin_bottom=14)),
    ("Data, Cover, model matrix", ("Data", "Data"), dict(aspect_ratio_mode="Cover", model_matrix=MODEL)),
    ("Data, Ignore, Data border widths", ("Data", "Data"), dict(aspect_ratio_mode="Ignore", stroke_width_unit_mode="Data")),
    ("x Pixels, y Data through the camera", ("Pixels", "Data"), dict(camera_view=CAMERA, margin_left=10)),
    ("x Data, y Normalized, Normalized borders", ("Data", "Normalized"),
     dict(aspect_ratio_mode="Cover", stroke_width_unit_mode="Normalized", margin_bottom=20)),
])
async def test_raster_matches_svg(k, label, units, doc):
    doc, layer_keys, scaled = split_case(doc, units, W, H)
    n = len(XS0)
    styles = per_element_styles(n)
    if layer_keys.get("stroke_width_unit_mode") in ("Data", "Normalized"):
        styles["stroke_width"] = {"size_mode": "InstancedSize",
                                  "size_params": {"values": col([0.02, 0.03, 0, 0.04, 0.02, 0.03])}}
        styles["background_stroke_width"] = 0.015
    params = dict(position_x0=col(scaled(XS0, 0)), position_y0=col(scaled(YS0, 1)), position_x1=col(scaled(XS1, 0)),
                  position_y1=col(scaled(YS1, 1)), data_unit_mode_x=units[0], data_unit_mode_y=units[1],
                  **styles, **layer_keys)
    # Stroke opacity stays 1: where a border half covers the fill, SVG paints the border
    # over the fill while the GPU paints the border alone; opaque borders look the same.
    img, svg = await raster_and_svg(k, ("RectLayer", params), W, H, doc)
    compared, bad, ops = compare(img, W, H, svg)
    assert len(ops) >= n - 1, label
    assert compared > W * H // 2 and not bad, (label, compared, bad)


async def test_svg_attributes_and_a_document_of_rects(k):
    params = dict(BORDERED, layer_id="bars")
    params["fill_opacity"] = {"opacity_mode": "UniformOpacity", "opacity_params": 0.3}
    out = await k.render_py(**layers(("RectLayer", params), ("RectLayer", pixel_rects([0], [0], [10], [5])),
                                     width=W, height=H, format="Vector", margin_left=5))
    root = ET.fromstring(out[:-1].decode())
    rects = [dict(el.attrib) for g in root.iter(NS + "g") if g.get("transform") for el in g]
    assert rects == [
        {"x": "30", "y": "40", "width": "100", "height": "40", "opacity": "1", "fill": "rgb(255, 0, 0)",
         "fill-opacity": "0.3", "stroke": "rgb(0, 0, 255)", "stroke-width": "10"},
        {"x": "0", "y": "115", "width": "10", "height": "5", "opacity": "1", "fill": "rgb(0, 0, 0)"},
    ]


@pytest.mark.parametrize("x, y, expected", [
    (80, 60, {"index": "1", "x0": "0.25", "y0": "0.25", "x1": "0.75", "y1": "0.75"}),
    (20, 60, {"index": "0", "x0": "0", "y0": "0", "x1": "0.5", "y1": "1"}),
    (150, 10, None),
])
async def test_pick_through_the_request(k, x, y, expected):
    params = dict(layer_id="r", position_x0=col([0, 0.25]), position_y0=col([0, 0.25]), position_x1=col([0.5, 0.75]),
                  position_y1=col([1, 0.75]))
    out = await k.pick_py(x, y, **layers(("RectLayer", params), width=W, height=H, aspect_ratio_mode="Ignore"))
    results = out["layer_results"]
    assert results == ([] if expected is None else [{"layer_id": "r", "info": expected}])


@pytest.mark.parametrize("extra, message", [
    (dict(stroke_width_unit_mode="Data", data_unit_mode_x="Pixels"),
     "line_width_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'"),
    (dict(position_x0=col([1, 2]), position_y0=col([1]), stroke_width={"size_mode": "InstancedSize",
                                                                       "size_params": {"values": col([1])}}),
     "stroke_width.size_params.values has length 1 but position_x0 has length 2"),
    (dict(position_x0=col([1, 2]), position_y0=col([1, 2]), position_x1=col([1, 2]), position_y1=col([1])),
     "position_y1 has length 1 but position_x0 has length 2"),
    (dict(fill_opacity=0.5), "invalid type: floating point `0.5`"),
    ("rects", "invalid type: string \"rects\", expected struct RectLayerParams"),
])
async def test_errors_reach_python(k, extra, message):
    with pytest.raises(k.TaskPanicError) as e:
        await k.render_py(**layers(("RectLayer", extra)))
    assert message in str(e.value)


@pytest.mark.parametrize("label, request_margins, bounds, message", [
    ("request margin", dict(margin_left=-1e9), None,
     "margin_left -1000000000 and margin_right 0 make the plot area 1000000100 pixels wide"),
    ("layer bounds", {}, dict(margin_top=-1e9),
     "bounds.margin_top -1000000000 and bounds.margin_bottom 0 make the plot area 1000000100 pixels high"),
    ("starting too far out", dict(margin_left=-16500, margin_right=8468), None,
     "margin_left -16500 and margin_right 8468 make the plot area 8192 pixels wide starting at -16500"),
])
async def test_margins_outside_the_gpu_viewport_are_refused_by_name(k, label, request_margins, bounds, message):
    params = pixel_rects([10], [10], [40], [30], fill_color=rgb(255, 0, 0), **({"bounds": bounds} if bounds else {}))
    with pytest.raises(k.TaskPanicError) as caught:
        await k.render_py(**layers(("RectLayer", params), width=W, height=H, **request_margins))
    assert message in str(caught.value), (label, str(caught.value))
    assert "GPU draws areas at most 8192 pixels" in str(caught.value)
    # Vector output has no such limit.
    await k.render_py(**layers(("RectLayer", params), width=W, height=H, format="Vector", **request_margins))


@pytest.mark.parametrize("x0, x1", [(0.3, 0.6), (40.0, 40.3), (-1e5, -1e5 + 0.3), (0.3, -1e100), (0.3, -1e308)],
                         ids=["in the view", "right of it", "far left of it", "reaching -1e100", "reaching -1e308"])
@pytest.mark.parametrize("border", [1e8, 2e9, 1e10, 1e12, 1e15, 1e100])
async def test_a_border_of_any_width_paints_the_view_it_covers(k, border, x0, x1):
    """A rectangle 0.3 wide in the unit view on 64 x 64, or reaching from it past the
    32-bit range, with a border billions of pixels wide covers the whole view: the raster
    and the SVG as resvg paints it show every pixel in the border's colour, and the SVG
    writes no number a renderer gives up on."""
    n = 64
    rect = dict(position_x0=col([x0], "Float64"), position_y0=col([0.3]), position_x1=col([x1], "Float64"),
                position_y1=col([0.6]), stroke_width=uniform_size(border), fill_color=rgb(255, 0, 0),
                stroke_color=rgb(0, 0, 255))
    raster_bytes, svg = await raster_and_svg(k, ("RectLayer", rect), n, n, dict(aspect_ratio_mode="Ignore"))
    for label, img in (("raster", np.frombuffer(bytes(raster_bytes), np.uint8).reshape(n, n, 4)),
                       ("SVG", paint_svg(svg))):
        blue = (img == (0, 0, 255, 255)).all(axis=-1).sum()
        assert blue == n * n, f"{label}: {blue} of {n * n} pixels in the border's colour"
    sizes = [abs(float(v)) for v in ET.fromstring(svg).find(f".//{NS}g/{NS}rect").attrib.values()
             if v.lstrip("-").replace(".", "", 1).isdigit()]
    assert max(sizes) < 10 * n
