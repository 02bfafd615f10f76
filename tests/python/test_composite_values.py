"""The numbers a user gives a composite layer (or a layer's own `bounds`) are drawn as the
layers that take such numbers directly draw them, or refused by the user's own key, alike
in both formats: never refused by a column of a sublayer the user did not write, and never
written into the SVG as a number that is not finite."""
import re

import numpy as np
import pytest

from conftest import col, layers
from svg_raster import paint_svg

W, H = 100, 80
INF = float("inf")
BARS = dict(layer_id="b", data_unit_mode_for_identifier_dim="Pixels", data_unit_mode_for_quantity_dim="Data",
            orientation="Vertical", identifier=["a", "b", "c", "d"])
COUNTS = dict(num_bins=4, quantity=[0.25, 0.5, 0.75, 1])
RECT = dict(position_x0=col([0.2]), position_y0=col([0.2]), position_x1=col([0.8]), position_y1=col([0.8]))
POINT = dict(position_x=col([0.5]), position_y=col([0.5]), point_radius=dict(size_mode="UniformSize", size_params=5))
# A camera that shows a thousand times as much: one pixel is 20 data units wide.
ZOOMED_OUT = [0.001, 0, 0, 0, 0, 0.001, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]


async def both(k, entry, doc):
    """The raster (rows top first, RGBA) and the SVG text of one document, or None and
    the error text, for each format."""
    out = []
    for fmt in ("Raster", "Vector"):
        try:
            got = await k.render_py(**layers(entry, width=W, height=H, format=fmt, **doc))
        except Exception as e:  # noqa: BLE001 - the message is what is compared
            out.append((None, str(e)))
            continue
        out.append((np.frombuffer(got[:-1], np.uint8).reshape(H, W, 4) if fmt == "Raster" else got[:-1].decode(), None))
    return out


# (label, layer type, layer params, request keys, pixels (x, y from the top) that both
# formats must paint).
DRAWN = [
    ("counts past a 32-bit float", "PrecomputedHistogramLayer",
     dict(COUNTS, quantity=[0.25, 0.5, 1e39, 0.75], quantity_max=2e39), {}, [(62, 1)]),
    ("counts near the largest double", "PrecomputedHistogramLayer",
     dict(COUNTS, quantity=[0.25, 0.5, 1e300, 0.75], quantity_max=2e300), {}, [(62, 1)]),
    ("background counts past a 32-bit float", "PrecomputedHistogramLayer",
     dict(COUNTS, background_quantity=[1e39, 0.1, 0.1, 0.1]), {}, [(12, 1), (87, 1)]),
    ("a base line at -1e308", "PrecomputedHistogramLayer", dict(COUNTS, quantity_min=-1e308), {},
     [(12, 70), (12, 79)]),
    ("a bar margin of -1e308 pixels", "PrecomputedHistogramLayer", dict(COUNTS, bar_margin=-1e308), {},
     [(1, 1), (50, 40), (98, 78)]),
    ("a tick far past the domain", "AxisLinearLayer",
     dict(tick_values=[0, 5, 1e39], domain=[0, 10]), dict(margin_left=21, margin_bottom=25.5), [(40, 54), (60, 56)]),
    ("marker radii past a 32-bit float", "LegendPointSizeQuantitativeLayer",
     dict(title="Size", scale=dict(domain=[0, 1], range=[2, 1e39], clamp=False)), {}, []),
    ("marker radii past a 32-bit float, in a column", "LegendPointSizeQuantitativeLayer",
     dict(orientation="Vertical", scale=dict(domain=[0, 1], range=[2, 1e39], clamp=False)), {}, []),
    ("the legend's corner past a 32-bit float with its markers",
     "LegendPointSizeQuantitativeLayer", dict(bounds=dict(margin_left=3.4e38), scale=dict(domain=[0, 1],
                                                                                         range=[2, 1e38], clamp=False)),
     {}, []),
    # The layers that always took such numbers, for reference.
    ("bar plot quantities", "BarPlotLayer", dict(BARS, quantity=[0.25, 0.5, 1e39, 0.75]), {}, [(62, 1)]),
    ("histogram data", "HistogramLayer", dict(layer_id="h", orientation="Vertical", data=[0, 1e39, 1e39], num_bins=2),
     {}, [(25, 40), (75, 40)]),
]


@pytest.mark.parametrize("label, layer_type, params, doc, painted", DRAWN, ids=[row[0] for row in DRAWN])
async def test_user_numbers_draw_alike_in_both_formats(k, label, layer_type, params, doc, painted):
    (raster, raster_error), (svg, svg_error) = await both(k, (layer_type, params), doc)
    assert raster_error is None and svg_error is None, (raster_error, svg_error)
    assert not re.findall(r'="[^"]*(?:inf|NaN)[^"]*"', svg)
    drawn = paint_svg(svg)[..., 3].astype(int)
    alpha = raster[..., 3].astype(int)
    # Edges are antialiased in the SVG only: pixels that differ by more than half their
    # alpha are the odd one at an edge, not a mark one format left out.
    assert (abs(alpha - drawn) > 128).sum() <= 0.01 * W * H
    for x, y in painted:
        assert alpha[y, x] == 255 and drawn[y, x] == 255, (x, y, alpha[y, x], drawn[y, x])


