"""Right documents for all 25 layer types, written as a user of the type stub writes them:
mypy finds nothing to flag here (test_typing), and the in-line layers render without a
reader error (so the tags and required keys the stub names are the ones kelvo reads).

Every style mode, criterion, path command form and column form of the stub appears at
least once.
"""
from __future__ import annotations

import array
from typing import TYPE_CHECKING

import kelvo_bound._internal as k

if TYPE_CHECKING:
    from kelvo_bound._internal import (
        BarPlotLayerParams, Column, ColorMode, ElementType, HistogramLayerParams, LayerEntry, PathCommand,
        PointLayerParams, RenderDocument, StoreEntry,
    )


def column(values: list[float], dtype: ElementType = "Float32") -> Column:
    return {"dtype": dtype, "values": values}


def quantitative(values: list[float]) -> ColorMode:
    return {"color_mode": "Quantitative",
            "color_params": {"values": column(values), "colormap": "Viridis", "reverse": True, "domain": [0, 1]}}


def points() -> PointLayerParams:
    return {
        "layer_id": "points",
        "bounds": {"margin_left": 10, "margin_right": None},
        "data_unit_mode_x": "Data", "data_unit_mode_y": "Normalized",
        "point_radius_unit_mode_x": "Pixels", "point_radius_unit_mode_y": "Pixels",
        "point_shape_mode": "Square",
        "model_matrix": [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1],
        "point_radius": {"size_mode": "InstancedSize", "size_params": {"values": column([2, 3])}},
        "fill_color": quantitative([0.2, 0.8]),
        "fill_opacity": {"opacity_mode": "InstancedOpacity", "opacity_params": {"values": column([0.5, 1])}},
        "stroke_width_unit_mode": "Pixels",
        "stroke_color": {"color_mode": "Categorical",
                         "color_params": {"codes": column([0, 1], "Int64"), "colormap": "Tableau10"}},
        "stroke_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 0.5},
        "stroke_width": {"size_mode": "UniformSize", "size_params": 1},
        "position_x": {"dtype": "Float64", "values": array.array("d", [0.25, 0.75])},
        "position_y": {"dtype": "Float32", "values": memoryview(array.array("f", [0.25, 0.75]))},
        "selection_criteria": [{"criteria_mode": "Categorical",
                                "criteria_params": {"codes": {"dtype": "Uint8", "values": [0, 1]},
                                                    "included_codes": [1]}}],
        "filtering_criteria": [{"criteria_mode": "Quantitative",
                                "criteria_params": {"values": column([0, 1]), "min": 0, "max": None,
                                                    "min_exclusive": False, "max_exclusive": None}}],
        "background_fill_color": [200, 200, 200], "background_stroke_color": None,
        "background_fill_opacity": 0.3, "background_stroke_opacity": None,
        "background_point_radius": 1.5, "background_stroke_width": None,
        "enable_background_fill_color": True, "enable_background_stroke_color": False,
        "enable_background_fill_opacity": True, "enable_background_stroke_opacity": False,
        "enable_background_point_radius": True, "enable_background_stroke_width": False,
    }


def bars() -> BarPlotLayerParams:
    return {"layer_id": "bars", "data_unit_mode_for_identifier_dim": "Pixels",
            "data_unit_mode_for_quantity_dim": "Data", "orientation": "Vertical", "identifier": ["a", "b"],
            "quantity": [0.5, 0.75],
            "fill_color": {"color_mode": "UniformRgb", "color_params": [70, 130, 180]},
            "render_categorical_axis": None, "render_quantitative_axis": False}


def histogram() -> HistogramLayerParams:
    return {"layer_id": "typed_documents_histogram", "orientation": "Horizontal", "data": [0.1, 0.5, 0.5, 0.9],
            "num_bins": 4, "data_min": 0, "data_max": 1, "fill_color": [255, 165, 0]}


