// LineLayer: straight segments, one per element, each from a source point to a target
// point, with flat ends and no joins, styled per segment.
//
// On the mark frame (mark_layer.hpp) this file adds: the record and its reader, the
// constructor's checks, the 272-byte uniform block and "line_layer.wgsl", the SVG "line"
// elements and the nearest-segment pick. Axes build their lines by filling a
// LineLayerParams field by field over its defaults.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/color_mode.hpp"
#include "core/emphasis_mode.hpp"
#include "core/layers/mark_layer.hpp"
#include "core/scalar_mode.hpp"

namespace kelvo::layers::line_layer {

using numeric_data::NumericData;
using render_traits::ColorMode;
using render_traits::EmphasisCriteriaList;
using render_traits::MarginParams;
using render_traits::OpacityMode;
using render_traits::Rgb8;
using render_traits::SizeMode;
using render_traits::UnitsMode;
using render_traits::ViewParams;

struct LineLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;  // unit of source_position_x and target_position_x
    UnitsMode data_unit_mode_y = UnitsMode::Data;  // unit of source_position_y and target_position_y
    UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
    std::optional<positioning::Mat4> model_matrix;  // absent: identity
    std::optional<ColorMode> stroke_color;          // absent: black
    // Unlike the rectangle's, width and opacity default to a value; absent (null) also
    // draws 1.0.
    std::optional<SizeMode> stroke_width = SizeMode{1.0f};
    std::optional<OpacityMode> stroke_opacity = OpacityMode{1.0f};
    NumericData source_position_x;  // its length is the segment count
    NumericData source_position_y;
    NumericData target_position_x;
    NumericData target_position_y;
    EmphasisCriteriaList selection_criteria;
    EmphasisCriteriaList filtering_criteria;
    std::optional<Rgb8> background_stroke_color;  // absent: (200, 200, 200)
    std::optional<float> background_stroke_opacity;
    std::optional<double> background_stroke_width;  // in stroke_width_unit_mode
    bool enable_background_stroke_color = true;
    bool enable_background_stroke_opacity = false;
    bool enable_background_stroke_width = false;
    // Every member that holds something per element, in declaration order: what a copy of
    // the elements kept in view gathers (placement::kept_elements).
    static constexpr auto per_element() {
        using P = LineLayerParams;
        return std::tuple{&P::stroke_color, &P::stroke_width, &P::stroke_opacity, &P::source_position_x,
                          &P::source_position_y, &P::target_position_x, &P::target_position_y, &P::selection_criteria,
                          &P::filtering_criteria};
    }
};

// Reads the record from a layer entry's parameters: an object (absent keys keep their
// defaults, unknown keys are ignored) or an array of the fields in declaration order.
LineLayerParams read_line_layer_params(const json::Json& v);

class LineLayer final : public mark_layer::MarkLayer<LineLayerParams>, public mark_layer::QuadMark {
public:
    // Throws kelvo::Error when a Data stroke width meets non-Data positions, or a style
    // mode, criterion or end-point column does not hold one value per segment.
    LineLayer(ViewParams view, LineLayerParams params);

    // A segment whose ends coincide on screen, or are not finite, has no direction and
    // draws nothing: no pixel on the GPU; in SVG a line of no length (which shows nothing
    // with flat ends), and no element at all for ends that are not finite.
    Task<void> draw_svg(two::SvgContext& svg) const override;
    Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const override;
    // The admitted segment nearest to the data point (ends clamped), lowest index on ties.
    std::optional<render_traits::LayerPickingResult> pick(const std::optional<render_traits::DataCoord>& data_coord,
                                                          float screen_x, float screen_y) const override;
};

// What a GPU draw hands on of `p`, the record of the segments kept in view (`listed`
// holding each one's index in the layer, or empty when every segment is kept): where
// there are many, each chain of opaque segments that draw alike goes through only the
// vertices its stroke needs (placement/simplify.hpp), and `listed` then names the segment
// each drawn one starts at.
void chain_segments(const placement::PixelPlacement& frame, LineLayerParams& p, std::vector<std::uint32_t>& listed);

// The factory registered as "LineLayer".
render_traits::LayerPtr make_line_layer(const json::Json& params, const ViewParams& view);

}  // namespace kelvo::layers::line_layer
