#include "core/composite_layers/precomputed_histogram_layer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/composite_layers/axis_linear_layer.hpp"
#include "core/error.hpp"
#include "core/layers/mark_layer.hpp"
#include "core/layers/rect_layer.hpp"
#include "core/placement/pixel_placement.hpp"
#include "core/positioning.hpp"
#include "core/registry.hpp"

namespace kelvo::composite_layers::precomputed_histogram_layer {

using axis_linear_layer::AxisLinearLayer;
using axis_linear_layer::AxisLinearLayerParams;
using axis_linear_layer::AxisPosition;
using numeric_data::NumericData;
using render_traits::UnitsMode;

PrecomputedHistogramLayerParams read_precomputed_histogram_layer_params(const json::Json& v) {
    json::Record r(v, "struct PrecomputedHistogramLayerParams",
                   {"layer_id", "bounds", "orientation", "bin_min", "bin_max", "num_bins", "quantity_min",
                    "quantity_max", "quantity", "background_quantity", "bar_margin", "fill_color",
                    "background_fill_color"});
    PrecomputedHistogramLayerParams p;
    r.take("layer_id", p.layer_id, json::read_string);
    r.take("bounds", p.bounds, render_traits::read_margin_params);
    r.take("orientation", p.orientation, bar_plot_layer::read_bar_orientation);
    r.take("bin_min", p.bin_min, read_exact_value);
    r.take("bin_max", p.bin_max, read_exact_value);
    r.take("num_bins", p.num_bins, json::read_u32);
    r.take("quantity_min", p.quantity_min, json::read_f64);
    r.take("quantity_max", p.quantity_max, json::read_f64);
    r.take("quantity", p.quantity, numeric_data::read_number_column);
    p.background_quantity = r.get_optional("background_quantity", numeric_data::read_number_column);
    p.bar_margin = r.get_optional("bar_margin", json::read_f64);
    r.take("fill_color", p.fill_color, layers::mark_layer::read_rgb);
    r.take("background_fill_color", p.background_fill_color, layers::mark_layer::read_rgb);
    return p;
}

ExactValue read_exact_value(const json::Json& v) {
    if (v.is_number_unsigned()) return ExactValue::of_u64(v.get<std::uint64_t>());
    if (v.is_number_integer()) return ExactValue::of_i64(v.get<std::int64_t>());
    return ExactValue(json::read_f64(v));
}

bool drawable_bin_range(double bin_min, double bin_max) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    if (bin_min == kInf && bin_max == -kInf) return true;
    return std::isfinite(bin_min) && std::isfinite(bin_max);
}

namespace {

// The request's plot area (not the layer's own bounds) as the view places data in it.
struct RequestPlacement {
    placement::PlotRect rect;
    positioning::ClipPlacement clip;
};
RequestPlacement request_placement(const ViewParams& view) {
    const placement::PlotRect rect = placement::plot_rect(std::nullopt, view);
    return {rect, positioning::clip_placement(placement::camera_or_identity(view), view.aspect_ratio_mode,
                                              view.aspect_ratio_alignment_mode, rect.width, rect.height,
                                              UnitsMode::Data, UnitsMode::Data, std::nullopt)};
}

// The data length of one screen pixel along the bins, from the camera's zoom: the visible
// bounds' difference would round it to the step of the doubles about the view, 256 at
// 1.7e18, where the view may be 2,560 wide.
double one_pixel(const RequestPlacement& at, bool vertical) {
    const std::size_t a = vertical ? 0 : 1;
    return 2.0 / (vertical ? at.rect.width : at.rect.height) / (vertical ? at.clip.x : at.clip.y)[a];
}

// Where edges between whole numbers are measured from: the whole number nearest the middle
// of the view along the bins, so that edges near the view come out small and exact, and
// the bars are placed in a view about 0; 0 past +-2^64, where no such edge lies near.
using compute::reduce::WideInt;
double whole_base(const RequestPlacement& at, bool vertical) {
    constexpr double kTwo64 = 18446744073709551616.0;
    const double b = std::nearbyint(placement::middle(at.clip)[vertical ? 0 : 1]);
    return std::fabs(b) <= kTwo64 ? b : 0.0;
}

// Edge j of whole-number ends lo and hi, measured from the whole number `base`:
// (lo - base) + j (hi - lo) / n, summed in integers and rounded once.
double whole_edge(WideInt lo, WideInt hi, double base, std::uint32_t n, std::size_t j) {
    return static_cast<double>((lo - static_cast<WideInt>(base)) * n + static_cast<WideInt>(j) * (hi - lo)) / n;
}

}  // namespace

