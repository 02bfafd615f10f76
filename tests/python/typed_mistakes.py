"""Mistakes that kelvo itself reads without a word (an unknown key is ignored, so the
picture shows the default), each of which mypy flags against the type stub on the line
marked "flagged: <words of the message>" (test_typing). Never run: only type checked."""
from __future__ import annotations

from typing import TYPE_CHECKING

import kelvo_bound._internal as k

if TYPE_CHECKING:
    from kelvo_bound._internal import BarPlotLayerParams, ColorMode, Column, PointLayerParams, PolygonLayerParams

# A value built apart from its entry needs its type named: unannotated, it is a plain dict.
XY: Column = {"dtype": "Float32", "values": [0.5]}
RED: ColorMode = {"color_mode": "UniformRgb", "color_params": [255, 0, 0]}


async def in_place() -> None:
    # Entries written in place: mypy names the line of the entry that matches no layer type.
    await k.render_py(widht=800, plot_type="LayeredPlot", plot_params={"layers": []})  # flagged: "widht"
    await k.render_py(plot_type="LayeredPlot", plot_params={"layers": [
        {"layer_type": "PointLayer", "layer_params": {"position_x": XY, "position_y": XY}},
        {"layer_type": "PointLayer", "layer_params": {"fill_colour": RED}},  # flagged: cleanly
        {"layer_type": "PolygonLayer", "layer_params": {"fill": True}},  # flagged: cleanly
        {"layer_type": "PolygonLayer", "layer_params": {"filled": True}},
        {"layer_type": "PointLayer", "layer_params": {"point_shape_mode": "circle"}},  # flagged: cleanly
        {"layer_type": "PointLayer", "layer_params": {"position_y": {"dtype": "int8", "values": []}}},  # flagged: cleanly
        {"layer_type": "CurveLayer", "layer_params": {"filled": True}},
    ]})


def apart() -> None:
    # Values annotated with their TypedDict: mypy names the key itself.
    right: PointLayerParams = {"position_x": XY, "position_y": XY, "point_shape_mode": "Circle"}
    colour: PointLayerParams = {"position_x": XY, "fill_colour": RED}  # flagged: Extra key "fill_colour"
    fill: PolygonLayerParams = {"fill": True}  # flagged: Extra key "fill"
    shape: PointLayerParams = {"point_shape_mode": "circle"}  # flagged: TypedDict item "point_shape_mode"
    dtype: Column = {"dtype": "float32", "values": [0.5]}  # flagged: TypedDict item "dtype"
    ramp: ColorMode = {"color_mode": "Quantitative",  # flagged: QuantitativeColor
                       "color_params": {"values": XY, "colormap": "viridis"}}
    bars: BarPlotLayerParams = {  # flagged: Missing key "quantity"
        "layer_id": "bars", "data_unit_mode_for_identifier_dim": "Pixels", "data_unit_mode_for_quantity_dim": "Data",
        "orientation": "Vertical", "identifier": ["a", "b"],
    }
    print(right, colour, fill, shape, dtype, ramp, bars)
