"""BitmapLayer and BitmaskLayer through the real request path: GPU pixels, the SVG's PNG
decoded beside them, placement, picks and errors."""
import base64
import io
import os
import re
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET

import numpy as np
import pytest
from PIL import Image

from conftest import _testing_dir, layers
from svg_raster import paint_svg

SVG_NS = "{http://www.w3.org/2000/svg}"
PIXELS = dict(data_unit_mode_x="Pixels", data_unit_mode_y="Pixels")


def col(values, dtype="Float32"):
    return {"dtype": dtype, "values": [v.item() if hasattr(v, "item") else v for v in values]}


def rgb(r, g, b):
    return {"color_mode": "UniformRgb", "color_params": [r, g, b]}


def opacity(v):
    return {"opacity_mode": "UniformOpacity", "opacity_params": v}


def scale(s):
    """A model matrix drawing every image pixel as s x s screen pixels (with Pixels units)."""
    return [s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]


def image(channels, order="CYX", dtype="Float32", **kw):
    """A bitmap of `channels` (C x H x W), stored in `order`, one screen pixel per image pixel."""
    arr = np.asarray(channels)
    axes = {"C": 0, "Y": 1, "X": 2}
    data = np.transpose(arr, [axes[a] for a in order])
    return dict(PIXELS, dimension_order=order, shape=list(data.shape), data=col(data.ravel(), dtype), **kw)


def channel(window, color):
    return {"window": window, "color": color}


async def raster(k, *entries, width, height, **kw):
    out = await k.render_py(**layers(*entries, width=width, height=height, **kw))
    assert len(out) == 4 * width * height + 1
    return np.frombuffer(out[:-1], np.uint8).reshape(height, width, 4)


async def svg_doc(k, *entries, **kw):
    out = await k.render_py(**layers(*entries, format="Vector", **kw))
    return out[:-1].decode()


def decode_href(href):
    prefix = "data:image/png;base64,"
    assert href.startswith(prefix)
    png = base64.b64decode(href[len(prefix):], validate=True)  # strict: no line breaks, standard alphabet
    return np.array(Image.open(io.BytesIO(png)).convert("RGBA"))


async def svg_raster(k, *entries, **kw):
    """The PNG of the document's one image element, decoded, and the element's attributes."""
    root = ET.fromstring(await svg_doc(k, *entries, **kw))
    images = list(root.iter(SVG_NS + "image"))
    assert len(images) == 1
    return decode_href(images[0].get("href")), images[0].attrib


async def gpu_and_svg(k, *entries, width, height, **kw):
    gpu = await raster(k, *entries, width=width, height=height, **kw)
    svg, _ = await svg_raster(k, *entries, width=width, height=height, **kw)
    return gpu, svg


# ---- Bitmap ---------------------------------------------------------------------------

WHITE = channel([0, 255], [1, 1, 1])


@pytest.mark.parametrize("label, params, expected", [
    ("grey ramp", image([[[0, 128, 255]]], dtype="Uint8", channel_settings=[WHITE]),
     [(0, 0, 0), (128, 128, 128), (255, 255, 255)]),
    ("red and green make yellow", image([[[1]], [[1]]], channel_settings=[channel([0, 1], [1, 0, 0]),
                                                                           channel([0, 1], [0, 1, 0])]),
     [(255, 255, 0)]),
    ("three bright channels saturate at white", image([[[0.6]]] * 3, channel_settings=[channel([0, 1], [1, 1, 1])] * 3),
     [(255, 255, 255)]),
    ("window (5, 5) is a step at 5", image([[[4, 5, 5.0004, 5.0005, 6]]], channel_settings=[channel([5, 5], [1, 1, 1])]),
     [(0, 0, 0), (0, 0, 0), (204, 204, 204), (255, 255, 255), (255, 255, 255)]),
    ("windows map their min to black and max to full", image([[[10, 15, 20, 30]]], dtype="Int16",
                                                             channel_settings=[channel([10, 20], [0, 0, 1])]),
     [(0, 0, 0), (0, 0, 128), (0, 0, 255), (0, 0, 255)]),
])
async def test_bitmap_pixels_on_gpu_equal_the_svg_png(k, label, params, expected):
    width = params["shape"][2]
    gpu, svg = await gpu_and_svg(k, ("BitmapLayer", params), width=width, height=1)
    assert [tuple(p) for p in gpu[0]] == [c + (255,) for c in expected], label
    assert np.array_equal(gpu, svg), label


async def test_opacity_blends_over_what_lies_below(k):
    # A white square of radius 1 around (2, 1) under a half-opaque red image.
    square = dict(PIXELS, position_x=col([2]), position_y=col([1]), point_shape_mode="Square",
                  point_radius={"size_mode": "UniformSize", "size_params": 1}, fill_color=rgb(255, 255, 255))
    red = image([[[1] * 4] * 2], channel_settings=[channel([0, 1], [1, 0, 0])], opacity=0.5)
    img = await raster(k, ("PointLayer", square), ("BitmapLayer", red), width=4, height=2)
    for x in range(4):
        for y in range(2):
            want = (255, 128, 128, 255) if x in (1, 2) else (255, 0, 0, 128)
            assert np.abs(img[y, x].astype(int) - want).max() <= 1, (x, y, img[y, x])
    _, attrs = await svg_raster(k, ("BitmapLayer", red), width=4, height=2)
    assert attrs["opacity"] == "0.5"


