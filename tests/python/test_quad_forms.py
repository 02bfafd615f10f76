"""A mark whose elements are one quad each (points, 3-D points, rectangles, segments) is
drawn as instanced strips or as one triangle list, whichever its draw chooses: both paint
the same picture, byte for byte, and so does the layer as it draws itself. The cases
cover marks wholly inside the plot area (drawn as a list) and marks across its edges
(drawn as strips), per-element styles, background styles, filters, data-unit sizes,
margins and a camera, and more elements than one row of a data texture holds."""
import numpy as np
import pytest

from conftest import col, layers, rgb, uniform_size

FORMS = ("InstancedStrips", "List")
N = 9000  # past one 8192-texel row of every data texture
rng = np.random.default_rng(11)


def values(n, lo=0.0, hi=1.0):
    return rng.uniform(lo, hi, n).tolist()


def per_element(kind, n, lo, hi):
    return {"size": {"size_mode": "InstancedSize", "size_params": {"values": col(values(n, lo, hi))}},
            "opacity": {"opacity_mode": "InstancedOpacity", "opacity_params": {"values": col(values(n, lo, hi))}}}[kind]


def viridis(n):
    return {"color_mode": "Quantitative", "color_params": {"values": col(values(n)), "colormap": "Viridis"}}


def selection(n):
    return [{"criteria_mode": "Quantitative", "criteria_params": {"values": col(values(n)), "min": 0.3}}]


def filtering(n):
    return [{"criteria_mode": "Categorical", "criteria_params": {"codes": col(rng.integers(0, 4, n).tolist()),
                                                                  "included_codes": [0, 1, 2]}}]


def points(lo, hi, n=N, **extra):
    return ("PointLayer", dict(position_x=col(values(n, lo, hi)), position_y=col(values(n, lo, hi)), **extra))


def rects(lo, hi, n=N, side=0.02, **extra):
    x, y = np.array(values(n, lo, hi)), np.array(values(n, lo, hi))
    return ("RectLayer", dict(position_x0=col(x), position_y0=col(y), position_x1=col(x + side),
                              position_y1=col(y + side), **extra))


def segments(lo, hi, n=N, reach=0.03, **extra):
    x, y = np.array(values(n, lo, hi)), np.array(values(n, lo, hi))
    return ("LineLayer", dict(source_position_x=col(x), source_position_y=col(y),
                              target_position_x=col(x + rng.uniform(-reach, reach, n)),
                              target_position_y=col(y + rng.uniform(-reach, reach, n)), **extra))


CASES = [
    ("points inside the plot area", points(0.1, 0.9, fill_color=viridis(N), point_radius=uniform_size(2.5)), {}),
    ("points across its edges, stroked, per-element radius and opacity",
     points(-0.05, 1.05, fill_color=viridis(N), point_radius=per_element("size", N, 1, 4),
            fill_opacity=per_element("opacity", N, 0.2, 1), stroke_width=uniform_size(1),
            stroke_color=rgb(200, 30, 30)), {}),
    ("background and filtered points",
     points(0.0, 1.0, fill_color=rgb(20, 90, 200), point_radius=uniform_size(3), selection_criteria=selection(N),
            filtering_criteria=filtering(N), background_point_radius=1.5, enable_background_point_radius=True,
            background_fill_color=[250, 200, 0]), {}),
    ("square points of a data-unit radius under a camera",
     points(0.0, 1.0, point_shape_mode="Square", point_radius=uniform_size(0.004), point_radius_unit_mode_x="Data",
            point_radius_unit_mode_y="Data", fill_color=viridis(N)),
     dict(camera_view=[1.6, 0, 0, 0, 0, 1.3, 0, 0, 0, 0, 1, 0, -0.2, 0.1, 0, 1])),
    ("points in pixels, inside, with margins",
     points(10, 150, data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", fill_color=viridis(N),
            point_radius=uniform_size(2)), dict(margin_left=13, margin_top=7, margin_right=20, margin_bottom=4)),
    ("rectangles inside, bordered", rects(0.1, 0.8, fill_color=viridis(N), stroke_width=uniform_size(1.5),
                                        stroke_color=rgb(0, 0, 0), fill_opacity=per_element("opacity", N, 0.3, 1)), {}),
    ("rectangles across the edges, data-unit borders, background",
     rects(-0.05, 1.0, fill_color=viridis(N), stroke_width=uniform_size(0.003), stroke_width_unit_mode="Data",
           selection_criteria=selection(N), background_fill_color=[10, 250, 10]), {}),
    ("segments inside", segments(0.1, 0.9, stroke_color=viridis(N), stroke_width=uniform_size(1.5)), {}),
    ("segments across the edges, per-element width, filtered",
     segments(-0.05, 1.05, stroke_color=viridis(N), stroke_width=per_element("size", N, 0.5, 4),
              filtering_criteria=filtering(N), stroke_opacity=per_element("opacity", N, 0.3, 1)), {}),
    ("3-D points", ("Point3dLayer", dict(position_x=col(values(N, -1, 1)), position_y=col(values(N, -1, 1)),
                                         position_z=col(values(N, -4, -2)), fill_color=viridis(N), point_radius=2.5)),
     {}),
]


async def render(kt, entry, form, **view):
    layer_type, params = entry
    if form is not None:
        entry = ("TestQuadFormLayer", {"quad_form": form, "layer_type": layer_type, "layer_params": params})
    doc = layers(entry, width=203, height=181, **view)
    out = await kt.render_py(**doc)
    assert out[-1] == 0
    return out


@pytest.mark.parametrize("label, entry, view", CASES, ids=[c[0] for c in CASES])
async def test_both_forms_and_the_layer_paint_the_same_picture(kt, label, entry, view):
    strips = await render(kt, entry, "InstancedStrips", **view)
    listed = await render(kt, entry, "List", **view)
    drawn = await render(kt, entry, None, **view)
    alpha = np.frombuffer(strips[:-1], np.uint8)[3::4]
    assert np.count_nonzero(alpha) > 2000, "the case paints a good part of the canvas"
    assert strips == listed
    assert drawn == strips


async def test_the_test_layer_refuses_a_layer_that_draws_no_quads(kt):
    entry = ("TestQuadFormLayer", {"quad_form": "List", "layer_type": "TextLayer", "layer_params": {}})
    with pytest.raises(Exception, match="does not draw its elements as quads"):
        await kt.render_py(**layers(entry, width=10, height=10))
