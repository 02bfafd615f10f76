// RectLayer: axis-aligned rectangles, one per element, each given by two opposite
// corners, with a fill for the interior and an optional border centred on the edge.
//
// On the mark frame (mark_layer.hpp) this file adds: the record and its reader, the
// constructor's checks, the 352-byte uniform block and "rect_layer.wgsl", the SVG "rect"
// elements and the containment pick. Bar plots and histograms build their bars by
// filling a RectLayerParams field by field over its defaults.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "core/color_mode.hpp"
#include "core/emphasis_mode.hpp"
#include "core/layers/mark_layer.hpp"
#include "core/scalar_mode.hpp"

namespace kelvo::layers::rect_layer {

using numeric_data::NumericData;
using render_traits::ColorMode;
using render_traits::EmphasisCriteriaList;
using render_traits::MarginParams;
using render_traits::OpacityMode;
using render_traits::Rgb8;
using render_traits::SizeMode;
using render_traits::UnitsMode;
using render_traits::ViewParams;

struct RectLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;  // unit of position_x0 and position_x1
    UnitsMode data_unit_mode_y = UnitsMode::Data;  // unit of position_y0 and position_y1
    std::optional<SizeMode> stroke_width;          // absent: no border
    UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
    std::optional<positioning::Mat4> model_matrix;  // absent: identity
    std::optional<ColorMode> fill_color;            // absent: black
    std::optional<OpacityMode> fill_opacity;        // absent: 1
    std::optional<ColorMode> stroke_color;          // absent: black
    std::optional<OpacityMode> stroke_opacity;      // absent: 1
    NumericData position_x0;  // its length is the rectangle count
    NumericData position_y0;
    NumericData position_x1;  // the opposite corner; either order along each axis
    NumericData position_y1;
    EmphasisCriteriaList selection_criteria;
    EmphasisCriteriaList filtering_criteria;
    std::optional<Rgb8> background_fill_color;    // absent: (200, 200, 200)
    std::optional<Rgb8> background_stroke_color;  // absent: (200, 200, 200)
    std::optional<float> background_fill_opacity;
    std::optional<float> background_stroke_opacity;
    std::optional<double> background_stroke_width;  // in stroke_width_unit_mode
    bool enable_background_fill_color = true;
    bool enable_background_stroke_color = true;
    bool enable_background_fill_opacity = false;
    bool enable_background_stroke_opacity = false;
    bool enable_background_stroke_width = false;
    // Every member that holds something per element, in declaration order: what a copy of
    // the elements kept in view gathers (placement::kept_elements).
    static constexpr auto per_element() {
        using P = RectLayerParams;
        return std::tuple{&P::stroke_width, &P::fill_color, &P::fill_opacity, &P::stroke_color, &P::stroke_opacity,
                          &P::position_x0, &P::position_y0, &P::position_x1, &P::position_y1, &P::selection_criteria,
                          &P::filtering_criteria};
    }
};

// Reads the record from a layer entry's parameters: an object (absent keys keep their
// defaults, unknown keys are ignored) or an array of the fields in declaration order.
RectLayerParams read_rect_layer_params(const json::Json& v);

class RectLayer final : public mark_layer::MarkLayer<RectLayerParams>, public mark_layer::QuadMark {
public:
    // Throws kelvo::Error when a Data stroke width meets non-Data positions, or a style
    // mode, criterion or corner column does not hold one value per rectangle.
    RectLayer(ViewParams view, RectLayerParams params);

    Task<void> draw_svg(two::SvgContext& svg) const override;
    Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const override;
    // The highest-indexed admitted rectangle that contains the data point, edges included.
    std::optional<render_traits::LayerPickingResult> pick(const std::optional<render_traits::DataCoord>& data_coord,
                                                          float screen_x, float screen_y) const override;
};

// The factory registered as "RectLayer".
render_traits::LayerPtr make_rect_layer(const json::Json& params, const ViewParams& view);

}  // namespace kelvo::layers::rect_layer
