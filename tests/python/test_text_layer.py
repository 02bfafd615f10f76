"""TextLayer through the real request path: GPU pixels, faces, the font store, SVG output
and picks."""
import asyncio
import re
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import kelvo_bound.zarr as kz
from conftest import layers
from svg_raster import ink_box, paint_svg
from test_point_layer import Image, col, rgb

SVG_NS = "{http://www.w3.org/2000/svg}"
URW = "/usr/share/fonts/opentype/urw-base35/"
W, H = 200, 60


def text(texts, xs, ys, **kw):
    """A text layer in plot pixels."""
    return dict(text_vec=list(texts), position_x=col(xs), position_y=col(ys), data_unit_mode_x="Pixels",
                data_unit_mode_y="Pixels", **kw)


async def render(k, params, width=W, height=H, **kw):
    out = await k.render_py(**layers(("TextLayer", params), width=width, height=height, **kw))
    return Image(out, width, height), out[-1]


async def raster(k, params, **kw):
    return (await render(k, params, **kw))[0]


def ink(img, x0=0, x1=None, y0=0, y1=None):
    """(xmin, xmax, ymin, ymax) of the pixels with any coverage, y up; None when blank."""
    x1 = img.width if x1 is None else x1
    y1 = img.height if y1 is None else y1
    hits = [(x, y) for y in range(max(y0, 0), min(y1, img.height)) for x in range(max(x0, 0), min(x1, img.width))
            if img.at(x, y)[3]]
    if not hits:
        return None
    xs, ys = [h[0] for h in hits], [h[1] for h in hits]
    return min(xs), max(xs), min(ys), max(ys)


# ---- Construction ----------------------------------------------------------------------

TWO = dict(text_vec=["a", "b"], position_x=col([1, 2]), position_y=col([1, 2]))


RGB_OF_ONE = {"color_mode": "InstancedRgb",
              "color_params": {"r_values": col([1]), "g_values": col([1]), "b_values": col([1])}}


def criteria(values):
    return [{"criteria_mode": "Quantitative", "criteria_params": {"values": col(values)}}]


@pytest.mark.parametrize("label, params, message", [
    ("size in data units beside pixel positions", dict(TWO, text_size_unit_mode="Data", data_unit_mode_y="Pixels",
                                                       fill_color=RGB_OF_ONE),
     "text_size_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'"),
    ("colour before criteria", dict(TWO, fill_color=RGB_OF_ONE, selection_criteria=criteria([1])),
     "fill_color.color_params.r_values has length 1 but text_vec has length 2"),
    ("selection before filtering", dict(TWO, selection_criteria=criteria([1, 2, 3]), filtering_criteria=criteria([1])),
     "selection_criteria[0].criteria_params.values has length 3 but text_vec has length 2"),
    ("criteria before positions", dict(TWO, filtering_criteria=criteria([1]), position_x=col([1, 2, 3])),
     "filtering_criteria[0].criteria_params.values has length 1 but text_vec has length 2"),
    ("position_x before position_y", dict(TWO, position_x=col([1, 2, 3]), position_y=col([1])),
     "position_x has length 3 but text_vec has length 2"),
    ("position_y", dict(TWO, position_y=col([1])), "position_y has length 1 but text_vec has length 2"),
    ("style names are case-sensitive", dict(font_style="italic"),
     "unknown variant `italic`, expected one of `Normal`, `Italic`, `Oblique`"),
    ("background of two channels", dict(background_fill_color=[255, 0]),
     "invalid length 2, expected an array of length 3"),
    ("background above 255", dict(background_fill_color=[256, 0, 0]), "invalid value: integer `256`, expected a whole number from 0 to 255"),
    ("model matrix of 15", dict(model_matrix=[1] * 15), "invalid length 15, expected an array of length 16"),
    ("not a record", "text", "invalid type: string \"text\", expected struct TextLayerParams"),
])
async def test_construction_failures(k, label, params, message):
    with pytest.raises(k.TaskPanicError) as e:
        await k.render_py(**layers(("TextLayer", params), format="Vector"))
    assert message in str(e.value), label