# (label, layer type, layer params, request keys, the message both formats fail with,
# after the layer's place in the document).
REFUSED = [
    ("a count that is not finite", "PrecomputedHistogramLayer", dict(COUNTS, quantity=[1, 2, INF, 4]), {},
     "quantity[2]: invalid type: null, expected a finite number"),
    ("a background count that is not finite", "PrecomputedHistogramLayer",
     dict(COUNTS, background_quantity=[1, -INF]), {}, "background_quantity[1]: invalid type: null, expected a finite number"),
    ("bars widened past a double", "PrecomputedHistogramLayer", dict(COUNTS, bar_margin=-1e308),
     dict(camera_view=ZOOMED_OUT), "bar_margin: Cannot draw bars -1e+308 pixels apart: bin 0 would reach from -inf"),
    ("a tick past a double", "AxisLinearLayer", dict(tick_values=[0, 1e300], domain=[0, 1e-300]), {},
     "tick_values[1]: Cannot draw a tick at 1e+300 on the domain [0, 1e-300]: it would stand inf pixels along the axis"),
    ("markers past a double", "LegendPointSizeQuantitativeLayer",
     dict(scale=dict(domain=[0, 1], range=[2, 1e308], clamp=False)), {},
     "scale.range: Cannot lay out markers of radius 2 to 1e+308 pixels (4 of them): they would reach -inf pixels"),
    ("bar plot quantities that are not finite", "BarPlotLayer", dict(BARS, quantity=[1, 2, INF, 4]), {},
     "quantity[2]: invalid type: null, expected a finite number"),
    # A layer's own margins, as the request's are: each, and two that add up past a float.
    ("a point layer's left margin past a float", "PointLayer", dict(POINT, bounds=dict(margin_left=1e39)), {},
     "bounds.margin_left: Cannot render with a margin of inf pixels: margins must be finite"),
    ("a point layer's left margin past a float, negative", "PointLayer",
     dict(POINT, bounds=dict(margin_left=-1e308)), {},
     "bounds.margin_left: Cannot render with a margin of -inf pixels: margins must be finite"),
    ("a rectangle layer's top margin past a float", "RectLayer", dict(RECT, bounds=dict(margin_top=1e308)), {},
     "bounds.margin_top: Cannot render with a margin of inf pixels: margins must be finite"),
    ("a rectangle layer's top margin past a float, negative", "RectLayer", dict(RECT, bounds=dict(margin_top=-1e39)),
     {}, "bounds.margin_top: Cannot render with a margin of -inf pixels: margins must be finite"),
    ("a histogram's margin", "HistogramLayer",
     dict(layer_id="h", orientation="Vertical", data=[1, 2], num_bins=2, bounds=dict(margin_bottom=1e39)), {},
     "bounds.margin_bottom: Cannot render with a margin of inf pixels: margins must be finite"),
    ("two margins of a layer that add up past a float", "RectLayer",
     dict(RECT, bounds=dict(margin_left=3e38, margin_right=3e38)), {},
     "bounds: Cannot render with margin_left 3e+38 and margin_right 3e+38: they add up to inf pixels, and margins "
     "must be finite"),
    ("two margins of the request that add up past a float", "RectLayer", RECT,
     dict(margin_top=-3e38, margin_bottom=-3e38),
     "Cannot render with margin_top -3e+38 and margin_bottom -3e+38: they add up to -inf pixels, and margins must "
     "be finite"),
]


@pytest.mark.parametrize("label, layer_type, params, doc, message", REFUSED, ids=[row[0] for row in REFUSED])
async def test_user_numbers_refused_by_their_key_in_both_formats(k, label, layer_type, params, doc, message):
    (_, raster), (_, svg) = await both(k, (layer_type, params), doc)
    assert raster is not None and raster == svg, (raster, svg)
    assert message in raster, raster
    # Named as the document names it, not by a column built from it.
    assert "position_" not in raster and "source_" not in raster


# Margins that leave the plot area no inside, however far past the output they reach:
# (label, layer type, layer params, request keys).
NO_INSIDE = [
    ("a point layer's left margin past the output", "PointLayer", dict(POINT, bounds=dict(margin_left=1e30)), {}),
    ("a rectangle layer's top margin near a float's end", "RectLayer", dict(RECT, bounds=dict(margin_top=3.4e38)), {}),
    ("the request's left margin past the output", "PointLayer", POINT, dict(margin_left=1e30)),
    ("a margin just past the output", "RectLayer", dict(RECT, bounds=dict(margin_right=W + 1)), {}),
]


@pytest.mark.parametrize("label, layer_type, params, doc", NO_INSIDE, ids=[row[0] for row in NO_INSIDE])
async def test_margins_that_leave_no_inside_draw_nothing_in_both_formats(k, label, layer_type, params, doc):
    # Not refused by a camera the document does not have: the view they make is as narrow
    # as the area, and nothing in it is drawn.
    (raster, raster_error), (svg, svg_error) = await both(k, (layer_type, params), doc)
    assert raster_error is None and svg_error is None, (raster_error, svg_error)
    assert not raster[..., 3].any()
    assert "<circle" not in svg and "<rect" not in svg and "clip" not in svg, svg
    assert not paint_svg(svg)[..., 3].any()
