/*
 * Reads the record of a point-size legend, checks its step count, and lays out one marker per
 * step, each with a radius from a linear scale at evenly spaced domain values. The markers go in a
 * row or a column, with a label per marker and an optional title above. layout() only computes
 * positions, radii and labels, and both text_ink and build_sublayers call it, so the reported ink
 * and the drawn texts agree. build_sublayers adds the title text, one point layer with a radius
 * per marker in pixels, and one text layer holding every label.
 */
#include "core/composite_layers/legend_point_size_quantitative_layer.hpp"

#include <algorithm>
#include <cmath>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/composite_layers/axis_linear_layer.hpp"
#include "core/composite_layers/legend_text.hpp"
#include "core/error.hpp"
#include "core/layers/mark_layer.hpp"
#include "core/registry.hpp"

namespace kelvo::composite_layers::legend_point_size_quantitative_layer {

using layers::text_layer::TextAlignMode;
using layers::text_layer::TextBaselineMode;
using render_traits::UnitsMode;

namespace {

// The drop below the box's top that a title takes; without a title the markers start at the top.
constexpr double kTitleBand = 16.0;
constexpr double kMarkerGap = 10.0;  // between neighbouring markers (added to the largest diameter) or labels
// In a column the labels start this far right of the widest marker; in a row they sit this far
// below the markers.
constexpr double kLabelOffset = 4.0;  // from the markers' extent to the labels

}  // namespace

LegendPointSizeQuantitativeLayerParams read_legend_point_size_quantitative_layer_params(const json::Json& v) {
    json::Record r(v, "struct LegendPointSizeQuantitativeLayerParams",
                   {"layer_id", "bounds", "title", "scale", "num_steps", "point_color", "point_shape_mode",
                    "orientation"});
    LegendPointSizeQuantitativeLayerParams p;
    r.take("layer_id", p.layer_id, json::read_string);
    r.take("bounds", p.bounds, render_traits::read_margin_params);
    r.take("title", p.title, json::read_string);
    // The scale's reader is given the record's origin.
    r.take("scale", p.scale, [&r](const json::Json& x) { return d3::scale::read_scale_linear(x, r.origin()); });
    // Read as a 64-bit count, so the constructor checks its range.
    r.take("num_steps", p.num_steps, json::read_u64);
    r.take("point_color", p.point_color, layers::mark_layer::read_rgb_array);
    r.take("point_shape_mode", p.point_shape_mode, layers::point_layer::read_point_shape_mode);
    r.take("orientation", p.orientation, bar_plot_layer::read_bar_orientation);
    return p;
}

// With one step, t = i / (n - 1) in layout would be 0 / 0.
LegendPointSizeQuantitativeLayer::LegendPointSizeQuantitativeLayer(ViewParams view,
                                                                   LegendPointSizeQuantitativeLayerParams params)
    : CompositeLayer(std::move(view), std::move(params)) {
    const std::uint64_t n = params_.num_steps;
    if (n < 2)
        fail("LegendPointSizeQuantitativeLayer num_steps must be >= 2 (got {}), so both ends of the domain are "
             "represented",
             n);
    if (n > kMaxSteps) fail("LegendPointSizeQuantitativeLayer num_steps must be <= {} (got {})", kMaxSteps, n);
}

LegendPointSizeQuantitativeLayer::Layout LegendPointSizeQuantitativeLayer::layout() const {
    const LegendPointSizeQuantitativeLayerParams& p = params_;
    const MarginParams corner = p.bounds.value_or(MarginParams{});
    const double left = corner.left();
    // y grows upwards, so the box's top edge is the canvas height minus its top margin.
    double top = static_cast<double>(view_.height) - corner.top();

    Layout out;
    out.title_x = left;
    out.title_y = top;
    if (!p.title.empty()) top -= kTitleBand;

    // Evenly spaced values over the domain, in f64, labelled as they are: a domain of
    // nanosecond timestamps or one reaching 1e308 is no 32-bit one. Ends whose difference
    // overflows are weighed apart.
    const std::size_t n = static_cast<std::size_t>(p.num_steps);
    const auto [d0, d1] = p.scale.domain;
    std::vector<double> values(n);
    out.radii.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A domain of 0 to 100 with 5 steps gives t = 0, 0.25, 0.5, 0.75, 1 and values 0, 25, 50,
        // 75, 100.
        const double t = static_cast<double>(i) / static_cast<double>(n - 1);
        const double width = d1 - d0;
        // Ends of -1e308 and 1e308 have an infinite difference, so the weighted form is used; at t
        // = 0.5 it gives 0 instead of infinity.
        values[i] = std::isinf(width) && std::isfinite(d0) && std::isfinite(d1) ? d0 * (1.0 - t) + d1 * t
                                                                                : d0 + t * width;
        out.radii[i] = p.scale.scale(values[i]);
    }
    out.labels = axis_linear_layer::format_tick_values(values);

    // The largest radius sets the pitch; negative radii leave it at 0.
    double largest = 0.0;
    for (double r : out.radii) largest = std::max(largest, r);
    // A largest radius of 12 gives a pitch of 34; in a row, a widest label of 40 then raises it to
    // 50.
    double pitch = 2.0 * largest + kMarkerGap;
    out.vertical = p.orientation == BarOrientation::Vertical;
    if (!out.vertical) {
        // A row's labels are centred under their markers: labels wider than the pitch
        // would run into each other, so then the widest label and a gap set it.
        double widest = 0.0;
        for (const std::string& label : out.labels) widest = std::max(widest, legend_text::text_width(label));
        if (widest > pitch) pitch = widest + kMarkerGap;
    }
    // Placing the centre one radius below the top keeps the largest marker's top edge at the top.
    const double centre = top - largest;  // of the row, or of the column's top marker