@pytest.mark.parametrize("params", [
    dict(font_weight={"Bold": None}, font_style="Italic", background_fill_color=[255, 0, 0], text_rotation=None),
    dict(font_style={"Oblique": None}, text_size_unit_mode="Data"),
    dict(text_size_unit_mode="Normalized", data_unit_mode_x="Pixels"),
    ["positional", None, "Pixels"],
])
async def test_accepted_records(k, params):
    out = await k.render_py(**layers(("TextLayer", params), format="Vector"))
    assert out[-1] == 0


# ---- Raster placement ------------------------------------------------------------------

@pytest.mark.parametrize("align, check", [
    ("Start", lambda box: 100 <= box[0] <= 103),
    ("End", lambda box: 96 <= box[1] <= 99),
    ("Middle", lambda box: abs((box[0] + box[1] + 1) / 2 - 100) <= 1),
])
async def test_alignment_about_the_anchor(k, align, check):
    img = await raster(k, text(["HIH"], [100], [20], text_size=20, text_align_mode=align))
    box = ink(img)
    assert box and check(box), box


@pytest.mark.parametrize("baseline, check", [
    ("Alphabetic", lambda box: abs(box[2] - 30) <= 1),  # the bottom of "H" on the anchor
    ("Top", lambda box: box[3] < 30),  # hangs below
    ("Bottom", lambda box: box[2] > 30),  # sits above
    ("Middle", lambda box: box[2] < 30 < box[3]),
])
async def test_baselines_at_size_12(k, baseline, check):
    img = await raster(k, text(["H"], [100], [30], text_size=12, text_baseline_mode=baseline))
    box = ink(img)
    assert box and check(box), box


async def test_smaller_sizes_never_draw_more_ink(k):
    # Down to sizes far below a pixel: the ink (its total coverage and its width) never
    # grows as the size shrinks, and a size too small to cover anything draws nothing.
    sizes = [0.001, 0.01, 0.1, 0.3, 0.6, 1, 1.5, 2, 3, 4, 8]
    inks, widths = [], []
    for size in sizes:
        img = await raster(k, text(["Hello"], [20], [30], text_size=size))
        inks.append(sum(img.alphas()))
        box = ink(img)
        widths.append(0 if box is None else box[1] - box[0] + 1)
    assert inks[0] == 0
    assert inks == sorted(inks), list(zip(sizes, inks))
    assert widths == sorted(widths), list(zip(sizes, widths))
    assert widths[-1] > 15


async def test_rotation_90_runs_downwards(k):
    flat = ink(await raster(k, text(["HHHHH"], [100], [45], text_size=10)))
    turned = ink(await raster(k, text(["HHHHH"], [100], [45], text_size=10, text_rotation=90)))
    assert flat[1] - flat[0] > 25 and flat[3] - flat[2] < 10
    # A quarter turn clockwise about the anchor: the text now runs down from it.
    assert turned[1] - turned[0] < 10 and turned[3] - turned[2] > 25
    assert turned[3] <= 45 and turned[2] < 45 - 25
    assert 100 <= turned[1] <= 109


async def test_filtered_text_leaves_no_pixel_and_background_text_is_grey(k):
    params = text(["HH", "HH", "HH"], [10, 80, 150], [20, 20, 20], text_size=20, fill_color=rgb(255, 0, 0),
                  filtering_criteria=[{"criteria_mode": "Quantitative", "criteria_params": {
                      "values": col([1, 0, 1]), "min": 0.5}}],
                  selection_criteria=[{"criteria_mode": "Quantitative", "criteria_params": {
                      "values": col([1, 1, 0]), "min": 0.5}}])
    img = await raster(k, params)
    assert ink(img, 70, 140) is None
    solid = lambda x0, x1: {img.at(x, y)[:3] for y in range(H) for x in range(x0, x1) if img.at(x, y)[3] == 255}
    assert solid(0, 70) == {(255, 0, 0)}
    assert solid(140, 200) == {(200, 200, 200)}
    # Without the background switch the element keeps its own colour.
    img = await raster(k, dict(params, enable_background_fill_color=False))
    assert {img.at(x, y)[:3] for y in range(H) for x in range(140, 200) if img.at(x, y)[3] == 255} == {(255, 0, 0)}


def categories(codes, included):
    return [{"criteria_mode": "Categorical", "criteria_params": {"codes": col(codes), "included_codes": included}}]