def every_path_command() -> list[PathCommand]:
    return [
        {"type": "move_to", "x": 0.1, "y": 0.1},
        {"type": "line_to", "x": 0.5, "y": 0.1},
        {"type": "quadratic_to", "x1": 0.7, "y1": 0.1, "x": 0.7, "y": 0.3},
        {"type": "cubic_to", "x1": 0.7, "y1": 0.5, "x2": 0.6, "y2": 0.6, "x": 0.5, "y": 0.6},
        {"type": "arc_to", "rx": 0.1, "ry": 0.1, "x_axis_rotation": 0, "large_arc": False, "sweep": True,
         "x": 0.3, "y": 0.6},
        {"type": "close"},
        ["move_to", 0.2, 0.2], ["line_to", 0.3, 0.2], ["quadratic_to", 0.35, 0.25, 0.3, 0.3],
        ["cubic_to", 0.25, 0.35, 0.2, 0.3, 0.2, 0.25], ["arc_to", 0.05, 0.05, 0, False, True, 0.2, 0.2], ["close"],
    ]


def in_line_layers() -> list[LayerEntry]:
    """The 16 layer types that take their data in the document."""
    # A label mask's modes are indexed by label - 1, not checked against a count.
    mask_styles: ColorMode = {"color_mode": "Categorical",
                              "color_params": {"codes": column([0, 1], "Int16"), "colormap": "Set1"}}
    return [
        {"layer_type": "PointLayer", "layer_params": points()},
        {"layer_type": "Point3dLayer", "layer_params": {
            "layer_id": "cloud", "bounds": None, "point_radius": 3, "point_shape_mode": "Circle",
            "fill_color": {"color_mode": "InstancedRgb", "color_params": {
                "r_values": column([255]), "g_values": column([0]), "b_values": column([0])}},
            "position_x": column([0]), "position_y": column([0]), "position_z": column([0])}},
        {"layer_type": "RectLayer", "layer_params": {
            "layer_id": "rects", "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels",
            "stroke_width": {"size_mode": "UniformSize", "size_params": 2}, "stroke_width_unit_mode": "Pixels",
            "model_matrix": None,
            "fill_color": {"color_mode": "InstancedRgbInterleaved",
                           "color_params": {"rgb_values": {"dtype": "Uint8", "values": [10, 20, 30]}}},
            "fill_opacity": None, "stroke_opacity": None,
            "stroke_color": {"color_mode": "CategoricalCustom",
                             "color_params": {"values": column([1], "Int8"), "colormap": [[255, 0, 0], [0, 0, 255]]}},
            "position_x0": column([1]), "position_y0": column([1]), "position_x1": column([5]),
            "position_y1": column([5]), "selection_criteria": [], "filtering_criteria": [],
            "background_fill_color": None, "background_stroke_width": 1, "enable_background_stroke_width": True}},
        {"layer_type": "LineLayer", "layer_params": {
            "layer_id": "lines", "stroke_width_unit_mode": "Pixels",
            "stroke_color": {"color_mode": "UniformRgb", "color_params": [0, 0, 0]},
            "stroke_width": {"size_mode": "UniformSize", "size_params": 3},
            "stroke_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 1},
            "source_position_x": column([0]), "source_position_y": column([0]),
            "target_position_x": column([1]), "target_position_y": column([1]),
            "background_stroke_color": [1, 2, 3], "background_stroke_opacity": 0.5, "background_stroke_width": None,
            "enable_background_stroke_color": True, "enable_background_stroke_opacity": True,
            "enable_background_stroke_width": False}},
        {"layer_type": "BitmapLayer", "layer_params": {
            "layer_id": "image", "pixel_offset": [0, 0], "dimension_order": "CYX", "shape": [1, 2, 2],
            "channel_settings": [{"window": [0, 255], "color": [1, 0, 0]}], "opacity": 0.8,
            "data": {"dtype": "Uint8", "values": [0, 64, 128, 255]}}},
        {"layer_type": "BitmaskLayer", "layer_params": {
            "layer_id": "mask", "stroke_width_unit_mode": "Pixels", "dimension_order": "YXC", "shape": [2, 2, 1],
            "channel_settings": [{
                "stroked": True, "filled": True, "stroke_color": None,
                "stroke_width": {"size_mode": "UniformSize", "size_params": 1},
                "stroke_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 1},
                "fill_color": mask_styles, "fill_opacity": None,
                "selection_criteria": [], "filtering_criteria": [],
                "background_fill_color": [9, 9, 9], "background_stroke_color": None,
                "background_fill_opacity": None, "background_stroke_opacity": None, "background_stroke_width": None,
                "enable_background_fill_color": True, "enable_background_stroke_color": True,
                "enable_background_fill_opacity": False, "enable_background_stroke_opacity": False,
                "enable_background_stroke_width": False}],
            "opacity": 1, "data": {"dtype": "Uint16", "values": [0, 1, 2, 0]}}},
        {"layer_type": "TextLayer", "layer_params": {
            "layer_id": "text", "text_size": 14, "text_size_unit_mode": "Pixels", "text_align_mode": "Middle",
            "text_baseline_mode": "Top", "text_rotation": -90, "model_matrix": None, "font_family": "Helvetica",
            "font_weight": "Bold", "font_style": "Italic", "fill_color": None, "position_x": column([0.5]),
            "position_y": column([0.5]), "text_vec": ["kelvo"], "background_fill_color": None,
            "enable_background_fill_color": False}},
        {"layer_type": "CurveLayer", "layer_params": {
            "layer_id": "curve", "commands": every_path_command(), "subdivisions": 8, "stroked": True, "filled": True,
            "stroke_color": None, "stroke_width": None, "fill_color": quantitative([0.5]), "stroke_opacity": None,
            "fill_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 0.5},
            "background_stroke_color": None, "background_fill_color": None, "background_stroke_opacity": None,
            "background_fill_opacity": None, "background_stroke_width": None,
            "enable_background_stroke_color": True, "enable_background_fill_color": True,
            "enable_background_stroke_opacity": False, "enable_background_fill_opacity": False,
            "enable_background_stroke_width": False}},
        {"layer_type": "PolygonLayer", "layer_params": {
            "layer_id": "polygons", "polygons": column([0.1, 0.1, 0.4, 0.1, 0.4, 0.4]),
            "polygon_offsets": {"dtype": "Uint32", "values": [0, 3]}, "stroked": True, "filled": True,
            "stroke_color": {"color_mode": "UniformRgb", "color_params": [0, 0, 0]},
            "fill_color": {"color_mode": "UniformRgb", "color_params": [255, 165, 0]},
            "fill_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 0.4}}},
        {"layer_type": "AxisLinearLayer", "layer_params": {
            "layer_id": "x", "position": "Bottom", "tick_values": [0, 0.5, 1], "tick_labels": ["0", "half", "1"],
            "fit_outer_ticks": False, "domain": [0, 1]}},
        {"layer_type": "AxisBandLayer", "layer_params": {
            "layer_id": "groups", "position": "Left", "domain": ["a", "b"]}},
        {"layer_type": "BarPlotLayer", "layer_params": bars()},
        {"layer_type": "HistogramLayer", "layer_params": histogram()},
        {"layer_type": "PrecomputedHistogramLayer", "layer_params": {
            "layer_id": "counts", "orientation": "Vertical", "bin_min": 0, "bin_max": 10, "num_bins": 2,
            "quantity_min": 0, "quantity_max": 5, "quantity": [3, 5], "background_quantity": None, "bar_margin": 2,
            "fill_color": None, "background_fill_color": [200, 200, 200]}},
        {"layer_type": "LegendColormapQuantitativeLayer", "layer_params": {
            "layer_id": "colors", "bounds": {"margin_left": 150, "margin_top": 20}, "title": "density",
            "colormap": "Magma", "reverse": False, "scale": {"domain": [0, 1], "range": [0, 1], "clamp": False},
            "orientation": "Vertical"}},
        {"layer_type": "LegendPointSizeQuantitativeLayer", "layer_params": {
            "layer_id": "sizes", "title": "fraction", "scale": {"domain": [0, 1], "range": [2, 8], "clamp": True},
            "num_steps": 3, "point_color": [120, 120, 120], "point_shape_mode": "Circle", "orientation": "Horizontal"}},
    ]


def zarr_layers() -> list[LayerEntry]:
    """The nine Zarr-backed layer types: type checked only (they need arrays in a store)."""
    return [
        {"layer_type": "ZarrPointLayer", "layer_params": {
            "layer_id": "cells", "store_name": "cells", "x_key": "x", "y_key": "y", "color_key": "cluster",
            "point_radius": None, "point_opacity": 0.5, "point_shape_mode": "Circle", "model_matrix": None,
            "selection_criteria": [{"criteria_mode": "Categorical",
                                    "criteria_params": {"codes_key": "cluster", "included_codes": [0, 2]}}],
            "filtering_criteria": [{"criteria_mode": "Quantitative",
                                    "criteria_params": {"values_key": "x", "min": 0, "max_exclusive": True}}],
            "background_fill_color": None, "background_stroke_color": [1, 1, 1]}},
        {"layer_type": "ZarrPoint3dLayer", "layer_params": {
            "layer_id": "cloud", "store_name": None, "point_radius": 2, "point_shape_mode": "Square",
            "x_key": "x", "y_key": "y", "z_key": "z", "color_key": "cluster"}},
        {"layer_type": "ZarrBarPlotLayer", "layer_params": {
            "layer_id": "bars", "orientation": "Horizontal", "store_name": "cells", "identifier_key": "names",
            "quantity_key": "counts", "fill_color": {"color_mode": "UniformRgb", "color_params": [1, 2, 3]}}},
        {"layer_type": "ZarrHistogramLayer", "layer_params": {
            "layer_id": "hist", "store_name": "cells", "data_key": "x", "num_bins": 20, "cache_data": False,
            "fill_color": [70, 130, 180], "background_fill_color": None, "selection_criteria": [],
            "filtering_criteria": [{"criteria_mode": "Categorical",
                                    "criteria_params": {"codes_key": "cluster", "included_codes": [1]}}]}},
        {"layer_type": "OmeZarrBitmapLayer", "layer_params": {
            "store_name": "img", "array_path": "0", "array_metadata": None, "array_shape": [3, 512, 512],
            "array_chunk_shape": [1, 256, 256], "array_dimension_order": "cyx", "target_z": None, "target_t": 0,
            "model_matrix": None, "slice_x": [0, 256], "slice_y": None,
            "channel_settings": [{"c_index": 0, "window": [0, 1000], "color": [0, 1, 0]}], "bounds": None,
            "opacity": 1, "layer_id": "image"}},
        {"layer_type": "OmeZarrBitmaskLayer", "layer_params": {
            "store_name": "img", "array_path": "labels/cells/0", "array_dimension_order": "yx",
            "channel_settings": [{"c_index": 0, "filled": False, "stroked": True,
                                  "stroke_color": {"color_mode": "UniformRgb", "color_params": [255, 255, 0]}}],
            "stroke_width_unit_mode": "Pixels", "layer_id": "labels"}},
        {"layer_type": "OmeZarrBitmapMultiscaleLayer", "layer_params": {
            "layer_id": "pyramid", "store_name": "img", "group_path": None, "multiscale_index": 0, "target_z": None,
            "target_t": None, "channel_settings": [{"c_index": 1, "window": [0, 255], "color": [1, 0, 1]}],
            "opacity": 0.9}},
        {"layer_type": "OmeZarrBitmaskMultiscaleLayer", "layer_params": {
            "layer_id": "label_pyramid", "store_name": "img", "group_path": "labels/cells",
            "channel_settings": [{"c_index": 0,
                                  "fill_color": {"color_mode": "UniformRgb", "color_params": [0, 0, 255]}}],
            "stroke_width_unit_mode": "Data", "opacity": 1}},
        {"layer_type": "AdataZarrDotPlotLayer", "layer_params": {
            "layer_id": "dots", "store_name": "pbmc", "swap_axes": True, "cmap": "Reds", "title": None,
            "expression_cutoff": 0.5, "layer": "X", "groupby": "bulk_labels", "categories": None,
            "var_names": ["CD14", "MS4A1"], "gene_symbols": None, "cache_data": True}},
    ]


def document(layers: list[LayerEntry]) -> RenderDocument:
    return {"width": 200, "height": 150, "format": "Vector", "render_backend": "Cpu", "compute_backend": "Cpu",
            "plot_type": "LayeredPlot", "plot_params": {"layers": layers}}


def stores() -> dict[str, StoreEntry]:
    return {
        "cells": {"store_type": "MemoryStore", "store_params": {"message": "in memory"}},
        "img": {"store_type": "LocalStore", "store_params": {"path": "image.zarr"}, "store_extensions": None},
        "pbmc": {"store_type": "HttpStore",
                 "store_params": {"url": "https://example.org/pbmc.zarr",
                                  "options": {"method": "GET", "headers": {"Accept": "*/*"}, "body": None}},
                 "store_extensions": ["ZipAsVirtualZarr"]},
    }


async def render_in_line() -> bytes:
    # The document as keywords, as the README passes it.
    return await k.render_py(**document(in_line_layers()))


def export_zarr() -> str:
    doc = document(zarr_layers())
    doc["stores"] = stores()
    return k.render_to_script_py(code_format="Json", **doc)
