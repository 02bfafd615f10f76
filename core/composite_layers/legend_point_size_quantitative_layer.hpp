// LegendPointSizeQuantitativeLayer: the legend of a size scale, growing from a top-left
// corner: an optional title, `num_steps` sample markers at evenly spaced values of the
// scale's domain whose radii are the scale's outputs, and a label under (or beside) each
// marker with the value it stands for.
//
// A rebuilding composite (composite_layer.hpp): every prepare builds [title text (when
// there is a title), markers, labels], all in screen pixels. The dot plot builds this
// layer from its defaults with a few fields set, through the constructor's checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/composite_layer.hpp"
#include "core/composite_layers/bar_plot_layer.hpp"
#include "core/composite_layers/legend_text.hpp"
#include "core/d3/scale.hpp"
#include "core/layers/point_layer.hpp"

namespace kelvo::composite_layers::legend_point_size_quantitative_layer {

using bar_plot_layer::BarOrientation;
using layers::point_layer::PointShapeMode;
using render_traits::MarginParams;
using render_traits::Rgb8;
using render_traits::ViewParams;

// Markers a legend may hold: a document cannot make a prepare allocate without bound.
inline constexpr std::uint64_t kMaxSteps = 1'000'000;

struct LegendPointSizeQuantitativeLayerParams {
    std::string layer_id;  // prefix of the sublayer ids
    // Only the left and top margins count: the legend's top-left corner in pixels from
    // the canvas's left and top edges (absent: 0).
    std::optional<MarginParams> bounds;
    std::string title;  // empty: no title sublayer
    // Maps a value to a marker radius in pixels.
    d3::scale::ScaleLinear scale{{0.0, 1.0}, {2.0, 10.0}, false};
    std::uint64_t num_steps = 4;  // markers, both domain ends among them: 2 .. kMaxSteps
    Rgb8 point_color{120, 120, 120};
    PointShapeMode point_shape_mode = PointShapeMode::Circle;
    // Horizontal: markers in a row with labels under them. Vertical: markers in a column,
    // the first sample lowest, with labels to their right.
    BarOrientation orientation = BarOrientation::Horizontal;
};

// An object (every key optional, unknown keys ignored) or an array of up to eight values
// in declaration order.
LegendPointSizeQuantitativeLayerParams read_legend_point_size_quantitative_layer_params(const json::Json& v);

class LegendPointSizeQuantitativeLayer final
    : public composite_layer::CompositeLayer<LegendPointSizeQuantitativeLayerParams> {
public:
    // Throws kelvo::Error unless num_steps lies in 2 .. kMaxSteps.
    LegendPointSizeQuantitativeLayer(ViewParams view, LegendPointSizeQuantitativeLayerParams params);

    // The ink of its texts (title, labels) where the next prepare draws them, in output
    // pixels, y up: what a layer that places other texts beside it keeps clear of.
    std::vector<legend_text::InkBox> text_ink() const;

private:
    // Where the markers and texts go, from the corner.
    struct Layout {
        // In double: markers as large as a scale's range may make them lie past what a
        // 32-bit float holds.
        double title_x = 0.0, title_y = 0.0;
        bool vertical = false;
        Elements<double> radii, marker_x, marker_y, label_x, label_y;
        std::vector<std::string> labels;

        // A row's labels hang centred under their markers; a column's start beside them.
        layers::text_layer::TextAlignMode align() const {
            return vertical ? layers::text_layer::TextAlignMode::Start : layers::text_layer::TextAlignMode::Middle;
        }
        layers::text_layer::TextBaselineMode baseline() const {
            return vertical ? layers::text_layer::TextBaselineMode::Middle : layers::text_layer::TextBaselineMode::Top;
        }
    };
    Layout layout() const;

    composite_layer::Sublayers build_sublayers() const override;
};

// The factory registered as "LegendPointSizeQuantitativeLayer".
render_traits::LayerPtr make_legend_point_size_quantitative_layer(const json::Json& params, const ViewParams& view);

}  // namespace kelvo::composite_layers::legend_point_size_quantitative_layer
