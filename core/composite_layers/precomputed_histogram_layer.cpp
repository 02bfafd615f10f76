#include "core/composite_layers/precomputed_histogram_layer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/composite_layers/axis_linear_layer.hpp"
#include "core/d3/scale.hpp"
#include "core/layers/mark_layer.hpp"
#include "core/layers/rect_layer.hpp"
#include "core/registry.hpp"
#include "core/viewport.hpp"

namespace kelvo::composite_layers::precomputed_histogram_layer {

using axis_linear_layer::AxisLinearLayer;
using axis_linear_layer::AxisLinearLayerParams;
using axis_linear_layer::AxisPosition;
using numeric_data::NumericData;

PrecomputedHistogramLayerParams read_precomputed_histogram_layer_params(const json::Json& v) {
    json::Record r(v, "struct PrecomputedHistogramLayerParams",
                   {"layer_id", "bounds", "orientation", "bin_min", "bin_max", "num_bins", "quantity_min",
                    "quantity_max", "quantity", "background_quantity", "bar_margin", "fill_color",
                    "background_fill_color"});
    PrecomputedHistogramLayerParams p;
    r.take("layer_id", p.layer_id, json::read_string);
    r.take("bounds", p.bounds, render_traits::read_margin_params);
    r.take("orientation", p.orientation, bar_plot_layer::read_bar_orientation);
    r.take("bin_min", p.bin_min, json::read_f64);
    r.take("bin_max", p.bin_max, json::read_f64);
    r.take("num_bins", p.num_bins, json::read_u32);
    r.take("quantity_min", p.quantity_min, json::read_f32);
    r.take("quantity_max", p.quantity_max, json::read_f32);
    r.take("quantity", p.quantity, json::read_shared_f32_vec);
    if (auto background = r.get_optional("background_quantity", json::read_shared_f32_vec))
        p.background_quantity = std::move(*background);
    r.take("bar_margin", p.bar_margin, layers::mark_layer::read_optional_f32);
    r.take("fill_color", p.fill_color, layers::mark_layer::read_rgb);
    r.take("background_fill_color", p.background_fill_color, layers::mark_layer::read_rgb);
    return p;
}

bool drawable_bin_range(double bin_min, double bin_max) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    if (bin_min == kInf && bin_max == -kInf) return true;
    return std::isfinite(bin_min) && std::isfinite(bin_max);
}

BinEdges bin_edges(const PrecomputedHistogramLayerParams& p, const ViewParams& view) {
    BinEdges edges;
    if (p.num_bins == 0) return edges;

    // The data length of one screen pixel along the bins, from the request's margins (not
    // the layer's own bounds) and what the view shows.
    const MarginParams margins = view.margins.value_or(MarginParams{});
    const viewport::Bounds visible = viewport::get_bounds(view);
    const bool vertical = p.orientation == BarOrientation::Vertical;
    d3::scale::ScaleLinear pixels;
    if (vertical) {
        pixels.domain = {visible.x_min, visible.x_max};
        pixels.range = {margins.left(), static_cast<double>(view.width) - margins.right()};
    } else {
        pixels.domain = {visible.y_min, visible.y_max};
        pixels.range = {margins.bottom(), static_cast<double>(view.height) - margins.top()};
    }
    const double one_pixel = pixels.invert(1.0) - pixels.invert(0.0);

    // Edge j is j / num_bins of the way from bin_min to bin_max, weighed apart where the
    // width overflows (bins from -1e308 to 1e308).
    const double width = p.bin_max - p.bin_min;
    const bool wide = std::isinf(width) && std::isfinite(p.bin_min) && std::isfinite(p.bin_max);
    const auto edge = [&](std::size_t j) {
        const double t = static_cast<double>(j) / static_cast<double>(p.num_bins);
        return wide ? p.bin_min * (1.0 - t) + p.bin_max * t : p.bin_min + width * t;
    };
    const double step = wide ? (0.5 * p.bin_max - 0.5 * p.bin_min) / p.num_bins * 2.0 : width / p.num_bins;
    // fmin ignores a NaN operand, so a NaN pixel length still leaves half a step.
    const double inset = std::fmin(p.bar_margin.value_or(1.0f) * one_pixel * 0.5, step * 0.5);

    // Bins past the longest count list are never drawn; listing them would only let a
    // document's `num_bins` decide how much memory a prepare takes.
    std::size_t drawable = p.quantity->size();
    if (p.background_quantity) drawable = std::max(drawable, p.background_quantity->size());
    const std::size_t n = std::min<std::size_t>(p.num_bins, drawable);
    edges.starts.reserve(n);
    edges.ends.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        edges.starts.push_back(edge(j) + inset);
        edges.ends.push_back(edge(j + 1) - inset);
    }
    return edges;
}