def at_least(values, lowest):
    return [{"criteria_mode": "Quantitative", "criteria_params": {"values": col(values), "min": lowest}}]


@pytest.mark.parametrize("label, criteria_params, expected", [
    ("quantitative", dict(filtering_criteria=at_least([1, 0, 1], 0.5), selection_criteria=at_least([1, 1, 0], 0.5)),
     [("10", "rgb(255, 0, 0)"), ("150", "rgb(200, 200, 200)")]),
    # Included codes in no order, and a code that no element holds.
    ("categorical", dict(filtering_criteria=categories([7, 3, 9], [9, 2, 7]),
                         selection_criteria=categories([5, 1, 4], [4, 8, 1])),
     [("10", "rgb(200, 200, 200)"), ("150", "rgb(255, 0, 0)")]),
    ("both in one list", dict(filtering_criteria=categories([7, 3, 9], [9, 7]) + at_least([0, 1, 1], 0.5)),
     [("150", "rgb(255, 0, 0)")]),
])
async def test_svg_texts_follow_the_criteria(k, label, criteria_params, expected):
    params = text(["HH", "HH", "HH"], [10, 80, 150], [20, 20, 20], text_size=20, fill_color=rgb(255, 0, 0),
                  **criteria_params)
    svg = await k.render_py(**layers(("TextLayer", params), width=W, height=H), format="Vector")
    texts = ET.fromstring(svg[:-1].decode()).iter(SVG_NS + "text")
    assert [(t.get("x"), t.get("fill")) for t in texts] == expected, label


# ---- Faces -----------------------------------------------------------------------------

SAMPLE = text(["Hag 12"], [10], [20], text_size=24)


async def face(k, family=None, weight="Normal", style="Normal"):
    params = dict(SAMPLE, font_weight=weight, font_style=style)
    if family is not None:
        params["font_family"] = family
    img, status = await render(k, params)
    assert status == 0
    return img.data


async def test_same_faces_draw_the_same_pixels(k):
    assert await face(k) == await face(k, "Helvetica")
    assert await face(k, "Times") == await face(k, "Times-Roman")
    assert await face(k, "Helvetica", style="Italic") == await face(k, "Helvetica", style="Oblique")
    # Without a family the face is the sans-serif regular whatever weight and style say.
    assert await face(k, weight="Bold", style="Italic") == await face(k)


async def test_all_fourteen_faces_draw_and_differ(k):
    drawn = {}
    for family in ["Helvetica", "Courier", "Times"]:
        for weight in ["Normal", "Bold"]:
            for style in ["Normal", "Italic"]:
                drawn[family, weight, style] = await face(k, family, weight, style)
    for family in ["Symbol", "ZapfDingbats"]:
        drawn[family] = await face(k, family)
        # One face serves every weight and style.
        assert await face(k, family, "Bold", "Oblique") == drawn[family]
    assert all(any(d[3::4]) for d in drawn.values())
    assert len(set(drawn.values())) == 14
    for family in ["Helvetica", "Courier", "Times"]:
        regular = drawn[family, "Normal", "Normal"]
        variants = [("Bold", "Normal"), ("Normal", "Italic"), ("Bold", "Italic")]
        assert all(drawn[family, w, s] != regular for w, s in variants)


async def test_family_names_are_case_sensitive(k, monkeypatch):
    asked = []
    monkeypatch.setattr(kz, "zarr_get_status", lambda store, key: asked.append((store, key)) or kz.MISSING)
    assert await face(k, "helvetica", "Bold") == await face(k)
    assert asked == [("__fonts__", "helvetica/Bold/Normal.ttf")]


# ---- Font store ------------------------------------------------------------------------
# The per-thread font cache keeps the first face built under a font key, so every test
# asks for a family of its own.

@pytest.fixture
def fonts():
    files = {}
    kz.register_store("__fonts__", files)
    yield files
    kz.unregister_store("__fonts__")


async def test_store_font_not_available_yet_draws_the_fallback_incomplete(k, monkeypatch):
    monkeypatch.setattr(kz, "zarr_get_status", lambda store, key: kz.PENDING)
    img, status = await render(k, dict(SAMPLE, font_family="PendingSans"))
    assert status == 1
    assert img.data == await face(k)
    # Nothing was remembered under the font: the next render asks again.
    monkeypatch.setattr(kz, "zarr_get_status", lambda store, key: kz.MISSING)
    img, status = await render(k, dict(SAMPLE, font_family="PendingSans"))
    assert status == 0


