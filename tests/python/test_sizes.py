"""Sizes of every layer that has one: a negative size draws nothing, per element where
the size is given per element, alike in the raster, in the SVG as a renderer paints it,
and in picks, in every unit a size is given in and at any magnitude; a negative stroke
width takes the stroke away and leaves the rest."""
import numpy as np
import pytest

from conftest import col, layers, rgb, uniform_size
from svg_raster import paint_svg

N = 64
DOC = dict(width=N, height=N, aspect_ratio_mode="Ignore")
RED, BLUE = rgb(255, 0, 0), rgb(0, 0, 255)


def per_element(values, dtype="Float32"):
    return {"size_mode": "InstancedSize", "size_params": {"values": col(values, dtype)}}


def excluding(index, n):
    """Filtering criteria that leave out element `index` of n: neither drawn nor picked."""
    return [{"criteria_mode": "Categorical",
             "criteria_params": {"codes": col([int(i != index) for i in range(n)]), "included_codes": [1]}}]


UNSELECTED = [{"criteria_mode": "Categorical", "criteria_params": {"codes": col([0]), "included_codes": [1]}}]

POINT = dict(position_x=col([0.5]), position_y=col([0.5]), point_radius=uniform_size(10), fill_color=RED,
             stroke_color=BLUE)
TWO_POINTS = dict(POINT, position_x=col([0.3, 0.7]), position_y=col([0.5, 0.5]))
RECT = dict(position_x0=col([0.3]), position_y0=col([0.3]), position_x1=col([0.7]), position_y1=col([0.7]),
            fill_color=RED, stroke_color=BLUE)
LINES = dict(source_position_x=col([0.1, 0.1]), source_position_y=col([0.3, 0.7]), target_position_x=col([0.9, 0.9]),
             target_position_y=col([0.3, 0.7]))
CURVE = dict(commands=[["move_to", 0.1, 0.5], ["line_to", 0.9, 0.5], ["line_to", 0.9, 0.9]])
# Corners on pixel centres, where an outline of no width meets them.
SQUARE = [v / N for v in (12.5, 12.5, 51.5, 12.5, 51.5, 51.5, 12.5, 51.5)]
POLYGONS = dict(polygons=col(SQUARE + [v + 0.05 for v in SQUARE]), polygon_offsets=col([0, 4, 8], "Uint32"),
                filled=False, stroked=True)
# The same with the element after the one drawn with a negative size reaching far beyond
# the plot, past the 32-bit floats, where it is drawn cut to what shows.
FAR, WIDE = 1e300, "Float64"
FAR_LINES = dict(LINES, target_position_x=col([0.9, FAR], WIDE))
FAR_RECTS = dict(RECT, position_x0=col([0.3, 0.1]), position_y0=col([0.3, 0.1]), position_x1=col([0.7, FAR], WIDE),
                 position_y1=col([0.7, 0.2]))
# Texels a quarter of the plot wide, in data units, which a band width in data units needs.
MASK = dict(shape=[1, 4, 4], data=col([1] * 16, "Int32"),
            model_matrix=[0.25, 0, 0, 0, 0, 0.25, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])
TEXT = dict(text_vec=["HI"], position_x=col([0.5]), position_y=col([0.5]))

# (label, layer type, params with a negative size, the same document as it should draw:
# the element left out, or its stroke taken away; where to pick, in data coordinates).
# Sizes are in pixels here; in_units gives them in each unit.
SIZES = [
    ("point radius", "PointLayer", dict(POINT, point_radius=uniform_size(-6)), dict(POINT, filtering_criteria=excluding(0, 1)),
     (0.5, 0.5)),
    ("one point's radius", "PointLayer", dict(TWO_POINTS, point_radius=per_element([-6, 6])),
     dict(TWO_POINTS, point_radius=per_element([-6, 6]), filtering_criteria=excluding(0, 2)), (0.3, 0.5)),
    ("a background point's radius", "PointLayer",
     dict(POINT, selection_criteria=UNSELECTED, background_point_radius=-6, enable_background_point_radius=True),
     dict(POINT, filtering_criteria=excluding(0, 1)), (0.5, 0.5)),
    ("point stroke", "PointLayer", dict(POINT, stroke_width=uniform_size(-4)), POINT, (0.5, 0.5)),
    ("rectangle border", "RectLayer", dict(RECT, stroke_width=uniform_size(-4)), RECT, (0.5, 0.5)),
    ("a background rectangle's border", "RectLayer",
     dict(RECT, selection_criteria=UNSELECTED, background_stroke_width=-4, enable_background_stroke_width=True),
     dict(RECT, selection_criteria=UNSELECTED), (0.5, 0.5)),
    ("line width", "LineLayer", dict(LINES, stroke_width=uniform_size(-4)),
     dict(LINES, filtering_criteria=excluding(0, 2) + excluding(1, 2)), (0.5, 0.3)),
    ("one line's width", "LineLayer", dict(LINES, stroke_width=per_element([-4, 3])),
     dict(LINES, stroke_width=per_element([-4, 3]), filtering_criteria=excluding(0, 2)), (0.5, 0.3)),
    ("curve stroke", "CurveLayer", dict(CURVE, stroke_width=uniform_size(-4)), dict(CURVE, stroked=False), (0.5, 0.5)),
    ("polygon outline", "PolygonLayer", dict(POLYGONS, stroke_width=uniform_size(-4)), dict(POLYGONS, stroked=False),
     (0.2, 0.5)),
    ("a polygon outline of no width", "PolygonLayer", dict(POLYGONS, stroke_width=uniform_size(0)),
     dict(POLYGONS, stroked=False), None),
    ("one polygon's outline", "PolygonLayer", dict(POLYGONS, stroke_width=per_element([-4, 3])),
     dict(POLYGONS, stroke_width=per_element([-4, 3]), filtering_criteria=excluding(0, 2)), (0.2, 0.5)),
    ("one line's width, beside a line reaching far", "LineLayer", dict(FAR_LINES, stroke_width=per_element([-4, 3])),
     dict(FAR_LINES, stroke_width=per_element([-4, 3]), filtering_criteria=excluding(0, 2)), (0.5, 0.3)),
    ("one rectangle's border, beside a rectangle reaching far", "RectLayer",
     dict(FAR_RECTS, stroke_width=per_element([-4, 3])), dict(FAR_RECTS, stroke_width=per_element([0, 3])),  # no border
     (0.5, 0.5)),
    ("label mask band", "BitmaskLayer", dict(MASK, channel_settings=[{"stroked": True, "stroke_width": uniform_size(-4)}]),
     dict(MASK, channel_settings=[{"stroked": False}]), None),
    ("text size", "TextLayer", dict(TEXT, text_size=-12), dict(TEXT, filtering_criteria=excluding(0, 1)), (0.5, 0.5)),
]