PICTURE = np.random.default_rng(7).integers(0, 256, size=(3, 4, 5))  # C, Y, X
RGB_SETTINGS = [channel([0, 255], [1, 0, 0]), channel([20, 200], [0, 1, 0]), channel([0, 510], [0.2, 0.2, 1])]


async def test_axis_orders_and_element_types_draw_one_picture(k):
    reference = None
    cases = [(order, "Uint8") for order in ("CXY", "CYX", "XCY", "XYC", "YCX", "YXC")]
    cases += [("CYX", t) for t in ("Uint16", "Int16", "Float32", "Float64")]
    for order, dtype in cases:
        params = image(PICTURE, order=order, dtype=dtype, channel_settings=RGB_SETTINGS)
        gpu, svg = await gpu_and_svg(k, ("BitmapLayer", params), width=5, height=4)
        assert np.array_equal(gpu, svg), (order, dtype)
        if reference is None:
            reference = gpu
            assert len({tuple(p) for p in gpu.reshape(-1, 4)}) > 10
        assert np.array_equal(gpu, reference), (order, dtype)
    # Row 0 is the top row of the output; column 0 its left.
    r, g, b = (int(PICTURE[0, 0, 0]), int(PICTURE[1, 0, 0]), int(PICTURE[2, 0, 0]))
    assert abs(int(reference[0, 0, 0]) - min(255, r + 0.1 * b)) <= 1


async def test_placement_in_data_units_scales_the_image(k):
    params = dict(image(np.ones((1, 20, 10)), channel_settings=[WHITE]), data_unit_mode_x="Data", data_unit_mode_y="Data")
    root = ET.fromstring(await svg_doc(k, ("BitmapLayer", params), width=400, height=300, aspect_ratio_mode="Ignore"))
    groups = [g for g in root.iter(SVG_NS + "g") if "scale" in g.get("transform", "")]
    assert [g.get("transform") for g in groups] == ["translate(0,-5700) scale(400,300)"]
    (img,) = list(groups[0])
    assert (img.get("x"), img.get("y"), img.get("width"), img.get("height")) == ("0", "0", "10", "20")
    # In pixels the image is the element itself, its top at H - 20.
    pixels = image(np.ones((1, 20, 10)), channel_settings=[WHITE])
    _, attrs = await svg_raster(k, ("BitmapLayer", pixels), width=400, height=300)
    assert (attrs["x"], attrs["y"], attrs["width"], attrs["height"]) == ("0", "280", "10", "20")


async def test_bitmap_pick_reports_pixel_and_channels(k):
    # A 10 x 4 image scaled onto the unit square of Data units.
    values = np.arange(40, dtype=np.float32).reshape(1, 4, 10)
    params = dict(image(np.concatenate([values, values / 4]), channel_settings=[WHITE, WHITE]),
                  data_unit_mode_x="Data", data_unit_mode_y="Data", layer_id="img",
                  model_matrix=[0.1, 0, 0, 0, 0, 0.25, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])
    doc = dict(width=100, height=100, aspect_ratio_mode="Ignore")
    picked = await k.pick_py(35, 5, **layers(("BitmapLayer", params), **doc))
    assert picked["layer_results"] == [{"layer_id": "img", "info": {"x": "3", "y": "3", "channel_0": "33",
                                                                     "channel_1": "8.25"}}]
    picked = await k.pick_py(35, 5, **layers(("BitmapLayer", dict(params, data_unit_mode_y="Pixels")), **doc))
    assert picked["layer_results"] == []


# ---- Bitmask --------------------------------------------------------------------------

# Objects 1 to 5 in a 12 x 10 mask: touching rectangles, some touching the image edges.
MASK = np.zeros((10, 12), np.int32)
MASK[1:5, 1:6] = 1
MASK[1:5, 6:11] = 2
MASK[5:9, 2:7] = 3
MASK[6:10, 7:12] = 4
MASK[6:10, 0:2] = 5


def criterion(codes, included):
    return {"criteria_mode": "Categorical", "criteria_params": {"codes": col(codes), "included_codes": included}}


def width(w):
    return {"size_mode": "UniformSize", "size_params": w}


VIRIDIS_FILL = {"color_mode": "Quantitative", "color_params": {"values": col([0, 0.25, 0.5, 0.75, 1]),
                                                                "colormap": "Viridis"}}
VIRIDIS_STROKE = {"color_mode": "Quantitative", "color_params": {"values": col([1, 0.8, 0.6, 0.4, 0.2]),
                                                                  "colormap": "Viridis", "reverse": True}}
CHANNELS = [
    # Stroked and filled: instanced fill, categorical band (codes 10 and -1 wrap to the
    # palette's first and last colours), object 4 filtered out, object 5 unselected: grey,
    # with the background band width.
    {"stroked": True,
     "fill_color": {"color_mode": "InstancedRgb", "color_params": {
         "r_values": col([255, 0, 0, 9, 50]), "g_values": col([0, 255, 0, 9, 60]), "b_values": col([0, 0, 255, 9, 70])}},
     "stroke_color": {"color_mode": "Categorical", "color_params": {"codes": col([10, -1, 3, 4, 5], "Int32"),
                                                                     "colormap": "Category10"}},
     "filtering_criteria": [criterion([1, 1, 1, 0, 1], [1])],
     "selection_criteria": [criterion([1, 1, 1, 1, 0], [1])],
     "background_stroke_width": 2, "enable_background_stroke_width": True},
    # Two channels sharing one colormap, over object 3: a quantitative fill, and a band alone.
    {"fill_color": VIRIDIS_FILL},
    {"stroked": True, "filled": False, "stroke_color": VIRIDIS_STROKE, "stroke_width": width(2)},
]