async def test_store_font_missing_draws_the_fallback(k, fonts):
    img, status = await render(k, dict(SAMPLE, font_family="MissingSans"))
    assert status == 0
    assert img.data == await face(k)


async def test_store_font_drawn_as_the_same_built_in_face(k, fonts):
    with open(URW + "NimbusRoman-Bold.otf", "rb") as f:
        fonts["ServedSerif/Bold/Normal.ttf"] = f.read()
    img, status = await render(k, dict(SAMPLE, font_family="ServedSerif", font_weight="Bold"))
    assert status == 0
    assert img.data == await face(k, "Times", "Bold")
    assert img.data != await face(k)


async def test_unreadable_store_font_fails_the_request(k, fonts):
    fonts["BrokenSans/Normal/Normal.ttf"] = b"this is not a font file"
    with pytest.raises(k.TaskPanicError, match="load font"):
        await render(k, dict(SAMPLE, font_family="BrokenSans"))


async def test_fetch_slower_than_the_time_limit_draws_the_fallback(k, monkeypatch):
    finished = asyncio.Event()
    calls = []

    async def slow_get(store, key):
        # Only the first fetch is slow, so that no fetch outlives the test.
        calls.append(key)
        if len(calls) == 1:
            await asyncio.sleep(0.5)
            finished.set()
        with open(URW + "NimbusMonoPS-Regular.otf", "rb") as f:
            return f.read()

    monkeypatch.setattr(kz, "zarr_get_status", lambda store, key: kz.READY)
    monkeypatch.setattr(kz, "zarr_get", slow_get)
    img, status = await render(k, dict(SAMPLE, font_family="SlowMono"), timeout=50)
    assert status == 0
    assert img.data == await face(k)
    # The abandoned fetch ends later; its answer lands nowhere, and renders go on.
    await asyncio.wait_for(finished.wait(), 5)
    await asyncio.sleep(0.05)
    for _ in range(3):
        img, status = await render(k, dict(SAMPLE, font_family="SlowMono"), timeout=50, cache_enabled=False)
        assert status == 0
    assert calls == ["SlowMono/Normal/Normal.ttf"] * 4


# ---- SVG -------------------------------------------------------------------------------

async def svg_texts(k, params, **kw):
    """The layer's group attributes and its text elements as attribute dicts with their text."""
    doc = layers(("TextLayer", params), format="Vector", **dict(dict(width=W, height=H), **kw))
    out = await k.render_py(**doc)
    root = ET.fromstring(out[:-1].decode())
    group = next(g for g in root.iter(SVG_NS + "g") if "transform" in g.attrib)
    return group.attrib, [dict(t.attrib, text=t.text) for t in group.iter(SVG_NS + "text")]


ONE = text(["Tag"], [50], [20], layer_id="labels")


@pytest.mark.parametrize("label, params, kw, expected", [
    ("defaults", ONE, {}, {"x": "50", "y": "40", "text-anchor": "start", "dominant-baseline": "alphabetic",
                           "font-family": "Helvetica", "font-size": "12", "font-weight": "normal",
                           "font-style": "normal", "fill": "rgb(0, 0, 0)", "opacity": "1",
                           "transform": "rotate(0 50 40)", "text": "Tag"}),
    ("middle, top", dict(ONE, text_align_mode="Middle", text_baseline_mode="Top"), {},
     {"text-anchor": "middle", "dominant-baseline": "text-before-edge"}),
    ("end, bottom", dict(ONE, text_align_mode="End", text_baseline_mode="Bottom"), {},
     {"text-anchor": "end", "dominant-baseline": "text-after-edge"}),
    ("middle baseline", dict(ONE, text_baseline_mode="Middle"), {}, {"dominant-baseline": "middle"}),
    ("bold oblique", dict(ONE, font_weight="Bold", font_style="Oblique", font_family="Times"), {},
     {"font-weight": "bold", "font-style": "oblique", "font-family": "Times"}),
    ("italic", dict(ONE, font_style="Italic", text_size=9.5), {}, {"font-style": "italic", "font-size": "9.5"}),
    ("rotation", dict(ONE, text_rotation=-30), {}, {"transform": "rotate(-30 50 40)"}),
    ("request margins", ONE, dict(margin_left=10, margin_top=5, margin_bottom=15), {"x": "50", "y": "20"}),
    ("bounds replace the margins", dict(ONE, bounds={"margin_top": 20}), dict(margin_left=10),
     {"x": "50", "y": "20"}),
    ("normalized units", dict(ONE, position_x=col([0.25]), position_y=col([0.5]), data_unit_mode_x="Normalized",
                              data_unit_mode_y="Normalized"), {}, {"x": "50", "y": "30"}),
    ("colour", dict(ONE, fill_color=rgb(1, 2, 3)), {}, {"fill": "rgb(1, 2, 3)"}),
    ("control characters", dict(ONE, text_vec=["a\x07b"]), {}, {"text": "a\ufffdb"}),
])
async def test_svg_texts(k, label, params, kw, expected):
    group, texts = await svg_texts(k, params, **kw)
    assert group["clip-path"] == "url(#labels_clip_path)"
    assert len(texts) == 1
    assert {key: texts[0].get(key) for key in expected} == expected, label