render_traits::LayerPtr PrecomputedHistogramLayer::build_rect_layer(std::string id, const Elements<float>& counts,
                                                                    Rgb8 color, const BinEdges& edges) const {
    const PrecomputedHistogramLayerParams& p = params_;
    const std::size_t n = std::min(edges.starts.size(), counts.size());
    Elements<float> base(n, p.quantity_min);
    // Float64 columns: the bars are placed along the bins in double.
    Elements<double> starts(edges.starts.begin(), edges.starts.begin() + static_cast<std::ptrdiff_t>(n));
    Elements<double> ends(edges.ends.begin(), edges.ends.begin() + static_cast<std::ptrdiff_t>(n));
    Elements<float> tops(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(n));

    layers::rect_layer::RectLayerParams bars;
    bars.layer_id = std::move(id);
    bars.bounds = p.bounds;
    bars.fill_color = render_traits::ColorMode{color};
    if (p.orientation == BarOrientation::Vertical) {
        bars.position_x0 = NumericData::from_vector(std::move(starts));
        bars.position_x1 = NumericData::from_vector(std::move(ends));
        bars.position_y0 = NumericData::from_vector(std::move(base));
        bars.position_y1 = NumericData::from_vector(std::move(tops));
    } else {
        bars.position_x0 = NumericData::from_vector(std::move(base));
        bars.position_x1 = NumericData::from_vector(std::move(tops));
        bars.position_y0 = NumericData::from_vector(std::move(starts));
        bars.position_y1 = NumericData::from_vector(std::move(ends));
    }
    return std::make_unique<layers::rect_layer::RectLayer>(view_.clone(), std::move(bars));
}

composite_layer::Sublayers PrecomputedHistogramLayer::build_sublayers() const {
    const PrecomputedHistogramLayerParams& p = params_;
    const bool vertical = p.orientation == BarOrientation::Vertical;
    const BinEdges edges = bin_edges(p, view_);

    composite_layer::Sublayers sublayers;
    if (p.background_quantity) {
        sublayers.push_back(build_rect_layer(fmt::format("{}_precomputed_histogram_rect_sublayer_background", p.layer_id),
                                             *p.background_quantity,
                                             p.background_fill_color.value_or(kDefaultBackgroundFillColor), edges));
    }
    sublayers.push_back(build_rect_layer(fmt::format("{}_precomputed_histogram_rect_sublayer_foreground", p.layer_id),
                                         *p.quantity, p.fill_color.value_or(kDefaultFillColor), edges));

    // Without a domain or ticks of their own, both axes follow the visible bounds.
    AxisLinearLayerParams value_axis;
    value_axis.layer_id = fmt::format("{}_precomputed_histogram_value_axis_sublayer", p.layer_id);
    value_axis.position = vertical ? AxisPosition::Bottom : AxisPosition::Left;
    sublayers.push_back(std::make_unique<AxisLinearLayer>(view_.clone(), std::move(value_axis)));

    AxisLinearLayerParams quantity_axis;
    quantity_axis.layer_id = fmt::format("{}_precomputed_histogram_quantity_axis_sublayer", p.layer_id);
    quantity_axis.position = vertical ? AxisPosition::Left : AxisPosition::Bottom;
    sublayers.push_back(std::make_unique<AxisLinearLayer>(view_.clone(), std::move(quantity_axis)));
    return sublayers;
}

std::optional<render_traits::LayerExtentResult> PrecomputedHistogramLayer::extent() const {
    const PrecomputedHistogramLayerParams& p = params_;
    const std::pair<double, double> bins{p.bin_min, p.bin_max};
    const std::pair<float, float> quantities{p.quantity_min, p.quantity_max};
    if (p.orientation == BarOrientation::Vertical)
        return render_traits::LayerExtentResult{p.layer_id, bins, quantities, std::nullopt};
    return render_traits::LayerExtentResult{p.layer_id, quantities, bins, std::nullopt};
}

render_traits::LayerPtr make_precomputed_histogram_layer(const json::Json& params, const ViewParams& view) {
    return layers::mark_layer::make<PrecomputedHistogramLayer>(params, view, read_precomputed_histogram_layer_params);
}

KELVO_REGISTER_LAYER("PrecomputedHistogramLayer", make_precomputed_histogram_layer);

}  // namespace kelvo::composite_layers::precomputed_histogram_layer
