"""Point3dLayer through the real request path: projected GPU pixels, no SVG output, and
the pick that a two-dimensional request coordinate cannot reach."""
import math

import pytest

from conftest import col, layers, rgb

W, H = 160, 100
# The camera steps back 5 units, so the points in front of it lie at w = 5 + (-z).
STEP_BACK = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -5, 1]


def cloud(xs, ys, zs, **kw):
    return dict(position_x=col(xs), position_y=col(ys), position_z=col(zs), **kw)


async def raster(k, *entries, **kw):
    doc = dict(width=W, height=H, camera_view=STEP_BACK)
    doc.update(kw)
    out = await k.render_py(**layers(*entries, **doc))
    assert len(out) == 4 * doc["width"] * doc["height"] + 1
    return out[:-1]


def pixels(img, color=None):
    """The drawn pixels (x, y from the top), or those of one colour."""
    out = set()
    for y in range(H):
        for x in range(W):
            px = tuple(img[(y * W + x) * 4:(y * W + x) * 4 + 4])
            if (px[3] if color is None else px == color):
                out.add((x, y))
    return out


def projected(x, y, z):
    """Where the layer's projection puts (x, y, z) seen by STEP_BACK, in output pixels."""
    f = 1 / math.tan(0.785398 / 2)
    w = 5 - z
    ndc_x, ndc_y = f / (W / H) * x / w, f * y / w
    return (ndc_x + 1) / 2 * W, (1 - ndc_y) / 2 * H


def box(cx, cy, r):
    return {(x, y) for x in range(W) for y in range(H) if abs(x + 0.5 - cx) < r and abs(y + 0.5 - cy) < r}


RED, GREEN = (255, 0, 0, 255), (0, 255, 0, 255)


@pytest.mark.parametrize("label, point", [
    ("on the axis", (0, 0, 0)),
    ("off the axis", (0.6, -0.35, 0)),
    ("farther away, same radius", (0.6, 0.8, -20)),
])
async def test_square_markers_are_2r_by_2r_where_the_projection_puts_them(k, label, point):
    img = await raster(k, ("Point3dLayer", cloud(*[[v] for v in point], point_radius=5, point_shape_mode="Square",
                                                     fill_color=rgb(255, 0, 0))))
    cx, cy = projected(*point)
    assert pixels(img) == pixels(img, RED) == box(cx, cy, 5), (label, cx, cy)


async def test_later_points_cover_earlier_ones_whatever_their_depth(k):
    near_red_then_far_green = cloud([0, 0], [0, 0], [1, -3], point_radius=6, point_shape_mode="Square",
                                    fill_color={"color_mode": "InstancedRgb", "color_params": {
                                        "r_values": col([255, 0]), "g_values": col([0, 255]), "b_values": col([0, 0])}})
    img = await raster(k, ("Point3dLayer", near_red_then_far_green))
    assert pixels(img) == pixels(img, GREEN) == box(W / 2, H / 2, 6)


async def test_discs_are_antialiased_at_their_rim(k):
    img = await raster(k, ("Point3dLayer", cloud([0], [0], [0], point_radius=10, fill_color={
        "color_mode": "Quantitative", "color_params": {"values": col([0.0]), "colormap": "Viridis"}})))
    rim = []
    for x, y in pixels(img):
        px = img[(y * W + x) * 4:(y * W + x) * 4 + 4]
        d = math.hypot(x + 0.5 - W / 2, y + 0.5 - H / 2)
        assert d < 11.5, (x, y)
        if d < 8.5:
            assert px[3] == 255, (x, y)
        if px[3] == 255:
            assert all(abs(a - b) <= 1 for a, b in zip(px[:3], (0x44, 0x01, 0x54))), (x, y, px)
        else:
            rim.append(px[3])
    assert rim and len(pixels(img)) > math.pi * 9 ** 2


async def test_no_svg_output_and_no_pick_from_two_dimensions(k):
    entry = ("Point3dLayer", cloud([0], [0], [0], layer_id="cloud"))
    only_3d = await k.render_py(**layers(entry, format="Vector"))
    nothing = await k.render_py(**layers(format="Vector"))
    assert only_3d == nothing
    picked = await k.pick_py(50, 50, **layers(entry))
    assert picked["layer_results"] == []


@pytest.mark.parametrize("extra, message", [
    (dict(position_x=col([1, 2]), fill_color={"color_mode": "Quantitative",
                                              "color_params": {"values": col([1]), "colormap": "Viridis"}}),
     "fill_color.color_params.values has length 1 but position_x has length 2"),
    (dict(position_x=col([1, 2]), position_y=col([1, 2]), position_z=col([1, 2, 3])),
     "position_z has length 3 but position_x has length 2"),
    (dict(point_radius="5"), "invalid type: string \"5\", expected a finite number"),
    (7, "invalid type: integer `7`, expected struct Point3dLayerParams"),
])
async def test_errors_reach_python(k, extra, message):
    with pytest.raises(k.TaskPanicError) as e:
        await k.render_py(**layers(("Point3dLayer", extra)))
    assert message in str(e.value)