# The plot is N pixels wide and high and frames [0, 1] in data units: a pixel is 1/N of a
# data unit, and 1/N of the plot's height.
UNIT_KEYS = ("point_radius_unit_mode_x", "point_radius_unit_mode_y", "stroke_width_unit_mode", "text_size_unit_mode")
SIZE_KEYS = ("point_radius", "background_point_radius", "stroke_width", "background_stroke_width", "text_size")
# How far beyond the table's sizes the negative ones are taken: as they are; far wider
# than the plot, where strokes and markers are drawn as the narrow pieces of them that
# show; past the 32-bit floats that the GPU takes.
MAGNITUDES = {"near": 1.0, "wide": 1e5, "past 32 bits": 1e299}


def in_units(params, units, magnitude):
    """The params with every size in `units`, the same length on the plot, each negative one
    `magnitude` times as far from 0; a layer ignores the unit keys it has not."""
    per_pixel = 1.0 if units == "Pixels" else 1.0 / N

    def length(v):
        return v * per_pixel * (magnitude if v < 0 else 1.0)

    def sized(p):
        out = dict(p)
        for key in SIZE_KEYS:
            v = out.get(key)
            if isinstance(v, (int, float)):
                out[key] = length(v)
            elif isinstance(v, dict) and isinstance(v["size_params"], dict):
                column = v["size_params"]["values"]
                dtype = column["dtype"] if magnitude == 1.0 else "Float64"
                out[key] = per_element([length(x) for x in column["values"]], dtype)
            elif isinstance(v, dict):
                out[key] = uniform_size(length(v["size_params"]))
        if "channel_settings" in out:
            out["channel_settings"] = [sized(c) for c in out["channel_settings"]]
        return out

    return sized(params) | {key: units for key in UNIT_KEYS}


async def drawn(k, entry):
    raster = await k.render_py(**layers(entry, **DOC))
    svg = await k.render_py(**layers(entry, format="Vector", **DOC))
    return np.frombuffer(bytes(raster[:-1]), np.uint8).reshape(N, N, 4), paint_svg(svg[:-1].decode())


@pytest.mark.parametrize("magnitude", MAGNITUDES.values(), ids=MAGNITUDES.keys())
@pytest.mark.parametrize("units", ["Pixels", "Data", "Normalized"])
@pytest.mark.parametrize("label, layer_type, negative, reference, at", SIZES, ids=[s[0] for s in SIZES])
async def test_a_negative_size_draws_and_picks_nothing(k, label, layer_type, negative, reference, at, units,
                                                       magnitude):
    negative, reference = in_units(negative, units, magnitude), in_units(reference, units, magnitude)
    raster, svg = await drawn(k, (layer_type, negative))
    want_raster, want_svg = await drawn(k, (layer_type, reference))
    assert (raster == want_raster).all(), (label, "raster", int((raster[..., 3] > 0).sum()),
                                           int((want_raster[..., 3] > 0).sum()))
    assert (svg == want_svg).all(), (label, "SVG", int((svg[..., 3] > 0).sum()), int((want_svg[..., 3] > 0).sum()))
    if at is not None:
        x, y = at[0] * N, at[1] * N
        picked = await k.pick_py(x, y, **layers((layer_type, negative), **DOC))
        wanted = await k.pick_py(x, y, **layers((layer_type, reference), **DOC))
        assert picked["layer_results"] == wanted["layer_results"], label


async def test_a_negative_3d_radius_draws_nothing(k):
    cloud = dict(position_x=col([0]), position_y=col([0]), position_z=col([0]), point_shape_mode="Square",
                 fill_color=RED)
    doc = dict(width=N, height=N, camera_view=[1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -5, 1])
    for radius, painted in ((6, 144), (-6, 0)):
        out = await k.render_py(**layers(("Point3dLayer", dict(cloud, point_radius=radius)), **doc))
        alpha = np.frombuffer(bytes(out[:-1]), np.uint8)[3::4]
        assert int((alpha > 0).sum()) == painted, radius
