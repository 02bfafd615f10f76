// ZarrHistogramLayer: the histogram of one numeric array of a Zarr store. The background
// bars count the elements its filtering criteria admit, the foreground bars those that
// also pass its selection criteria; the bins divide the range of the admitted values
// evenly. It draws through an inner PrecomputedHistogramLayer (bars and both axes),
// answers brushes along its bin axis with the brushed range in data units, and extents
// with its value and count ranges. It answers no pick.
//
// Its prepare has two phases, each under a time limit of its own: the background (the
// range and the background counts), then the foreground counts. A foreground that does
// not arrive in time leaves the background bars drawn and the render incomplete.
//
// The range and its bins come from the values as the column holds them (see
// compute/reduce.hpp): the bins of 64-bit integers (nanosecond timestamps, say) are
// counted exactly as numpy counts them. NaN and the infinities are in no bin and not in
// the range. A range that bins drawn in f32 cannot show (Float64 values past the f32
// range) is refused, naming the array.
//
// Memo entry (HistogramMemo, switched by the view's `cache_enabled`): the whole
// histogram under one key,
//   ["zarr_histogram", store, layer_id, data_key, bins, filter, selection]
//                                   {exact range, background counts, foreground counts}
// where store is the store's memo name (zarr_layer::LayerStore) and filter and selection
// are the criteria lists as compact JSON. It is stored only once both phases arrived,
// both counted from one read of the array, so a picture never mixes two versions of the
// data: the range of one with the counts of another, or old background bars with new
// foreground ones. The array itself is remembered only when `cache_data` is set as well.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cache.hpp"
#include "core/composite_layers/bar_plot_layer.hpp"
#include "core/compute/reduce.hpp"
#include "core/d3/scale.hpp"
#include "zarr/layers/zarr_layer.hpp"
#include "zarr/zarr_emphasis_criteria.hpp"

namespace kelvo::layers::zarr_histogram_layer {

using composite_layers::bar_plot_layer::BarOrientation;
using render_traits::MarginParams;
using render_traits::Rgb8;
using render_traits::ViewParams;
using zarr_emphasis_criteria::ZarrEmphasisCriteriaList;

// A whole histogram as the memo keeps it.
struct RememberedHistogram {
    compute::reduce::ExactRange range;
    std::shared_ptr<const Elements<float>> background;
    std::shared_ptr<const Elements<float>> foreground;
};
struct HistogramMemo {
    using Value = RememberedHistogram;
    static std::size_t bytes(const Value& v) {
        return sizeof(v) + cache::memo_bytes(*v.background) + cache::memo_bytes(*v.foreground);
    }
};

// The bin counts the reductions can make.
inline constexpr std::uint32_t kMinBins = 1;
inline constexpr std::uint32_t kMaxBins = 256;

struct ZarrHistogramLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    BarOrientation orientation = BarOrientation::Vertical;
    std::optional<std::string> store_name;
    std::string data_key;  // any of the ten numeric element types
    std::uint32_t num_bins = 50;
    bool cache_data = true;  // whether the array itself may be kept in the memo
    std::optional<Rgb8> fill_color;  // the foreground bars; absent: the sublayer's default
    ZarrEmphasisCriteriaList selection_criteria;
    ZarrEmphasisCriteriaList filtering_criteria;
    std::optional<Rgb8> background_fill_color;
};

// An object (absent keys keep their defaults, unknown keys are ignored) or an array of
// the fields in declaration order.
ZarrHistogramLayerParams read_zarr_histogram_layer_params(const json::Json& v);

// Fails unless num_bins is 1 to 256, naming the value.
void check_zarr_histogram_layer_params(const ZarrHistogramLayerParams& p);

class ZarrHistogramLayer final : public zarr_layer::ZarrLayer<ZarrHistogramLayerParams> {
public:
    ZarrHistogramLayer(ZarrHistogramLayerParams params, ViewParams view, zarr_layer::LayerStore store);

    Task<render_types::PrepareResult> prepare(const gpu::Context* gpu) override;

    // With a brush along the bin axis (RangeX for vertical bars, RangeY for horizontal
    // ones) after a background was prepared: the data values under the smallest and the
    // largest screen coordinate of the vertices, as {"min", "max"}. The vertices are
    // taken as plot pixels whatever the brush's unit modes say; NaN coordinates are
    // skipped, and no finite one answers nothing.
    std::optional<render_traits::LayerBrushingResult> brush(
        render_traits::BrushParams params, std::optional<std::vector<render_traits::DataCoord>> data_vertices) const override;
    // After a background was prepared: the value range along the bin axis and 0 to the
    // largest background count along the other.
    std::optional<render_traits::LayerExtentResult> extent() const override;

    // A phase's raced result: its value; nothing when the timer won (logged at info level
    // as "Other error during ZarrHistogramLayer prepare (<phase>): <the time-out>") or
    // the store timed out; any other read failure fails the request naming the phase.
    template <class T>
    static std::optional<T> unwrap_or_bail(std::optional<zarr_layer::ReadOutcome<T>> raced, std::string_view phase);

private:
    // Sets the range, the background counts and what follows from them (the largest
    // count, the brush scale). A range that cannot be drawn fails the request.
    void set_background(const compute::reduce::ExactRange& range, std::shared_ptr<const Elements<float>> counts);

    std::shared_ptr<const Elements<float>> background_counts_;
    std::optional<float> max_count_;
    std::optional<d3::scale::ScaleLinear> brush_scale_;
    std::optional<compute::reduce::ExactRange> data_range_;  // of the admitted values, exactly
};

// The factory registered as "ZarrHistogramLayer".
render_traits::LayerPtr make_zarr_histogram_layer(const json::Json& params, const ViewParams& view);

}  // namespace kelvo::layers::zarr_histogram_layer