def mask_layer(labels, channels, ppt=1, dtype="Int32", **kw):
    arr = np.asarray(labels)
    if arr.ndim == 2:
        arr = arr[None]
    return dict(PIXELS, shape=list(arr.shape), data=col(arr.ravel(), dtype), channel_settings=channels,
                model_matrix=scale(ppt), **kw)


@pytest.mark.parametrize("ppt", [1, 4])
async def test_bitmask_gpu_equals_the_svg_png(k, ppt):
    object_3 = np.where(MASK == 3, MASK, 0)
    labels = np.stack([MASK, object_3, object_3])
    params = mask_layer(labels, CHANNELS, ppt)
    h, w = MASK.shape
    gpu, svg = await gpu_and_svg(k, ("BitmaskLayer", params), width=w * ppt, height=h * ppt)
    assert svg.shape == gpu.shape
    # The colormap of object 3 may differ in its last bit between the GPU's and the CPU's
    # evaluation, one byte step at most; everything else is the same bytes.
    diff = np.abs(gpu.astype(int) - svg.astype(int))
    object_3_pixels = np.kron(MASK == 3, np.ones((ppt, ppt), bool))
    assert diff[object_3_pixels].max() <= 1
    assert diff[~object_3_pixels].max() == 0, np.argwhere(diff[~object_3_pixels] > 0)[:5]
    # Something of every kind was drawn: both ends of the palette, the instanced fills,
    # grey, the colormap, transparent gaps where object 4 was filtered out.
    colours = {tuple(int(c) for c in p) for p in gpu.reshape(-1, 4)}
    for c in [(0x1F, 0x77, 0xB4, 255), (0x17, 0xBE, 0xCF, 255), (255, 0, 0, 255), (0, 255, 0, 255),
              (200, 200, 200, 255), (0, 0, 0, 0)]:
        assert c in colours, c
    y, x = (7 * ppt, 7 * ppt)  # inside object 4
    assert tuple(gpu[y, x]) == (0, 0, 0, 0)
    assert (43, 115, 142, 255) in colours  # Viridis at 0.4: object 3's band, reversed from 0.6


async def test_a_one_pixel_band_is_one_screen_pixel_wide(k):
    labels = np.zeros((100, 100), np.uint8)
    labels[20:80, 30:70] = 1
    params = mask_layer(labels, [{"stroked": True, "fill_color": rgb(255, 0, 0), "stroke_color": rgb(0, 0, 255)}], 4,
                        dtype="Uint8")
    gpu, svg = await gpu_and_svg(k, ("BitmaskLayer", params), width=400, height=400)
    assert svg.shape == (400, 400, 4)
    assert np.array_equal(gpu, svg)
    row = gpu[200]
    blue = [x for x in range(400) if tuple(row[x]) == (0, 0, 255, 255)]
    assert blue == [120, 279]
    assert tuple(row[121]) == (255, 0, 0, 255) and row[119, 3] == 0


@pytest.mark.parametrize("label, channels, pixel", [
    ("half-opaque red fill", [{"fill_color": rgb(255, 0, 0), "fill_opacity": opacity(0.5)}], (128, 0, 0, 128)),
    ("a later channel mixes over an earlier one",
     [{"fill_color": rgb(255, 0, 0)}, {"fill_color": rgb(0, 0, 255), "fill_opacity": opacity(0.5)}], (128, 0, 128, 255)),
    ("no fill and no band", [{"filled": False}], (0, 0, 0, 0)),
    ("background fill opacity needs its value",
     [{"fill_color": rgb(255, 0, 0), "selection_criteria": [criterion([0], [1])], "enable_background_fill_opacity": True}],
     (200, 200, 200, 255)),
])
async def test_bitmask_compositing(k, label, channels, pixel):
    params = mask_layer(np.ones((len(channels), 1, 1), np.int32), channels)
    gpu, svg = await gpu_and_svg(k, ("BitmaskLayer", params), width=1, height=1)
    assert tuple(svg[0, 0]) == pixel, label
    assert np.abs(gpu[0, 0].astype(int) - pixel).max() <= 1, (label, gpu[0, 0])


@pytest.mark.parametrize("n", [96, 1024])
def test_bitmask_with_many_channels_compiles_and_dispatches_every_channel(n):
    # OME masks carry dozens of channels. A per-channel dispatch written out in the shader
    # can overflow the compiler's stack (from 78 channels on), and a shader text per
    # channel takes minutes and gigabytes to compile 1,000 channels: each of those fails
    # this, which runs in a process of its own so that such a failure ends only it.
    code = textwrap.dedent("""
        import asyncio
        import numpy as np
        import kelvo_bound._internal as k
        n = CHANNELS
        labels = np.zeros((n, 1, n), np.int32)
        labels[np.arange(n), 0, np.arange(n)] = 1
        colours = [[(37 * c) % 256, (91 * c + 7) % 256, (53 * c + 11) % 256] for c in range(n)]
        channels = [{"fill_color": {"color_mode": "UniformRgb", "color_params": colour}} for colour in colours]
        params = dict(data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", shape=[n, 1, n],
                      data={"dtype": "Int32", "values": labels.ravel().tolist()}, channel_settings=channels)
        doc = dict(plot_type="LayeredPlot", width=n, height=1,
                   plot_params={"layers": [{"layer_type": "BitmaskLayer", "layer_params": params}]})
        async def render():
            return await k.render_py(**doc)
        out = asyncio.run(render())
        pixels = np.frombuffer(out[:-1], np.uint8).reshape(n, 4)
        assert [list(p[:3]) for p in pixels] == colours, pixels[:4]
        assert (pixels[:, 3] == 255).all()
        print("all channels drawn")
    """).replace("CHANNELS", str(n))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in [_testing_dir(), os.environ.get("PYTHONPATH", "")] if p))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    assert "all channels drawn" in done.stdout


