// PointLayer: a 2-D scatter, one disc or square per element, placed by two coordinate
// columns, with per-point fill and stroke styles, filtering, and background styling of
// points that pass the filter but not the selection.
//
// On the mark frame (mark_layer.hpp) this file adds: the record and its reader, the
// constructor's checks, the 384-byte uniform block and "point_layer.wgsl", the SVG
// circles and squares, and the nearest-point pick.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <string_view>

#include "core/color_mode.hpp"
#include "core/emphasis_mode.hpp"
#include "core/layers/mark_layer.hpp"
#include "core/scalar_mode.hpp"

namespace kelvo::layers::point_layer {

using numeric_data::NumericData;
using render_traits::ColorMode;
using render_traits::EmphasisCriteriaList;
using render_traits::MarginParams;
using render_traits::OpacityMode;
using render_traits::Rgb8;
using render_traits::SizeMode;
using render_traits::UnitsMode;
using render_traits::ViewParams;

// The shader codes are the enumerator values.
enum class PointShapeMode : std::uint32_t { Square = 0, Circle = 1 };
inline constexpr std::array<std::string_view, 2> kPointShapeModeNames{"Square", "Circle"};

// "Square" or "Circle", or {"Square": null} / {"Circle": null}.
PointShapeMode read_point_shape_mode(const json::Json& v);

struct PointLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    UnitsMode point_radius_unit_mode_x = UnitsMode::Pixels;
    UnitsMode point_radius_unit_mode_y = UnitsMode::Pixels;
    PointShapeMode point_shape_mode = PointShapeMode::Circle;
    std::optional<positioning::Mat4> model_matrix;
    std::optional<SizeMode> point_radius = SizeMode{1.0f};
    std::optional<ColorMode> fill_color;
    std::optional<OpacityMode> fill_opacity;
    UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
    std::optional<ColorMode> stroke_color;
    std::optional<OpacityMode> stroke_opacity;
    std::optional<SizeMode> stroke_width;  // absent: no stroke
    NumericData position_x;                // its length is the point count
    NumericData position_y;
    EmphasisCriteriaList selection_criteria;
    EmphasisCriteriaList filtering_criteria;
    std::optional<Rgb8> background_fill_color;    // absent: (200, 200, 200)
    std::optional<Rgb8> background_stroke_color;  // absent: (200, 200, 200)
    std::optional<float> background_fill_opacity;
    std::optional<float> background_stroke_opacity;
    std::optional<double> background_point_radius;
    std::optional<double> background_stroke_width;
    bool enable_background_fill_color = true;
    bool enable_background_stroke_color = true;
    bool enable_background_fill_opacity = false;
    bool enable_background_stroke_opacity = false;
    bool enable_background_point_radius = false;
    bool enable_background_stroke_width = false;
    // Every member that holds something per element, in declaration order: what a copy of
    // the elements kept in view gathers (placement::kept_elements).
    static constexpr auto per_element() {
        using P = PointLayerParams;
        return std::tuple{&P::point_radius, &P::fill_color, &P::fill_opacity, &P::stroke_color, &P::stroke_opacity,
                          &P::stroke_width, &P::position_x, &P::position_y, &P::selection_criteria,
                          &P::filtering_criteria};
    }
};

// Reads the record from a layer entry's parameters: an object (absent keys keep their
// defaults, unknown keys are ignored) or an array of the fields in declaration order.
PointLayerParams read_point_layer_params(const json::Json& v);

class PointLayer final : public mark_layer::MarkLayer<PointLayerParams>, public mark_layer::QuadMark {
public:
    // Throws kelvo::Error when the radius units differ between the axes or a per-point
    // column does not hold one value per point.
    PointLayer(ViewParams view, PointLayerParams params);

    Task<void> draw_svg(two::SvgContext& svg) const override;
    Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const override;
    std::optional<render_traits::LayerPickingResult> pick(const std::optional<render_traits::DataCoord>& data_coord,
                                                          float screen_x, float screen_y) const override;
};

// The factory registered as "PointLayer".
render_traits::LayerPtr make_point_layer(const json::Json& params, const ViewParams& view);

}  // namespace kelvo::layers::point_layer