    out.marker_x.resize(n), out.marker_y.resize(n), out.label_x.resize(n), out.label_y.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (out.vertical) {
            out.marker_x[i] = left + largest;
            // The last step sits at the top and each earlier one is a pitch lower, so values rise
            // up the column.
            out.marker_y[i] = centre - pitch * static_cast<double>(n - 1 - i);
            // Every label starts at the same x, just right of the widest marker, on its marker's
            // line.
            out.label_x[i] = left + 2.0 * largest + kLabelOffset;
            out.label_y[i] = out.marker_y[i];
        } else {
            // The first marker's left edge is at the box's left edge, and the others follow a
            // pitch apart.
            out.marker_x[i] = (left + largest) + pitch * static_cast<double>(i);
            out.marker_y[i] = centre;
            out.label_x[i] = out.marker_x[i];
            // Each label sits below the row, one largest radius plus the offset under the centre.
            out.label_y[i] = centre - largest - kLabelOffset;
        }
        // Radii up to what a double holds lay out in double, however far off the canvas;
        // past that the markers have no place.
        for (const double v : {out.marker_x[i], out.marker_y[i], out.label_x[i], out.label_y[i]}) {
            // A position that overflows to infinity cannot be drawn, so layout stops with an error
            // that names the scale's range.
            if (std::isinf(v))
                fail("scale.range: Cannot lay out markers of radius {} to {} pixels ({} of them): they would reach {} "
                     "pixels",
                     p.scale.range.first, p.scale.range.second, n, v);
        }
    }

    return out;
}

std::vector<legend_text::InkBox> LegendPointSizeQuantitativeLayer::text_ink() const {
    // The title's box comes first, then the labels', and texts without ink are dropped.
    const Layout layout = this->layout();
    std::vector<std::optional<legend_text::InkBox>> boxes;
    if (!params_.title.empty()) {
        boxes = legend_text::ink_boxes(std::array{params_.title}, std::array{layout.title_x},
                                       std::array{layout.title_y}, TextAlignMode::Start, TextBaselineMode::Top);
    }
    const auto labels = legend_text::ink_boxes(layout.labels, layout.label_x, layout.label_y, layout.align(),
                                               layout.baseline());
    boxes.insert(boxes.end(), labels.begin(), labels.end());
    std::vector<legend_text::InkBox> ink;
    for (const auto& box : boxes)
        if (box) ink.push_back(*box);
    return ink;
}

composite_layer::Sublayers LegendPointSizeQuantitativeLayer::build_sublayers() const {
    const LegendPointSizeQuantitativeLayerParams& p = params_;
    // The same layout as text_ink, so the drawn texts match the reported ink.
    Layout layout = this->layout();

    composite_layer::Sublayers sublayers;
    if (!p.title.empty()) {
        sublayers.push_back(legend_text::screen_text_layer(
            view_, fmt::format("{}_legend_point_size_quantitative_layer_title_sublayer", p.layer_id),
            {layout.title_x}, {layout.title_y}, {p.title}, TextAlignMode::Start, TextBaselineMode::Top));
    }

    layers::point_layer::PointLayerParams markers;
    markers.layer_id = fmt::format("{}_legend_point_size_quantitative_layer_points_sublayer", p.layer_id);
    markers.position_x = numeric_data::position_column(layout.marker_x);
    markers.position_y = numeric_data::position_column(layout.marker_y);
    // Each marker gets its own radius from the layout, in pixels.
    markers.point_radius =
        render_traits::SizeMode{render_traits::InstancedSizeParams{numeric_data::position_column(layout.radii)}};
    markers.fill_color = render_traits::ColorMode{p.point_color};
    markers.point_shape_mode = p.point_shape_mode;
    // Whole-output bounds with pixel units let the layout's pixel positions place the markers
    // directly.
    markers.bounds = legend_text::kWholeOutput;
    markers.data_unit_mode_x = UnitsMode::Pixels;
    markers.data_unit_mode_y = UnitsMode::Pixels;
    markers.point_radius_unit_mode_x = UnitsMode::Pixels;
    markers.point_radius_unit_mode_y = UnitsMode::Pixels;
    sublayers.push_back(std::make_unique<layers::point_layer::PointLayer>(view_.clone(), std::move(markers)));

    const TextAlignMode align = layout.align();
    const TextBaselineMode baseline = layout.baseline();
    // The labels move out of the local layout, which is not used after this call.
    sublayers.push_back(legend_text::screen_text_layer(
        view_, fmt::format("{}_legend_point_size_quantitative_layer_labels_sublayer", p.layer_id),
        layout.label_x, layout.label_y, std::move(layout.labels), align, baseline));
    return sublayers;
}

render_traits::LayerPtr make_legend_point_size_quantitative_layer(const json::Json& params, const ViewParams& view) {
    // Parses the record with read_legend_point_size_quantitative_layer_params and builds the layer
    // in the given view.
    return layers::mark_layer::make<LegendPointSizeQuantitativeLayer>(params, view,
                                                                       read_legend_point_size_quantitative_layer_params);
}

// The legend is made under this name through make_legend_point_size_quantitative_layer.
KELVO_REGISTER_LAYER("LegendPointSizeQuantitativeLayer", make_legend_point_size_quantitative_layer);

}  // namespace kelvo::composite_layers::legend_point_size_quantitative_layer
