/*
 * Reads the histogram layer's record, checks its bin count, and on each prepare finds the binned
 * range, counts the data into bins, and rebuilds one precomputed histogram sublayer from those
 * counts. The range comes from the two given ends or from a reduction of the data, and both the
 * range and the counts pass through memos keyed by layer id and data digest. prepare stores range_
 * and counts_ before it calls the base prepare. build_sublayers dereferences both fields, so it
 * can only run after a prepare has stored them.
 */
#include "core/composite_layers/histogram_layer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/compute/reduce.hpp"
#include "core/error.hpp"
#include "core/layers/mark_layer.hpp"
#include "core/number_text.hpp"
#include "core/registry.hpp"

namespace kelvo::composite_layers::histogram_layer {

using numeric_data::NumericData;
using precomputed_histogram_layer::PrecomputedHistogramLayer;
using precomputed_histogram_layer::PrecomputedHistogramLayerParams;
using render_types::PrepareResult;
using SharedF32s = json::SharedVector<float>;
using compute::reduce::ExactRange;
using compute::reduce::ExactValue;

// Each take fills one field from the key or from the same position in an array; kName names the
// record in error messages.
HistogramLayerParams read_histogram_layer_params(const json::Json& v) {
    constexpr std::string_view kName = "struct HistogramLayerParams";
    json::Record r(v, kName,
                   {"layer_id", "bounds", "orientation", "data", "num_bins", "data_min", "data_max", "fill_color"});
    // Values are read in declaration order; missing keys are reported after every value
    // that is present was read.
    HistogramLayerParams p;
    r.take("layer_id", p.layer_id, json::read_string);
    r.take("bounds", p.bounds, render_traits::read_margin_params);
    r.take("orientation", p.orientation, bar_plot_layer::read_bar_orientation);
    r.take("data", p.data, numeric_data::read_number_column);
    r.take("num_bins", p.num_bins, json::read_u32);
    r.take("data_min", p.data_min, read_optional_exact);
    r.take("data_max", p.data_max, read_optional_exact);
    r.take("fill_color", p.fill_color, layers::mark_layer::read_rgb);

    // Only these four must be present; bounds, data_min, data_max and fill_color keep the struct's
    // defaults when absent.
    for (std::string_view key : {"layer_id", "orientation", "data", "num_bins"}) r.required(key);
    // Only the array form is checked for length, so a positional record must spell out all eight
    // fields, nulls included.
    if (r.positional() && v.size() < 8) json::invalid_length(v.size(), fmt::format("{} with 8 elements", kName));
    return p;
}

std::optional<ExactValue> read_optional_exact(const json::Json& v) {
    // Null gives an absent end, and prepare then bins over the data's own range.
    if (v.is_null()) return std::nullopt;
    return precomputed_histogram_layer::read_exact_value(v);
}

HistogramLayer::HistogramLayer(ViewParams view, HistogramLayerParams params)
    : CompositeLayer(std::move(view), std::move(params)) {
    // Zero bins have nowhere to count a value, and the GPU's local histograms hold 256.
    if (params_.num_bins < 1 || params_.num_bins > kMaxBins)
        fail("HistogramLayer num_bins must be between 1 and {} (got {})", kMaxBins, params_.num_bins);
}

std::string data_digest(const NumericData& data) {
    const std::string bytes = data.visit([](const auto& values) {
        // sizeof does not evaluate front(), so an empty column hashes zero bytes without touching
        // an element; three 64-bit integers hash 24 bytes.
        return cache::bytes_digest(values->data(), values->size() * sizeof(values->front()));
    });
    // The same bytes are other numbers in another element type.
    return fmt::format("{}:{}", data.dtype_name(), bytes);
}

cache::MemoKey range_memo_key(const std::string& layer_id, const std::string& digest) {
    // The range depends only on the data, so num_bins and any given ends stay out of this key.
    return {"extent", layer_id, digest};
}

cache::MemoKey counts_memo_key(const std::string& layer_id, const std::string& digest, std::uint32_t num_bins,
                               const ExactValue& min, const ExactValue& max) {
    // The bin count and both ends are in the key, so 50 bins over 0 to 1 and 100 bins over the
    // same range are separate entries.
    return {"histogram", layer_id, std::to_string(num_bins), min.text(), max.text(), digest};
}

Task<std::shared_ptr<const ExactRange>> HistogramLayer::find_range(const gpu::Context* gpu) const {
    const NumericData column = params_.data;
    // The column and the context pointer are captured by value, so the loader does not reach back
    // through this.
    auto loader = [column, gpu]() -> Task<ExactRange> {
        auto reduction = compute::reduce::reduce_extent(column, {}, {}, gpu);
        const compute::reduce::Extent extent = co_await std::move(reduction);
        // Only the exact background extent is kept; it is the range the bins are later counted
        // over.
        co_return extent.bg_exact;
    };
    auto lookup = cache::use_memo<RangeMemo>(range_memo_key(params_.layer_id, data_digest_), view_.cache_enabled,
                                             std::move(loader));
    co_return co_await std::move(lookup);
}

Task<SharedF32s> HistogramLayer::count(const ExactRange& range, const gpu::Context* gpu) const {
    const NumericData column = params_.data;
    const std::uint32_t bins = params_.num_bins;
    // The range is captured by value, so the loader keeps its own ends.
    cache::MemoLoader<Elements<float>> loader = [column, bins, range, gpu]() -> Task<Elements<float>> {
        auto reduction =
            compute::reduce::reduce_histogram_with_known_extent(column, bins, range.min, range.max, {}, {}, gpu);
        const compute::reduce::Histogram histogram = co_await std::move(reduction);
        // The background counts are copied into a float vector, which is the form the memo and the
        // sublayer's quantity take.
        co_return Elements<float>(histogram.background.begin(), histogram.background.end());
    };
    auto lookup = cache::use_memo_vec_f32(counts_memo_key(params_.layer_id, data_digest_, bins, range.min, range.max),
                                          view_.cache_enabled, std::move(loader));
    co_return co_await std::move(lookup);
}

Task<PrepareResult> HistogramLayer::prepare(const gpu::Context* gpu) {
    const HistogramLayerParams& p = params_;
    // A memo entry stands for this data only: the same layer id may come with new data.
    if (view_.cache_enabled) data_digest_ = data_digest(p.data);
    std::shared_ptr<const ExactRange> range;
    // Both ends are needed; data_min 0 with data_max absent still bins over the data's own range.
    const bool given = p.data_min && p.data_max;
    if (given) {
        // Both ends given: the data's own range is neither found nor remembered.
        range = std::make_shared<const ExactRange>(ExactRange{*p.data_min, *p.data_max});
    } else {
        auto finding = find_range(gpu);
        range = co_await std::move(finding);
    }
    // Bars between ends that are not finite would leave the picture empty.
    if (!precomputed_histogram_layer::drawable_bin_range(range->min.to_f64(), range->max.to_f64())) {
        // The message says whether the ends came from the given fields or from the data.
        fail("HistogramLayer {}: bins from {} to {} ({}) cannot be drawn", kelvo::quoted(p.layer_id),
             range->min.to_f64(), range->max.to_f64(), given ? "`data_min` to `data_max`" : "the range of `data`");
    }
    // range_ and counts_ are written only after counting succeeds, so a throw here or above leaves
    // the previous prepare's values in place.
    auto counting = count(*range, gpu);
    SharedF32s counts = co_await std::move(counting);
    range_ = std::move(range);
    counts_ = std::move(counts);

    // This runs after the fields are stored, because build_sublayers reads them.
    auto rebuild = CompositeLayer::prepare(gpu);
    co_return co_await std::move(rebuild);
}

composite_layer::Sublayers HistogramLayer::build_sublayers() const {
    const HistogramLayerParams& p = params_;
    // Starting at 0 keeps the scale at 0 when every count is 0; counts {3, 7, 2} give 7.
    float quantity_max = 0.0f;
    for (float c : *counts_) quantity_max = std::max(quantity_max, c);

    PrecomputedHistogramLayerParams bars;
    bars.layer_id = fmt::format("{}_precomputed_histogram_sublayer", p.layer_id);
    bars.bounds = p.bounds;
    bars.orientation = p.orientation;
    bars.bin_min = range_->min;
    bars.bin_max = range_->max;
    bars.num_bins = p.num_bins;
    // The quantity axis runs from 0, so each bar rises from the baseline.
    bars.quantity_min = 0.0f;
    bars.quantity_max = quantity_max;
    bars.quantity = NumericData(counts_);  // shared with the memo
    // No background bars, margin or background colour: only the counted bars are drawn.
    bars.background_quantity = std::nullopt;
    bars.bar_margin = std::nullopt;
    bars.fill_color = p.fill_color;
    bars.background_fill_color = std::nullopt;

    composite_layer::Sublayers sublayers;
    sublayers.push_back(std::make_unique<PrecomputedHistogramLayer>(view_.clone(), std::move(bars)));
    return sublayers;
}

render_traits::LayerPtr make_histogram_layer(const json::Json& params, const ViewParams& view) {
    // Parses the record with read_histogram_layer_params and builds the layer in the given view.
    return layers::mark_layer::make<HistogramLayer>(params, view, read_histogram_layer_params);
}

// The layer is made under this name through make_histogram_layer.
KELVO_REGISTER_LAYER("HistogramLayer", make_histogram_layer);

}  // namespace kelvo::composite_layers::histogram_layer