async def test_svg_skips_filtered_and_greys_background_texts(k):
    params = text(["a", "b", "c"], [1, 2, 3], [1, 2, 3], fill_color=rgb(9, 9, 9),
                  filtering_criteria=[{"criteria_mode": "Categorical", "criteria_params": {
                      "codes": col([0, 1, 0]), "included_codes": [0]}}],
                  selection_criteria=[{"criteria_mode": "Categorical", "criteria_params": {
                      "codes": col([0, 0, 1]), "included_codes": [0]}}])
    _, texts = await svg_texts(k, params)
    assert [(t["text"], t["fill"]) for t in texts] == [("a", "rgb(9, 9, 9)"), ("c", "rgb(200, 200, 200)")]
    _, texts = await svg_texts(k, dict(params, background_fill_color=[5, 6, 7]))
    assert texts[1]["fill"] == "rgb(5, 6, 7)"
    _, texts = await svg_texts(k, text([], [], []))
    assert texts == []


@pytest.mark.parametrize("mode", ["Contain", "Cover"])
async def test_svg_anchors_meet_the_raster_ink(k, mode):
    # Data positions through the camera and the aspect ratio: each "H", centred on its
    # anchor with its baseline on it, has its ink centred on the SVG anchor and its
    # bottom on it.
    camera = [1.3, 0, 0, 0, 0, 1.3, 0, 0, 0, 0, 1, 0, 0.1, -0.05, 0, 1]
    xs, ys = [0.25, 0.4, 0.55, 0.7], [0.47, 0.53, 0.5, 0.44]
    params = dict(text_vec=["H"] * 4, position_x=col(xs), position_y=col(ys), text_size=14, text_align_mode="Middle")
    doc = dict(width=300, height=160, margin_left=20, margin_top=10, margin_bottom=30, margin_right=5,
               aspect_ratio_mode=mode, camera_view=camera)
    img = await raster(k, params, **doc)
    _, texts = await svg_texts(k, params, **doc)
    group_left, group_top = 20, 10
    assert len(texts) == 4
    # Anchors the clip leaves room around.
    inside = [t for t in texts if 35 < float(t["x"]) < 255 and 20 < float(t["y"]) < 110]
    assert len(inside) >= 3
    for t in inside:
        x, y_down = float(t["x"]) + group_left, float(t["y"]) + group_top
        y = 160 - y_down
        box = ink(img, int(x) - 12, int(x) + 12, int(y) - 4, int(y) + 16)
        assert box, t
        assert abs((box[0] + box[1] + 1) / 2 - x) <= 1, (t, box)
        assert abs(box[2] - y) <= 1, (t, box)


# ---- Raster against SVG ----------------------------------------------------------------

BASELINES = ["Top", "Middle", "Bottom", "Alphabetic"]


