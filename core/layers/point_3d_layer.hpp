// Point3dLayer: points given by three coordinate columns, seen through a fixed
// perspective and the request's camera, each a screen-aligned disc or square of one
// pixel radius at every depth, coloured by one colour mode. It draws on the GPU only
// (no SVG, no depth test: later points cover earlier ones) and answers picks given a
// three-dimensional data coordinate.
#pragma once

#include <optional>
#include <string>

#include "core/color_mode.hpp"
#include "core/layers/mark_layer.hpp"
#include "core/layers/point_layer.hpp"

namespace kelvo::layers::point_3d_layer {

using numeric_data::NumericData;
using point_layer::PointShapeMode;
using render_traits::ColorMode;
using render_traits::MarginParams;
using render_traits::ViewParams;

struct Point3dLayerParams {
    std::string layer_id;  // the pick result's layer id
    std::optional<MarginParams> bounds;
    float point_radius = 1.0f;  // pixels, the same for every point
    PointShapeMode point_shape_mode = PointShapeMode::Circle;
    std::optional<ColorMode> fill_color;  // absent: black
    NumericData position_x;               // its length is the point count
    NumericData position_y;
    NumericData position_z;
};

// Reads the record from a layer entry's parameters: an object (absent keys keep their
// defaults, unknown keys are ignored) or an array of the fields in declaration order.
Point3dLayerParams read_point_3d_layer_params(const json::Json& v);

class Point3dLayer final : public mark_layer::MarkLayer<Point3dLayerParams>, public mark_layer::QuadMark {
public:
    // Throws kelvo::Error when the colour mode or a coordinate column does not hold one
    // value per point.
    Point3dLayer(ViewParams view, Point3dLayerParams params);

    // Appends nothing: the projection has no vector form.
    Task<void> draw_svg(two::SvgContext& svg) const override;
    Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const override;
    // The point nearest to a three-dimensional data coordinate; point 0 when no distance
    // is finite. Any other coordinate answers nothing.
    std::optional<render_traits::LayerPickingResult> pick(const std::optional<render_traits::DataCoord>& data_coord,
                                                          float screen_x, float screen_y) const override;
};

// The factory registered as "Point3dLayer".
render_traits::LayerPtr make_point_3d_layer(const json::Json& params, const ViewParams& view);

}  // namespace kelvo::layers::point_3d_layer
