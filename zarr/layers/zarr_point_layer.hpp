// ZarrPointLayer: a 2-D scatter whose x and y coordinates, category codes (coloured with
// Category10) and criteria arrays are arrays of one Zarr store. Without a given radius or
// opacity it derives them from the data's extent, the visible range and the number of
// points. It draws and picks through an inner PointLayer.
//
// On the Zarr-layer frame (zarr_layer.hpp) this file adds: the record and its reader, the
// unit check of the factory, the five loads, the automatic radius and opacity, and the
// inner layer's record.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "core/layers/point_layer.hpp"
#include "zarr/layers/zarr_layer.hpp"
#include "zarr/zarr_emphasis_criteria.hpp"

namespace kelvo::layers::zarr_point_layer {

using point_layer::PointShapeMode;
using render_traits::MarginParams;
using render_traits::Rgb8;
using render_traits::UnitsMode;
using render_traits::ViewParams;
using zarr_emphasis_criteria::ZarrEmphasisCriteriaList;

struct ZarrPointLayerParams {
    std::string layer_id;  // the inner layer's id; part of the extent's memo key
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    UnitsMode point_radius_unit_mode_x = UnitsMode::Pixels;
    UnitsMode point_radius_unit_mode_y = UnitsMode::Pixels;
    PointShapeMode point_shape_mode = PointShapeMode::Circle;
    std::optional<positioning::Mat4> model_matrix;
    std::optional<float> point_radius;   // absent: automatic
    std::optional<float> point_opacity;  // absent: automatic
    std::optional<std::string> store_name;
    std::string x_key;                     // float or integer coordinates, any numeric type
    std::string y_key;
    std::optional<std::string> color_key;  // int64 category codes; every prepare needs it
    ZarrEmphasisCriteriaList selection_criteria;
    ZarrEmphasisCriteriaList filtering_criteria;
    std::optional<Rgb8> background_fill_color;
    std::optional<Rgb8> background_stroke_color;
};

// An object (absent keys keep their defaults, unknown keys are ignored) or an array of
// the fields in declaration order.
ZarrPointLayerParams read_zarr_point_layer_params(const json::Json& v);

// Fails when a radius is in data units on an axis whose positions are in pixels.
void check_zarr_point_layer_params(const ZarrPointLayerParams& p);

// What the automatic radius and opacity are derived from, all f32: the point count, the
// data's spans, the visible spans (viewport::get_bounds) and the plot's inner size in
// pixels (the request's margins, at least 1 pixel each way).
struct AutomaticStyleInputs {
    float count = 0.0f;
    float data_span_x = 0.0f, data_span_y = 0.0f;
    float visible_span_x = 1.0f, visible_span_y = 1.0f;
    float width = 1.0f, height = 1.0f;

    // From n points of extent [x min, x max, y min, y max] seen in `view`.
    static AutomaticStyleInputs of(std::size_t n, const std::array<float, 4>& extent, const ViewParams& view);
};

// About 5 / n of the plot's diagonal over the data's share of the view, between
// 2 / device_pixel_ratio and 10 pixels (n the point count held to 100 .. 10,000). A
// device pixel ratio below 0.2 (or NaN) puts the lower bound above the upper one and
// fails the request. A NaN result gives the lower bound.
float automatic_radius(const AutomaticStyleInputs& in, float device_pixel_ratio);
// The data's share of the view times the pixels per point, fewer as the count passes
// 1,000, between 0.015725492 and 1. A NaN result gives the lower bound.
float automatic_opacity(const AutomaticStyleInputs& in);

class ZarrPointLayer final : public zarr_layer::ZarrLayer<ZarrPointLayerParams> {
public:
    ZarrPointLayer(ZarrPointLayerParams params, ViewParams view, zarr_layer::LayerStore store);

    Task<render_types::PrepareResult> prepare(const gpu::Context* gpu) override;
};

// The factory registered as "ZarrPointLayer".
render_traits::LayerPtr make_zarr_point_layer(const json::Json& params, const ViewParams& view);

}  // namespace kelvo::layers::zarr_point_layer