async def test_raster_ink_meets_the_svg_ink(k, fonts):
    # Each baseline mode in its own column, in several faces and sizes: the ink of the
    # raster and of the SVG as resvg paints it with the same URW faces agree within a
    # pixel. "C059" is no built-in family: the store serves it, and it
    # follows its own metrics too.
    with open(URW + "C059-Roman.otf", "rb") as f:
        fonts["C059/Normal/Normal.ttf"] = f.read()
    faces = [dict(), dict(font_family="Times", font_weight="Bold"), dict(font_family="Courier", font_style="Italic"),
             dict(font_family="C059")]
    width, height = 1000, 300
    for face_params in faces:
        for size in [12, 17, 30, 55, 96]:
            slot = width // len(BASELINES)
            entries = [("TextLayer", dict(text(["Hxg"], [i * slot + 10], [height / 2], text_size=size,
                                               text_baseline_mode=mode, layer_id=mode), **face_params))
                       for i, mode in enumerate(BASELINES)]
            out, svg = await raster_and_svg(k, width, height, entries)
            painted = paint_svg(svg)[:, :, 3]
            for i, mode in enumerate(BASELINES):
                columns = slice(i * slot, (i + 1) * slot)
                got = ink_box(out[:, columns], 96)
                want = ink_box(painted[:, columns], 96)
                assert got and want, (face_params, size, mode)
                # The right edge is left out: resvg kerns, the layer spaces glyphs by
                # their advances alone.
                left, _, top, bottom = (abs(g - w) for g, w in zip(got, want))
                assert max(left, top, bottom) <= 1, (face_params, size, mode, got, want)


@pytest.mark.parametrize("size", [0.01, 0.02])
async def test_text_far_below_a_pixel_draws_nothing_beside_text_that_does(k, size):
    # Glyphs this small come back from the rasteriser zero pixels wide, without a
    # buffer. The tiny text leaves no ink in either output, and the "H" of the layer
    # beside it is drawn where the SVG as resvg paints it puts it.
    width, height = 240, 60
    entries = [("TextLayer", text(["Hello, world", "iii"], [10, 60], [30, 40], text_size=size, layer_id="tiny")),
               ("TextLayer", text(["H"], [180], [20], text_size=24, layer_id="H"))]
    alpha, svg = await raster_and_svg(k, width, height, entries)
    painted = paint_svg(svg)[:, :, 3]
    assert not alpha[:, :170].any() and not painted[:, :170].any(), size
    got, want = ink_box(alpha, 96), ink_box(painted, 96)
    assert got and want, size
    left, _, top, bottom = (abs(g - w) for g, w in zip(got, want))
    assert max(left, top, bottom) <= 1, (size, got, want)


async def raster_and_svg(k, width, height, entries):
    """The raster's alpha (rows top first) and the SVG text of one document."""
    doc = layers(*entries, width=width, height=height)
    out = await k.render_py(**doc)
    assert out[-1] == 0
    alpha = np.frombuffer(out[:-1], np.uint8).reshape(height, width, 4)[:, :, 3]
    svg = await k.render_py(**dict(doc, format="Vector"))
    return alpha, svg[:-1].decode()


# ---- Pick ------------------------------------------------------------------------------

PICK = dict(layer_id="t", text_vec=["a", "b", "c", "d"], position_x=col([0.1, 0.75, 0.25, 0.9]),
            position_y=col([0.5, 0.5, 0.5, 0.1]))


@pytest.mark.parametrize("label, params, at, expected", [
    ("nearest anchor", PICK, (95, 15), {"index": "3", "text": "d"}),
    ("a tie goes to the lower index", PICK, (50, 50), {"index": "1", "text": "b"}),
    ("far from every anchor", dict(PICK, position_x=col([-5, -9, -7, -8])), (99, 99), {"index": "0", "text": "a"}),
    ("filtered texts are never picked",
     dict(PICK, filtering_criteria=[{"criteria_mode": "Quantitative",
                                     "criteria_params": {"values": col([0, 0, 1, 1]), "min": 1}}]),
     (10, 50), {"index": "2", "text": "c"}),
    ("pixel units answer nothing", dict(PICK, data_unit_mode_x="Pixels"), (20, 50), None),
    ("no texts answer nothing", dict(layer_id="t"), (20, 50), None),
])
async def test_pick(k, label, params, at, expected):
    doc = layers(("TextLayer", params), width=100, height=100, aspect_ratio_mode="Ignore")
    picked = await k.pick_py(*at, **doc)
    results = picked["layer_results"]
    if expected is None:
        assert results == [], label
    else:
        assert results == [{"layer_id": "t", "info": expected}], label
