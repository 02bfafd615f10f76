// PrecomputedHistogramLayer: a histogram whose bin counts are already known. One bar per
// bin rises from `quantity_min` to its count, optionally over a second set of bars (the
// background counts) drawn first, with a value axis along the bins and a quantity axis
// along the counts; the axes follow the visible bounds of the view.
//
// A rebuilding composite (composite_layer.hpp): every prepare builds [background bars
// (only with background counts), foreground bars, value axis, quantity axis]. It answers
// extent queries with the ranges of its parameters. The histogram layer and the Zarr
// histogram layer build it by filling a PrecomputedHistogramLayerParams field by field
// over the defaults below.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/color_mode.hpp"
#include "core/composite_layer.hpp"
#include "core/composite_layers/bar_plot_layer.hpp"
#include "core/compute/reduce.hpp"
#include "core/numeric_data.hpp"

namespace kelvo::composite_layers::precomputed_histogram_layer {

using bar_plot_layer::BarOrientation;
using compute::reduce::ExactValue;
using render_traits::MarginParams;
using render_traits::Rgb8;
using render_traits::ViewParams;

// Counts by bin, shared with whoever filled the record (a memo, a Zarr load): a column of
// the type they come in (numeric_data::read_number_column), so that a count past what a
// 32-bit float holds is drawn as it is, as the bar plot draws its quantities.
using Counts = numeric_data::NumericData;

inline constexpr Rgb8 kDefaultFillColor{76, 120, 168};
inline constexpr Rgb8 kDefaultBackgroundFillColor{200, 200, 200};

struct PrecomputedHistogramLayerParams {
    std::string layer_id;  // prefix of the sublayer ids
    // The bars' own margins; the axes and the one-pixel length use the request's.
    std::optional<MarginParams> bounds;
    // Vertical: bins along x, counts along y. Horizontal: bins along y, counts along x.
    BarOrientation orientation = BarOrientation::Vertical;
    // Lower edge of the first bin and upper edge of the last, in data units: an integer as
    // it is (nanosecond timestamps since 1970 lie 256 apart as doubles), any other number
    // in double (ten minutes of such timestamps span less than one 32-bit step).
    ExactValue bin_min = 0.0;
    ExactValue bin_max = 1.0;
    std::uint32_t num_bins = 50;  // equal-width bins between bin_min and bin_max
    // Numbers the document gives are taken in double, as the bars are placed.
    double quantity_min = 0.0;  // base line of every bar; low end of the extent's quantity range
    double quantity_max = 1.0;  // high end of the extent's quantity range; nothing else uses it
    Counts quantity = Counts::from_vector(Elements<float>());  // the foreground bars
    std::optional<Counts> background_quantity;  // absent: no background bars
    std::optional<double> bar_margin;  // screen pixels between neighbouring bars; absent: 1
    std::optional<Rgb8> fill_color;             // absent: kDefaultFillColor
    std::optional<Rgb8> background_fill_color;  // absent: kDefaultBackgroundFillColor
};

// An object (every key optional, unknown keys ignored, null optional keys absent) or an
// array of up to 13 values in declaration order, missing trailing values at their defaults.
PrecomputedHistogramLayerParams read_precomputed_histogram_layer_params(const json::Json& v);

// A number as an ExactValue: a JSON integer as itself, any other number as its f64.
ExactValue read_exact_value(const json::Json& v);

// Where the bars stand along the bin axis, in data units: bin j spans
// [edge j + inset, edge (j + 1) - inset], edge j lying j / num_bins of the way from
// bin_min to bin_max. Between whole-number ends (integers, or whole doubles within
// +-2^64) the edges are measured from `base`, the whole number nearest the view's
// middle, and found exactly before they are rounded once: at 1.7e18 the doubles step by
// 256, and ten bins over 2,560 nanoseconds have edges between them. Between other ends
// they are data coordinates (base 0), in double.
struct BinEdges {
    double base = 0.0;
    std::vector<double> starts;  // from base
    std::vector<double> ends;
};

// Whether bars over [bin_min, bin_max] can be drawn: both ends are finite. The range of no
// values, (+inf, -inf), draws no bar and passes too. The histogram layers refuse other
// ranges rather than draw an empty picture.
bool drawable_bin_range(double bin_min, double bin_max);

// The inset is half of `bar_margin` screen pixels (one pixel's data length from the
// request's margins and the visible bounds), but at most half a step, so a wide margin
// gives bars of no width, never negative ones; NaN on either side is ignored. Only the
// bins a count list can draw are listed: at most as many as the longest count list holds,
// so a huge `num_bins` costs nothing. A negative `bar_margin` widens the bars; one that
// widens them past what a double holds is refused by its key.
BinEdges bin_edges(const PrecomputedHistogramLayerParams& params, const ViewParams& view);

class PrecomputedHistogramLayer final : public composite_layer::CompositeLayer<PrecomputedHistogramLayerParams> {
public:
    // No checks: every record builds; the bars' own checks pass by construction.
    PrecomputedHistogramLayer(ViewParams view, PrecomputedHistogramLayerParams params)
        : CompositeLayer(std::move(view), std::move(params)) {}

    // The ranges of the parameters, never measured from the counts: the bins along x and
    // the quantities along y (exchanged for Horizontal).
    std::optional<render_traits::LayerExtentResult> extent() const override;

    // One set of bars: min(bins, counts) bars from quantity_min to their count, in data
    // units, in a uniform colour, with the layer's own `bounds`, drawn in the view measured
    // from the edges' base (placement::measured_from).
    render_traits::LayerPtr build_rect_layer(std::string id, const Counts& counts, Rgb8 color,
                                             const BinEdges& edges) const;

private:
    // [background bars (with background counts only), foreground bars, value axis,
    // quantity axis].
    composite_layer::Sublayers build_sublayers() const override;
};

// The factory registered as "PrecomputedHistogramLayer".
render_traits::LayerPtr make_precomputed_histogram_layer(const json::Json& params, const ViewParams& view);

}  // namespace kelvo::composite_layers::precomputed_histogram_layer