BinEdges bin_edges(const PrecomputedHistogramLayerParams& p, const ViewParams& view) {
    BinEdges edges;
    if (p.num_bins == 0) return edges;

    const bool vertical = p.orientation == BarOrientation::Vertical;
    const RequestPlacement at = request_placement(view);

    // Edge j is j / num_bins of the way from bin_min to bin_max: between whole numbers
    // exactly, measured from a whole number near the view; otherwise in double, weighed
    // apart where the width overflows (bins from -1e308 to 1e308).
    const auto lo = p.bin_min.whole(), hi = p.bin_max.whole();
    const double bin_min = p.bin_min.to_f64(), bin_max = p.bin_max.to_f64();
    const double width = bin_max - bin_min;
    const bool wide = std::isinf(width) && std::isfinite(bin_min) && std::isfinite(bin_max);
    if (lo && hi) edges.base = whole_base(at, vertical);
    const auto edge = [&](std::size_t j) {
        if (lo && hi) return whole_edge(*lo, *hi, edges.base, p.num_bins, j);
        const double t = static_cast<double>(j) / static_cast<double>(p.num_bins);
        return wide ? bin_min * (1.0 - t) + bin_max * t : bin_min + width * t;
    };
    const double step = lo && hi ? static_cast<double>(*hi - *lo) / p.num_bins
                        : wide   ? (0.5 * bin_max - 0.5 * bin_min) / p.num_bins * 2.0
                                 : width / p.num_bins;
    // fmin ignores a NaN operand, so a NaN pixel length still leaves half a step.
    const double inset = std::fmin(p.bar_margin.value_or(1.0f) * one_pixel(at, vertical) * 0.5, step * 0.5);

    // Bins past the longest count list are never drawn; listing them would only let a
    // document's `num_bins` decide how much memory a prepare takes.
    std::size_t drawable = p.quantity.len();
    if (p.background_quantity) drawable = std::max(drawable, p.background_quantity->len());
    const std::size_t n = std::min<std::size_t>(p.num_bins, drawable);
    edges.starts.reserve(n);
    edges.ends.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        edges.starts.push_back(edge(j) + inset);
        edges.ends.push_back(edge(j + 1) - inset);
        // Finite edges and a finite bar_margin leave an infinite bar only where a negative
        // margin widens it past what a double holds (-1e308 pixels over a wide view).
        if (std::isinf(edges.starts.back()) || std::isinf(edges.ends.back())) {
            fail("bar_margin: Cannot draw bars {} pixels apart: bin {} would reach from {} to {}",
                 p.bar_margin.value_or(1.0), j, edges.starts.back(), edges.ends.back());
        }
    }
    return edges;
}

render_traits::LayerPtr PrecomputedHistogramLayer::build_rect_layer(std::string id, const Counts& counts, Rgb8 color,
                                                                    const BinEdges& edges) const {
    const PrecomputedHistogramLayerParams& p = params_;
    const std::size_t n = std::min(edges.starts.size(), counts.len());
    // Float64 columns: the bars are placed along the bins in double, and rise from the
    // base line as given (a 32-bit one while that holds it) to the counts in their type.
    const auto from = static_cast<float>(p.quantity_min);
    NumericData base = static_cast<double>(from) == p.quantity_min || std::isnan(p.quantity_min)
                           ? NumericData::from_vector(Elements<float>(n, from))
                           : NumericData::from_vector(Elements<double>(n, p.quantity_min));
    Elements<double> starts(edges.starts.begin(), edges.starts.begin() + static_cast<std::ptrdiff_t>(n));
    Elements<double> ends(edges.ends.begin(), edges.ends.begin() + static_cast<std::ptrdiff_t>(n));
    NumericData tops = counts.first(n);

    layers::rect_layer::RectLayerParams bars;
    bars.layer_id = std::move(id);
    bars.bounds = p.bounds;
    bars.fill_color = render_traits::ColorMode{color};
    if (p.orientation == BarOrientation::Vertical) {
        bars.position_x0 = NumericData::from_vector(std::move(starts));
        bars.position_x1 = NumericData::from_vector(std::move(ends));
        bars.position_y0 = std::move(base);
        bars.position_y1 = std::move(tops);
    } else {
        bars.position_x0 = std::move(base);
        bars.position_x1 = std::move(tops);
        bars.position_y0 = NumericData::from_vector(std::move(starts));
        bars.position_y1 = NumericData::from_vector(std::move(ends));
    }
    const bool vertical = p.orientation == BarOrientation::Vertical;
    ViewParams view = edges.base == 0.0 ? view_.clone()
                                        : placement::measured_from(view_, {vertical ? edges.base : 0.0,
                                                                           vertical ? 0.0 : edges.base});
    return std::make_unique<layers::rect_layer::RectLayer>(std::move(view), std::move(bars));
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
                                         p.quantity, p.fill_color.value_or(kDefaultFillColor), edges));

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
    const std::pair<double, double> bins{p.bin_min.to_f64(), p.bin_max.to_f64()};
    const std::pair<double, double> quantities{p.quantity_min, p.quantity_max};
    if (p.orientation == BarOrientation::Vertical)
        return render_traits::LayerExtentResult{p.layer_id, bins, quantities, std::nullopt};
    return render_traits::LayerExtentResult{p.layer_id, quantities, bins, std::nullopt};
}

render_traits::LayerPtr make_precomputed_histogram_layer(const json::Json& params, const ViewParams& view) {
    return layers::mark_layer::make<PrecomputedHistogramLayer>(params, view, read_precomputed_histogram_layer_params);
}

KELVO_REGISTER_LAYER("PrecomputedHistogramLayer", make_precomputed_histogram_layer);

}  // namespace kelvo::composite_layers::precomputed_histogram_layer