def block_mask(n, rows=6, cols=4):
    """n channels over an image of n blocks: channel c labels block c only, object 1 in its
    top half and object 2 in its bottom half."""
    labels = np.zeros((n, rows, n * cols), np.int32)
    for c in range(n):
        labels[c, :rows // 2, c * cols:(c + 1) * cols] = 1
        labels[c, rows // 2:, c * cols:(c + 1) * cols] = 2
    return labels


def mixed_channels(n):
    """Uniform channels, each its own colour, with a few that read textures or whose
    criteria answer alike for every object."""
    channels = [{"fill_color": rgb((37 * c) % 256, (91 * c + 7) % 256, (53 * c + 11) % 256)} for c in range(n)]
    channels[5]["fill_color"] = {"color_mode": "CategoricalCustom", "color_params": {
        "values": col([0, 1], "Uint32"), "colormap": [[10, 20, 30], [40, 50, 60]]}}
    channels[9]["fill_opacity"] = {"opacity_mode": "InstancedOpacity", "opacity_params": {"values": col([0.25, 0.75])}}
    channels[12].update(stroked=True, stroke_color=rgb(0, 0, 255),
                        stroke_width={"size_mode": "InstancedSize", "size_params": {"values": col([0, 1])}})
    channels[15]["filtering_criteria"] = [criterion([1, 0], [1])]
    channels[18]["filtering_criteria"] = [criterion([1, 1], [])]
    channels[19]["selection_criteria"] = [{"criteria_mode": "Quantitative", "criteria_params": {"values": col([1, 2])}}]
    channels[20]["selection_criteria"] = [criterion([1, 1], [])]
    channels[23].update(stroked=True, filled=False, stroke_color=VIRIDIS_STROKE)
    return channels


async def test_bitmask_channels_without_textures_draw_from_their_records(k):
    n = 26
    params = mask_layer(block_mask(n), mixed_channels(n))
    gpu, svg = await gpu_and_svg(k, ("BitmaskLayer", params), width=4 * n, height=6)
    diff = np.abs(gpu.astype(int) - svg.astype(int))
    # Within a byte step or two where the GPU's colour was stored with a low alpha (block
    # 9) or its colormap evaluated apart from the CPU's (block 23); the same bytes elsewhere.
    assert diff[:, 36:40].max() <= 2 and diff[:, 92:96].max() <= 1
    diff[:, 36:40] = diff[:, 92:96] = 0
    assert diff.max() == 0, np.argwhere(diff > 0)[:5]
    block = lambda c, row: tuple(gpu[row, 4 * c + 1])
    assert block(0, 0) == (0, 7, 11, 255) and block(25, 5) == (((37 * 25) % 256), (91 * 25 + 7) % 256,
                                                                (53 * 25 + 11) % 256, 255)
    assert (block(5, 0), block(5, 5)) == ((10, 20, 30, 255), (40, 50, 60, 255))
    assert (block(9, 0)[3], block(9, 5)[3]) == (64, 191)
    assert block(12, 0)[:3] != (0, 0, 255) and tuple(gpu[5, 48]) == (0, 0, 255, 255)  # only object 2 has a band
    assert block(15, 0)[3] == 255 and block(15, 5) == (0, 0, 0, 0)
    assert block(18, 0) == block(18, 5) == (0, 0, 0, 0)
    assert block(19, 0) == ((37 * 19) % 256, (91 * 19 + 7) % 256, (53 * 19 + 11) % 256, 255)
    assert block(20, 0) == block(20, 5) == (200, 200, 200, 255)


async def test_gpu_reads_past_per_object_arrays_give_zero(k):
    # Labels 1 and 2 against one opacity value: object 1 is past the array and transparent.
    channels = [{"fill_color": rgb(255, 0, 0),
                 "fill_opacity": {"opacity_mode": "InstancedOpacity", "opacity_params": {"values": col([1])}}}]
    img = await raster(k, ("BitmaskLayer", mask_layer([[1, 2]], channels)), width=2, height=1)
    assert [tuple(p) for p in img[0]] == [(255, 0, 0, 255), (0, 0, 0, 0)]


def two_objects(mode, params):
    return {"color_mode": mode, "color_params": params}


QUANTITATIVE = {"criteria_mode": "Quantitative", "criteria_params": {"values": col([1, 2])}}
INSTANCED_TWO = {"opacity_mode": "InstancedOpacity", "opacity_params": {"values": col([1, 0.5])}}

# One channel over the labels 1, 2, 3 whose per-object values stop after object 2 (label
# 3 has none), and whether label 3 is drawn: a label without its values is no object,
# unless the values it lacks are those of a part the channel does not draw, or band widths
# (an object past them has no band).
PAST_THE_LISTS = {
    "Categorical fill": ({"fill_color": two_objects("Categorical", {"codes": col([0, 1], "Int32"),
                                                                     "colormap": "Category10"})}, False),
    "CategoricalCustom fill": ({"fill_color": two_objects("CategoricalCustom", {
        "values": col([0, 1], "Uint32"), "colormap": [[255, 0, 0], [0, 255, 0]]})}, False),
    "Quantitative fill": ({"fill_color": two_objects("Quantitative", {"values": col([0, 1]), "colormap": "Viridis"})},
                          False),
    "InstancedRgb fill, b short": ({"fill_color": two_objects("InstancedRgb", {
        "r_values": col([9, 9, 9]), "g_values": col([9, 9, 9]), "b_values": col([9, 9])})}, False),
    "InstancedRgbInterleaved fill, 7 values": ({"fill_color": two_objects("InstancedRgbInterleaved", {
        "rgb_values": col([9] * 7)})}, False),
    "InstancedOpacity fill": ({"fill_color": rgb(255, 0, 0), "fill_opacity": INSTANCED_TWO}, False),
    "Categorical band": ({"stroked": True, "filled": False, "stroke_color": two_objects(
        "Categorical", {"codes": col([0, 1], "Int32"), "colormap": "Category10"})}, False),
    "InstancedOpacity band": ({"stroked": True, "filled": False, "stroke_opacity": INSTANCED_TWO}, False),
    "Categorical filter": ({"fill_color": rgb(255, 0, 0), "filtering_criteria": [criterion([1, 1], [1])]}, False),
    "Quantitative filter": ({"fill_color": rgb(255, 0, 0), "filtering_criteria": [QUANTITATIVE]}, False),
    "Categorical selection": ({"fill_color": rgb(255, 0, 0), "selection_criteria": [criterion([1, 1], [1])]}, False),
    "Quantitative selection": ({"fill_color": rgb(255, 0, 0), "selection_criteria": [QUANTITATIVE]}, False),
    "band colours of a channel drawn without a band": ({"fill_color": rgb(255, 0, 0), "stroke_color": two_objects(
        "Categorical", {"codes": col([0, 1], "Int32"), "colormap": "Category10"})}, True),
    "InstancedSize band width": ({"stroked": True, "fill_color": rgb(255, 0, 0), "stroke_color": rgb(0, 0, 255),
                                 "stroke_width": {"size_mode": "InstancedSize",
                                                  "size_params": {"values": col([1, 1])}}}, True),
}


@pytest.mark.parametrize("row", list(PAST_THE_LISTS))
async def test_a_label_past_its_channels_lists_draws_and_picks_alike(k, row):
    """The raster and the SVG as resvg paints it agree, label 3 drawn only where its
    missing values are none the channel draws with, and the pick answers "0" where it is
    not drawn, as for a filtered-out object."""
    settings, drawn = PAST_THE_LISTS[row]
    ppt = 4
    params = dict(mask_layer([[1, 2, 3]], [settings], ppt), data_unit_mode_x="Data", data_unit_mode_y="Data",
                  layer_id="m", model_matrix=[1 / 3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])
    doc = layers(("BitmaskLayer", params), width=3 * ppt, height=ppt, aspect_ratio_mode="Ignore")
    gpu = np.frombuffer((await k.render_py(**doc))[:-1], np.uint8).reshape(ppt, 3 * ppt, 4)
    svg = paint_svg((await k.render_py(**doc, format="Vector"))[:-1].decode())
    wrong = np.any(np.abs(gpu.astype(int) - svg.astype(int)) > 1, axis=2)
    assert not wrong.any(), f"{wrong.sum()} pixels differ, e.g. {np.argwhere(wrong)[:3].tolist()}"
    painted = [bool((gpu[:, ppt * t:ppt * (t + 1), 3] > 0).any()) for t in range(3)]
    assert painted == [True, True, drawn], painted
    picked = [(await k.pick_py(ppt * t + ppt / 2, ppt / 2, **doc))["layer_results"][0]["info"]["channel_0"]
              for t in range(3)]
    assert picked == ["1", "2", "3" if drawn else "0"]


async def test_bitmask_pick_reports_filtered_labels_as_zero(k):
    channels = [{"filtering_criteria": [criterion([1, 1, 1, 1, 1, 1, 0], [1])]}, {}]
    labels = np.stack([[[7, 0]], [[7, 7]]])
    params = dict(mask_layer(labels, channels), data_unit_mode_x="Data", data_unit_mode_y="Data", layer_id="cells",
                  model_matrix=[0.5, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])
    doc = layers(("BitmaskLayer", params), width=100, height=100, aspect_ratio_mode="Ignore")
    assert (await k.pick_py(25, 50, **doc))["layer_results"] == [
        {"layer_id": "cells", "info": {"x": "0", "y": "0", "channel_0": "0", "channel_1": "7"}}]
    assert (await k.pick_py(75, 50, **doc))["layer_results"][0]["info"]["channel_0"] == "0"


TENTH = [0.1, 0, 0, 0, 0, 0.1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]


@pytest.mark.parametrize("label, side, at, expected", [
    # Data x 0.5 over the f32 matrix entry 0.1 is 4.99999993 in f64 (5 once rounded to f32).
    ("a point on a column edge", 10, (50, 5), ("4", "9")),
    ("inside a column", 10, (55, 5), ("5", "9")),
    # The far edge lies at 3 * 0.1 (f32) = 0.300000004 data units, 30.0000004 px: a pick at
    # 30 px (0.3 in f64) is inside it, and one at 30.00001 px past it.
    ("on the far edge as the f32 matrix places it", 3, (30, 5), ("2", "2")),
    ("just past the far edge", 3, (30.00001, 5), None),
    ("just inside the far edge", 3, (29.99, 5), ("2", "2")),
])
@pytest.mark.parametrize("layer_type", ["BitmapLayer", "BitmaskLayer"])
async def test_image_picks_undo_the_model_matrix_in_f64(k, layer_type, label, side, at, expected):
    labels = np.arange(1, side * side + 1).reshape(side, side)
    entry = ("BitmaskLayer", mask_layer(labels, [{}])) if layer_type == "BitmaskLayer" else \
        ("BitmapLayer", image([labels], channel_settings=[WHITE]))
    entry[1].update(data_unit_mode_x="Data", data_unit_mode_y="Data", model_matrix=TENTH, layer_id="img")
    picked = await k.pick_py(*at, **layers(entry, width=100, height=100, aspect_ratio_mode="Ignore"))
    got = [(r["info"]["x"], r["info"]["y"]) for r in picked["layer_results"]]
    assert got == ([] if expected is None else [expected]), label


# ---- Flipped images at the plot's edges --------------------------------------------------

# A 4 x 4 image, 8 pixels a texel, whose model matrix flips one axis (a negative scale)
# and reaches past one edge of a 64 x 64 plot by two texels: [sx, sy, tx, ty] in data units,
# and a point in image space (texels from the corner at (tx, ty)) that lands inside the plot.
FLIPS = {
    "x flipped past the left edge": ((-0.125, 0.125, 0.25, 0.3125), (1.5, 1.5)),
    "x flipped past the right edge": ((-0.125, 0.125, 1.25, 0.3125), (2.5, 1.5)),
    "y flipped past the bottom edge": ((0.125, -0.125, 0.3125, 0.25), (1.5, 1.5)),
    "y flipped past the top edge": ((0.125, -0.125, 0.3125, 1.25), (1.5, 2.5)),
}
MASK_PAINTS = {
    "filled and stroked": {"stroked": True, "fill_color": rgb(255, 0, 0), "stroke_color": rgb(0, 0, 255)},
    "filled": {"fill_color": rgb(255, 0, 0)},
    "stroked": {"stroked": True, "filled": False, "stroke_color": rgb(0, 0, 255)},
}
FLIP_ROWS = [pytest.param("BitmapLayer", None, id="BitmapLayer")] + [
    pytest.param("BitmaskLayer", paint, id=f"BitmaskLayer {paint}") for paint in MASK_PAINTS]


@pytest.mark.parametrize("units", ["Data", "Pixels"])
@pytest.mark.parametrize("flip", list(FLIPS))
@pytest.mark.parametrize("layer_type, paint", FLIP_ROWS)
async def test_a_flipped_image_at_the_plots_edge_draws_alike_in_both_formats(k, layer_type, paint, flip, units):
    """The raster and the SVG as resvg paints it show the same pixels of the half of the
    image inside the plot, and a pick over it answers the texel under it."""
    n = 64
    (sx, sy, tx, ty), (u, v) = FLIPS[flip]
    per_unit = 1 if units == "Data" else n
    labels = np.arange(1, 17).reshape(4, 4)
    if layer_type == "BitmapLayer":
        params = dict(shape=[1, 4, 4], data=col(labels.ravel() * 15, "Uint8"), channel_settings=[WHITE])
    else:
        params = dict(shape=[1, 4, 4], data=col(labels.ravel(), "Int32"), channel_settings=[MASK_PAINTS[paint]])
    params.update(data_unit_mode_x=units, data_unit_mode_y=units, layer_id="img",
                  model_matrix=[sx * per_unit, 0, 0, 0, 0, sy * per_unit, 0, 0, 0, 0, 1, 0, tx * per_unit,
                                ty * per_unit, 0, 1])
    doc = layers((layer_type, params), width=n, height=n, aspect_ratio_mode="Ignore")
    gpu = np.frombuffer((await k.render_py(**doc))[:-1], np.uint8).reshape(n, n, 4)
    svg = paint_svg((await k.render_py(**doc, format="Vector"))[:-1].decode())
    painted = (gpu[:, :, 3] > 0).sum()
    assert painted == 16 * 32 if paint != "stroked" else 0 < painted < 16 * 32, painted
    wrong = np.any(np.abs(gpu.astype(int) - svg.astype(int)) > 1, axis=2)
    assert not wrong.any(), f"{wrong.sum()} pixels differ, e.g. {np.argwhere(wrong)[:3].tolist()}"
    if units == "Data":
        # Rows count from the image's top, at v = 4.
        x, y = tx + u * sx, ty + v * sy
        picked = (await k.pick_py(x * n, y * n, **doc))["layer_results"]
        assert [(r["info"]["x"], r["info"]["y"]) for r in picked] == [(str(int(u)), str(int(4 - v)))]


# ---- Far along the image's own pixel grid ---------------------------------------------

# Offsets about 2^26, where 32-bit floats step by 4 and 8, up to 1.7e9, where they step by
# 128, and the largest a pixel offset holds: placed in 32 bits, the image moves by whole
# texels, collapses to no row, or leaves the plot.
FAR_OFFSETS = [2 ** 26 - 8, 2 ** 26, 2 ** 26 + 8, 10 ** 8, 17 * 10 ** 8, 2 ** 32 - 1]
FAR_W, FAR_H = 200, 40
FAR_TEXELS = [64, 128, 192, 255]  # one grey level, or one label's red, per column of a 4 x 1 image


def far_image(layer_type, offset, view_width):
    """The 4 x 1 image at pixel offset (offset, offset), each texel view_width / 10 units
    wide (no model matrix for a 10-unit view), in a view of view_width x view_width / 5
    framing it 2.5 texels from the left and half a texel from the bottom: 20 x 20 pixels
    per texel, texel c on columns 50 + 20 c to 69 + 20 c, and rows 10 to 29."""
    s = view_width / 10
    x0, x1 = s * (offset - 2.5), s * (offset + 7.5)
    y0, y1 = s * (offset - 0.5), s * (offset + 1.5)
    sx, sy = 1 / (x1 - x0), 1 / (y1 - y0)
    camera = [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, sx * (1 - x0 - x1), sy * (1 - y0 - y1), 0, 1]
    params = dict(pixel_offset=[offset, offset], dimension_order="CYX", shape=[1, 1, 4], layer_id="far")
    if s != 1:
        params["model_matrix"] = [s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    if layer_type == "BitmapLayer":
        params.update(data=col(FAR_TEXELS, "Uint8"), channel_settings=[WHITE])
    else:
        red = {"color_mode": "InstancedRgb", "color_params": {
            "r_values": col(FAR_TEXELS), "g_values": col([0] * 4), "b_values": col([0] * 4)}}
        params.update(data=col([1, 2, 3, 4], "Int32"), channel_settings=[{"fill_color": red}])
    return layers((layer_type, params), width=FAR_W, height=FAR_H, aspect_ratio_mode="Ignore", camera_view=camera)


def painted_columns(rgba):
    """The first and last column any opaque pixel lies in, or None."""
    cols = np.nonzero((rgba[:, :, 3] > 0).any(axis=0))[0]
    return (int(cols.min()), int(cols.max())) if len(cols) else None


@pytest.mark.parametrize("view_width", [10, 1000, 100000])
@pytest.mark.parametrize("offset", FAR_OFFSETS)
@pytest.mark.parametrize("layer_type", ["BitmapLayer", "BitmaskLayer"])
async def test_an_image_far_along_its_pixel_grid_is_drawn_where_the_svg_draws_it(k, layer_type, offset, view_width):
    """The raster paints exactly the pixels the rasterised SVG paints, each texel on its
    own 20 x 20 pixels, and a pick at a texel's middle answers that texel."""
    doc = far_image(layer_type, offset, view_width)
    out = await k.render_py(**doc)
    assert out[-1] == 0
    gpu = np.frombuffer(out[:-1], np.uint8).reshape(FAR_H, FAR_W, 4)
    svg = paint_svg((await k.render_py(**doc, format="Vector"))[:-1].decode())
    expected = np.zeros((FAR_H, FAR_W, 4), np.uint8)
    for c, level in enumerate(FAR_TEXELS):
        colour = (level, level, level) if layer_type == "BitmapLayer" else (level, 0, 0)
        expected[10:30, 50 + 20 * c:70 + 20 * c] = colour + (255,)
    assert painted_columns(gpu) == (50, 129), f"the raster paints columns {painted_columns(gpu)}"
    assert painted_columns(svg) == (50, 129), f"the SVG paints columns {painted_columns(svg)}"
    for label, rgba in [("raster", gpu), ("SVG", svg)]:
        wrong = np.any(rgba != expected, axis=2)
        assert not wrong.any(), f"{label}: {wrong.sum()} pixels differ, e.g. {np.argwhere(wrong)[:3].tolist()}"
    for c in range(4):
        picked = await k.pick_py(60 + 20 * c, 20, **doc)
        assert [(r["info"]["x"], r["info"]["y"]) for r in picked["layer_results"]] == [(str(c), "0")]


# ---- Texels far taller than the view --------------------------------------------------

# Images of one row of white texels stretched in y far past an 8 x 8 plot, filling it: as
# label masks their raster is supersampled (a band of one pixel is a sliver of such a
# texel) and holds millions of pixels, of which the view shows one row; a bitmap 5000
# texels wide shows 5000. [sx, sy, ty] of the model matrix.
TALL = {
    "mask, Pixels, 1e10 tall": ("BitmaskLayer", "Pixels", 8, (1, 1e10, 0)),
    "mask, Pixels, 1e10 tall, from -5e9": ("BitmaskLayer", "Pixels", 8, (1, 1e10, -5e9)),
    "mask, Normalized, 4.5e15 tall": ("BitmaskLayer", "Normalized", 8, (1 / 8, 4.5e15, 0)),
    "mask, Normalized, 4.5e15 tall, 8 rows": ("BitmaskLayer", "Normalized", (8, 8), (1 / 8, 4.5e15, 0)),
    "bitmap, Pixels, 1e10 tall, 5000 texels": ("BitmapLayer", "Pixels", 5000, (8 / 5000, 1e10, 0)),
}


@pytest.mark.parametrize("row", list(TALL))
async def test_texels_far_taller_than_the_view_draw_alike_in_both_formats(k, row):
    layer_type, units, size, (sx, sy, ty) = TALL[row]
    w, h = size if isinstance(size, tuple) else (size, 1)
    if layer_type == "BitmapLayer":
        params = dict(shape=[1, h, w], data=col([255] * (w * h), "Uint8"), channel_settings=[WHITE])
    else:
        params = dict(shape=[1, h, w], data=col(range(1, w * h + 1), "Int32"),
                      channel_settings=[{"stroked": True, "fill_color": rgb(255, 255, 255)}])
    params.update(data_unit_mode_x=units, data_unit_mode_y=units,
                  model_matrix=[sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, 0, ty, 0, 1])
    doc = layers((layer_type, params), width=8, height=8, aspect_ratio_mode="Ignore")
    gpu = np.frombuffer((await k.render_py(**doc))[:-1], np.uint8).reshape(8, 8, 4)
    svg = paint_svg((await k.render_py(**doc, format="Vector"))[:-1].decode())
    for label, rgba in [("raster", gpu), ("SVG", svg)]:
        white = int((rgba == 255).all(axis=2).sum())
        assert white == 64, f"{label}: {white} of 64 pixels white"


# ---- Errors ---------------------------------------------------------------------------

def too_many_textures():
    # Every channel binds three colour textures; six of them pass the device's 16 per stage.
    three = {"color_mode": "InstancedRgb", "color_params": {"r_values": col([1]), "g_values": col([1]),
                                                             "b_values": col([1])}}
    return mask_layer(np.ones((6, 1, 1), np.int32), [{"fill_color": three}] * 6)


@pytest.mark.parametrize("layer_type, params, message, fmt", [
    ("BitmapLayer", {}, "shape length (0) must match the number of dimensions in dimension_order CYX (3)", "Raster"),
    ("BitmapLayer", {"shape": [1, 2, 2], "data": col([1, 2, 3, 4, 5], "Uint8"), "channel_settings": [WHITE]},
     "data length (5) must equal the product of shape dimensions [1, 2, 2] (= 4)", "Raster"),
    ("BitmapLayer", {"shape": [4, 2 ** 31, 2 ** 31], "channel_settings": [WHITE] * 4},
     "data length (0) must equal the product of shape dimensions [4, 2147483648, 2147483648] (= 18446744073709551616)",
     "Raster"),
    ("BitmapLayer", {"shape": [0, 2, 2]}, "channel_settings must contain at least one channel", "Raster"),
    ("BitmapLayer", {"shape": [1, 1, 1], "data": col([1], "Uint8"), "channel_settings": [WHITE, WHITE]},
     "channel_settings length 2 did not match C dimension size (1)", "Raster"),
    ("BitmapLayer", {"shape": [1, 1, 1], "data": col([1], "Uint8"), "channel_settings": [channel([0, 1], [1.0000001, 0, 0])]},
     "Channel 0 color (1.0000001, 0, 0) has components outside the range [0.0, 1.0].", "Raster"),
    ("BitmapLayer", {"dimension_order": "ZYX"},
     "unknown variant `ZYX`, expected one of `CXY`, `CYX`, `XCY`, `XYC`, `YCX`, `YXC`", "Raster"),
    ("BitmapLayer", {"channel_settings": [{"color": [1, 1, 1]}]}, "missing field `window`", "Raster"),
    ("BitmapLayer", {"pixel_offset": [-1, 0]}, "invalid value: integer `-1`, expected a whole number from 0 to 4,294,967,295", "Raster"),
    ("BitmapLayer", {"shape": [1, 3, 0], "channel_settings": [WHITE]}, "PNG encode: ", "Vector"),
    ("BitmaskLayer", {}, "shape length (0) must match the number of dimensions in dimension_order CYX (3)", "Raster"),
    ("BitmaskLayer", {"shape": [2, 3, 4], "data": col([0] * 25, "Uint8"), "channel_settings": [{}, {}]},
     "data length (25) must equal the product of shape dimensions [2, 3, 4] (= 24)", "Raster"),
    ("BitmaskLayer", {"shape": [1, 1, 1], "data": col([1], "Uint8")},
     "channel_settings must contain at least one channel", "Raster"),
    ("BitmaskLayer", {"shape": [2, 3, 4], "data": col([0] * 24, "Uint8"), "channel_settings": [{}, {}, {}]},
     "channel_settings length 3 did not match C dimension size (2)", "Raster"),
    ("BitmaskLayer", {"shape": [1, 1, 1], "data": col([1], "Uint8"), "channel_settings": [{}],
                      "stroke_width_unit_mode": "Data", "data_unit_mode_y": "Pixels"},
     "stroke_width_unit_mode cannot be 'data' when data_unit_mode_y is 'pixels' or 'normalized'", "Raster"),
    ("BitmaskLayer", {"pixel_offset": [0, -3]}, "invalid value: integer `-3`, expected a whole number from 0 to 4,294,967,295", "Raster"),
    ("BitmaskLayer", too_many_textures(),
     "channel_settings: 6 channels need 19 textures with the mask's, more than the 16 one shader stage binds", "Raster"),
    # Per-object colours take two textures each (codes and palette).
    ("BitmaskLayer", mask_layer(np.ones((8, 1, 1), np.int32), [{"fill_color": {
        "color_mode": "CategoricalCustom", "color_params": {"values": col([0]), "colormap": [[1, 2, 3]]}}}] * 8),
     "channel_settings: 8 channels need 17 textures with the mask's, more than the 16 one shader stage binds", "Raster"),
])
async def test_errors_fail_the_request_with_their_text(k, layer_type, params, message, fmt):
    with pytest.raises(k.TaskPanicError) as e:
        await k.render_py(**layers((layer_type, params), width=10, height=10, format=fmt))
    assert message in str(e.value)
