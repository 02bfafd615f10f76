// AxisLinearLayer: a numeric axis along one edge of the plot area: the axis line, a
// 6-pixel tick at each tick value and a label 9 pixels out. The ticks are given, or
// chosen by a nice-step rule over the axis domain (given, or the visible range of the
// view); the labels are given, or formatted by `format_tick_value`.
//
// A rebuilding composite (composite_layer.hpp): every prepare builds a LineLayer of the
// axis line and the ticks and, when there are ticks, a TextLayer of the labels, both in
// output pixels. The band axis shares the edge geometry below; the bar plot, histograms
// and legends build this layer from `AxisLinearLayerParams{}` with a few fields set.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/composite_layer.hpp"
#include "core/json_read.hpp"
#include "core/render_traits.hpp"
#include "core/layers/text_layer.hpp"

namespace kelvo::composite_layers::axis_linear_layer {

using render_traits::ViewParams;

// The edge of the plot area an axis runs along.
enum class AxisPosition : std::uint8_t { Top = 0, Right = 1, Bottom = 2, Left = 3 };
inline constexpr std::array<std::string_view, 4> kAxisPositionNames{"Top", "Right", "Bottom", "Left"};

// "Top", "Right", "Bottom" or "Left", or a one-entry map {name: null}.
AxisPosition read_axis_position(const json::Json& v);

struct AxisLinearLayerParams {
    std::string layer_id;  // prefix of the sublayer ids
    AxisPosition position = AxisPosition::Bottom;
    // Used in their order and number; absent: chosen by the nice-step rule.
    std::optional<std::vector<double>> tick_values;
    // Label of tick i while i is within the list; other ticks are formatted.
    std::optional<std::vector<std::string>> tick_labels;
    bool fit_outer_ticks = false;  // kept, but it changes nothing drawn
    // The values at the two ends of the axis; absent: the visible range of the view.
    std::optional<std::pair<double, double>> domain;
    // Not read from documents: (dx, dy) pixels, y up, added to label i's anchor while i
    // is within the list. The legends move their end labels so with texts that would
    // otherwise leave the canvas or touch another text.
    std::vector<std::array<float, 2>> label_offsets;
};

// An object (absent and null optional keys keep their defaults, unknown keys are ignored)
// or an array of the fields in declaration order.
AxisLinearLayerParams read_axis_linear_layer_params(const json::Json& v);

// The given tick values, or the multiples of a nice step (1, 2 or 5 times a power of ten,
// by the thresholds sqrt(50), sqrt(10), sqrt(2)) that lie in [a, b], in the direction from
// a to b: at most 16. An empty, non-finite or overflowing domain has no ticks. Where such
// a step spans fewer than 8 steps of the doubles about the domain's ends, the step is the
// least power of two times their step that is at least as wide: its multiples are doubles,
// evenly apart, each once.
std::vector<double> resolve_ticks(const AxisLinearLayerParams& params, double a, double b);

// Entry i of the given labels while there is one, else `format_tick_value(v)`.
std::string resolve_tick_label(const AxisLinearLayerParams& params, std::size_t i, double v);

// Values nearer zero than this read "0".
inline constexpr double kZeroBelow = 1e-10;

// The label of a tick value, by the first rule that applies: "0" within `zero_below` of zero;
// scientific with `decimals` decimals ("1.23e6", "1.23e-4") from 1e6 up and below 0.001;
// the shortest round-trip text for integral values ("250000"); else `decimals` decimals
// ("0.50"). Rounding is correct rounding of the exact value, ties to even. NaN is "NaN",
// infinities "inf".
std::string format_tick_value(double v, int decimals = 2, double zero_below = kZeroBelow);

// The labels of a run of tick values: format_tick_value with two decimals, or with the
// fewest more that tell every two neighbouring values apart that differ (ticks a minute
// apart at 1.7e9 seconds would all read "1.70e9"), as many as seventeen significant
// digits need. Zero is within 1e-10 of the smallest
// gap between neighbours (and of 1e-10), so that ticks 1e-31 apart do not all read "0".
// With `naming`, also the fewest that let every label read back as its own value (but a
// "0" of that rule): a tick of a view a few steps of the doubles wide stands at a double
// that two significant digits fewer would name as its neighbour, where a mark of the
// label's value stands a step of the doubles away.
std::vector<std::string> format_tick_values(std::span<const double> values, bool naming = false);

// resolve_tick_label for every tick, the formatted ones told apart as format_tick_values
// tells them, and naming their values where the ticks are the layer's own.
std::vector<std::string> resolve_tick_labels(const AxisLinearLayerParams& params, std::span<const double> ticks);

class AxisLinearLayer final : public composite_layer::CompositeLayer<AxisLinearLayerParams> {
public:
    // No checks: every record builds.
    AxisLinearLayer(ViewParams view, AxisLinearLayerParams params) : CompositeLayer(std::move(view), std::move(params)) {}

    std::vector<double> resolve_ticks(double a, double b) const;
    std::string resolve_tick_label(std::size_t i, double v) const;

private:
    // [line, text]: the axis line and the ticks, then the labels when there are ticks.
    composite_layer::Sublayers build_sublayers() const override;
};

// The factory registered as "AxisLinearLayer".
render_traits::LayerPtr make_axis_linear_layer(const json::Json& params, const ViewParams& view);

// ---- Edge geometry, shared with the band axis -----------------------------------------

// The plot area's edges in output pixels, origin at the bottom-left, y up, from the
// request's margins (an absent margin is 0): x = left and x = right, y = bottom and y = top.
struct AxisEdges {
    double left = 0.0;
    double right = 0.0;
    double bottom = 0.0;
    double top = 0.0;
};
AxisEdges axis_edges(const ViewParams& view);

// The pixel span the axis maps its domain onto: (left, right) along Top and Bottom,
// (bottom, top) along Left and Right.
std::pair<double, double> axis_range(AxisPosition position, const AxisEdges& edges);

// What an axis draws, in output pixels: segment 0 is the axis line, then one tick per
// position, pointing away from the plot area; one label anchor per position. In double:
// a tick given far outside the domain may lie past what a 32-bit float holds.
struct AxisGeometry {
    Elements<double> source_x, source_y, target_x, target_y;
    Elements<double> anchor_x, anchor_y;
    float rotation = 0.0f;     // degrees, clockwise on screen
    bool align_end = false;    // labels end at their anchor (Left) or start there
};
AxisGeometry axis_geometry(AxisPosition position, const AxisEdges& edges, std::span<const double> positions);

// The sublayers of an axis, positioned in output pixels (margins 0, Pixels units): a
// LineLayer of the geometry's segments, 1 pixel wide and black, then, when there are
// labels, a TextLayer of them at the anchors, 12 pixels, in the built-in face, centred
// vertically on the anchor. Positions are 32-bit while they fit one
// (numeric_data::position_column).
composite_layer::Sublayers axis_sublayers(const ViewParams& view, AxisGeometry geometry,
                                          layers::text_layer::Texts labels, std::string line_id, std::string text_id);

}  // namespace kelvo::composite_layers::axis_linear_layer
