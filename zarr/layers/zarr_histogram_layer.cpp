/*
 * Reads and checks the histogram layer's parameters and prepares the layer in two raced phases.
 * The background phase loads the column, resolves the filtering criteria, finds the exact range of
 * the admitted values and bins them over it. The foreground phase reuses that column, filter and
 * range and counts what the selection criteria admit as well. set_background stores the range,
 * counts, largest count and brush scale, which brush and extent read later, so neither answers
 * before a background is set. A remembered histogram skips both phases but still passes through
 * set_background before the sublayer is installed.
 */
#include "zarr/layers/zarr_histogram_layer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/cache.hpp"
#include "core/composite_layers/precomputed_histogram_layer.hpp"
#include "core/compute/reduce.hpp"
#include "core/error.hpp"
#include "core/layers/mark_layer.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/viewport.hpp"
#include "zarr/zarr_numeric_data.hpp"

namespace kelvo::layers::zarr_histogram_layer {

using composite_layers::precomputed_histogram_layer::PrecomputedHistogramLayer;
using composite_layers::precomputed_histogram_layer::PrecomputedHistogramLayerParams;
using numeric_data::NumericData;
using render_traits::EmphasisCriteriaList;
using render_types::PrepareResult;
using Floats = std::shared_ptr<const Elements<float>>;
using compute::reduce::ExactRange;

// The key list follows the struct's declaration order, which the array form of the record reads by
// position.
ZarrHistogramLayerParams read_zarr_histogram_layer_params(const json::Json& v) {
    json::Record r(v, "struct ZarrHistogramLayerParams",
                   {"layer_id", "bounds", "orientation", "store_name", "data_key", "num_bins", "cache_data",
                    "fill_color", "selection_criteria", "filtering_criteria", "background_fill_color"});
    using zarr_emphasis_criteria::read_zarr_emphasis_criteria_list;
    ZarrHistogramLayerParams p;
    r.take("layer_id", p.layer_id, json::read_string);
    r.take("bounds", p.bounds, render_traits::read_margin_params);
    r.take("orientation", p.orientation, composite_layers::bar_plot_layer::read_bar_orientation);
    r.take("store_name", p.store_name, mark_layer::read_optional_string);
    r.take("data_key", p.data_key, json::read_string);
    r.take("num_bins", p.num_bins, json::read_u32);
    r.take("cache_data", p.cache_data, json::read_bool);
    r.take("fill_color", p.fill_color, mark_layer::read_rgb);
    r.take("selection_criteria", p.selection_criteria, read_zarr_emphasis_criteria_list);
    r.take("filtering_criteria", p.filtering_criteria, read_zarr_emphasis_criteria_list);
    r.take("background_fill_color", p.background_fill_color, mark_layer::read_rgb);
    return p;
}

void check_zarr_histogram_layer_params(const ZarrHistogramLayerParams& p) {
    // The reductions count into 1 to 256 bins: none would divide the bin width by zero,
    // and a huge count would allocate without bound.
    if (p.num_bins < kMinBins || p.num_bins > kMaxBins)
        fail("ZarrHistogramLayer num_bins must be between {} and {} (got {})", kMinBins, kMaxBins, p.num_bins);
}

// ---- The two phases ------------------------------------------------------------------

namespace {

// What both phases read and reduce.
struct PhaseInputs {
    // The store and its memo name, shared by both phases, so the two phases read one column of one
    // store.
    zarr::StoragePtr store;
    std::string store_name;  // as memo keys carry it
    std::string data_key;
    // Set from the view's cache_enabled alone. It governs only the criteria arrays that the
    // criteria resolve to.
    bool memo = true;        // the criteria arrays
    // Set to cache_enabled && cache_data. With cache_data false, the column is read again on each
    // prepare that finds no remembered histogram.
    bool memo_array = true;  // the array itself: `cache_enabled` and `cache_data`
    std::uint32_t num_bins = 50;
    zarr_emphasis_criteria::ZarrEmphasisCriteriaList filtering;
    zarr_emphasis_criteria::ZarrEmphasisCriteriaList selection;
    const gpu::Context* gpu = nullptr;
};

// The criteria with their arrays, each checked to hold one entry per element: the
// reductions read entry i of every array for element i.
Task<EmphasisCriteriaList> resolve_for(const PhaseInputs& in, const zarr_emphasis_criteria::ZarrEmphasisCriteriaList& criteria,
                                       std::size_t n, std::string_view key) {
    // Both criteria lists resolve from the same store and memo name as the column itself.
    auto resolve = zarr_emphasis_criteria::resolve_zarr_emphasis_criteria(in.store, in.store_name, criteria, in.memo);
    EmphasisCriteriaList resolved = co_await std::move(resolve);
    // n is the column's length. A criteria array of any other length fails here, naming the
    // criteria key and the data key, before any reduction reads past its end.
    render_traits::validate_len(key, resolved, ElementCount{n, in.data_key});
    co_return resolved;
}

// The reductions count in unsigned integers, while the sublayer takes its bar heights as float
// arrays.
Elements<float> as_floats(const std::vector<std::uint32_t>& counts) {
    return Elements<float>(counts.begin(), counts.end());
}

// The background phase's result. The foreground is counted from the same column and
// filter, so that both sets of bars, and the range they share, come from one read.
struct Background {
    std::shared_ptr<const NumericData> data;
    EmphasisCriteriaList filter;
    ExactRange range;  // exact, so that the bins over it count as numpy counts
    Elements<float> counts;
};

// The range of the values the filter admits and their counts over it.
Task<std::shared_ptr<const Background>> background_counts(PhaseInputs in) {
    // The result is built in one shared object, so the foreground phase can read the same column,
    // filter and range through one pointer.
    auto background = std::make_shared<Background>();
    Task<std::shared_ptr<const NumericData>> load =
        zarr_numeric_data::load_arr_as_numeric_data_memoized(in.store, in.store_name, in.data_key, in.memo_array);
    background->data = co_await std::move(load);
    Task<EmphasisCriteriaList> resolve = resolve_for(in, in.filtering, background->data->len(), "filtering_criteria");
    background->filter = co_await std::move(resolve);

    // The selection is empty here, so the extent and counts cover exactly what the filter admits.
    // bg_exact is that range in the column's own element type.
    Task<compute::reduce::Extent> extent = compute::reduce::reduce_extent(*background->data, background->filter, {}, in.gpu);
    const compute::reduce::Extent e = co_await std::move(extent);
    background->range = e.bg_exact;
    // The bins split [min, max] of that exact range. For example, 50 bins over 0 to 100 are each 2
    // wide.
    Task<compute::reduce::Histogram> reduce = compute::reduce::reduce_histogram_with_known_extent(
        *background->data, in.num_bins, e.bg_exact.min, e.bg_exact.max, background->filter, {}, in.gpu);
    const compute::reduce::Histogram counts = co_await std::move(reduce);
    background->counts = as_floats(counts.background);
    co_return background;
}

// The foreground counts over the background's range and column. Without selection
// criteria every admitted element is in the foreground, so its counts are the
// background's, and a second pass over the column would only count them again.
Task<Elements<float>> foreground_counts(PhaseInputs in, std::shared_ptr<const Background> background) {
    if (in.selection.empty()) co_return background->counts;
    Task<EmphasisCriteriaList> resolve_selection = resolve_for(in, in.selection, background->data->len(), "selection_criteria");
    EmphasisCriteriaList selection = co_await std::move(resolve_selection);
    // Passing the background's range, bin count and filter makes foreground bin i cover the same
    // values as background bin i, so the two sets of bars line up.
    Task<compute::reduce::Histogram> reduce = compute::reduce::reduce_histogram_with_known_extent(
        *background->data, in.num_bins, background->range.min, background->range.max, background->filter,
        std::move(selection), in.gpu);
    const compute::reduce::Histogram counts = co_await std::move(reduce);
    co_return as_floats(counts.foreground);
}

// A phase raced against its own deadline of the view's time limit.
template <class T>
Task<std::optional<zarr_layer::ReadOutcome<T>>> race_phase(Task<T> phase, const ViewParams& view) {
    // The deadline is taken when the phase starts. A slow background therefore does not shorten
    // the time the foreground gets.
    const zarr_layer::Deadline deadline = zarr_layer::load_deadline(view);
    // keep_read_error turns a failed read into an outcome carrying its error rather than ending
    // the race. until answers nothing when the deadline passes first.
    auto race = time_limit::until(zarr_layer::keep_read_error(std::move(phase)), deadline);
    std::optional<zarr_layer::ReadOutcome<T>> raced = co_await std::move(race);
    co_return raced;
}


// The sublayer's record: bins over [lo, hi], counts up to max_count, the foreground bars
// (none when they did not arrive) over the background ones.
PrecomputedHistogramLayerParams inner_params(const ZarrHistogramLayerParams& p, const compute::reduce::ExactValue& lo,
                                             const compute::reduce::ExactValue& hi, float max_count,
                                             const std::optional<Floats>& foreground, const Floats& background) {
    PrecomputedHistogramLayerParams inner;
    inner.layer_id = p.layer_id + "_precomputed_histogram_sublayer";
    inner.bounds = p.bounds;
    inner.orientation = p.orientation;
    inner.bin_min = lo;
    inner.bin_max = hi;
    inner.num_bins = p.num_bins;
    // The count axis runs from zero to the largest background count.
    inner.quantity_min = 0.0f;
    inner.quantity_max = max_count;
    // A missing foreground becomes an empty float array, so the sublayer draws the background bars
    // alone.
    inner.quantity = numeric_data::NumericData(foreground ? *foreground : std::make_shared<const Elements<float>>());
    inner.background_quantity = numeric_data::NumericData(background);
    inner.fill_color = p.fill_color;
    inner.background_fill_color = p.background_fill_color;
    return inner;
}

}  // namespace

// ---- The layer ------------------------------------------------------------------------

ZarrHistogramLayer::ZarrHistogramLayer(ZarrHistogramLayerParams params, ViewParams view, zarr_layer::LayerStore store)
    : ZarrLayer(std::move(params), std::move(view), std::move(store), zarr_layer::PickQuery::None) {}

template <class T>
std::optional<T> ZarrHistogramLayer::unwrap_or_bail(std::optional<zarr_layer::ReadOutcome<T>> raced, std::string_view phase) {
    if (!raced) {
        log::info(fmt::format("Other error during ZarrHistogramLayer prepare ({}): the load time limit passed", phase));
        return std::nullopt;
    }
    if (raced->value) return std::move(raced->value);
    // Both kinds of time-out answer nothing, which prepare turns into an Incomplete render rather
    // than an error.
    if (raced->timed_out()) return std::nullopt;
    zarr_layer::fail_read("ZarrHistogramLayer", *raced->error, phase);
}

Task<PrepareResult> ZarrHistogramLayer::prepare(const gpu::Context* gpu) {
    const ZarrHistogramLayerParams& p = params_;
    const bool memo = view_.cache_enabled;
    // The criteria lists enter the key as JSON text, and num_bins as decimal text (50 becomes
    // "50"). Changing any criterion, the bin count, the array or the layer id therefore selects a
    // different memo entry.
    const std::string filter_text = zarr_emphasis_criteria::to_json_text(p.filtering_criteria);
    const std::string selection_text = zarr_emphasis_criteria::to_json_text(p.selection_criteria);
    const cache::MemoKey key{"zarr_histogram", store_.memo_name, p.layer_id,   p.data_key,
                             std::to_string(p.num_bins), filter_text, selection_text};

    // With the cache disabled, no lookup is made and both phases always run.
    const std::shared_ptr<const RememberedHistogram> remembered = memo ? cache::memo_find<HistogramMemo>(key) : nullptr;
    std::optional<Floats> foreground;
    if (remembered) {
        // A remembered histogram still goes through set_background. The brush scale depends on the
        // current view's bounds, size and margins, none of which are in the memo key.
        set_background(remembered->range, remembered->background);
        foreground = remembered->foreground;
    } else {
        // The array itself is memoized only when the cache is enabled and cache_data is set.
        const PhaseInputs in{store_.storage, store_.memo_name,    p.data_key,           memo, memo && p.cache_data,
                             p.num_bins,     p.filtering_criteria, p.selection_criteria, gpu};
        // Background: the range of the admitted values and their counts.
        auto background_race = race_phase(background_counts(in), view_);
        auto background_raced = co_await std::move(background_race);
        const auto background = unwrap_or_bail(std::move(background_raced), "background histogram");
        // When the background phase gives nothing, prepare stops before any member or sublayer is
        // set.
        if (!background) co_return PrepareResult::Incomplete;
        const Background& b = **background;
        // The counts are copied into a new shared array, which becomes background_counts_ and
        // later the memo's background.
        set_background(b.range, std::make_shared<const Elements<float>>(b.counts));

        // Foreground: the counts of what the selection admits too, over the same range.
        auto foreground_race = race_phase(foreground_counts(in, *background), view_);
        auto foreground_raced = co_await std::move(foreground_race);
        auto counted = unwrap_or_bail(std::move(foreground_raced), "foreground histogram");
        // The memo entry is written only when both phases arrived. A background-only result is
        // never remembered, and a later prepare counts it again.
        if (counted) {
            foreground = std::make_shared<const Elements<float>>(std::move(*counted));
            if (memo)
                cache::memo_insert<HistogramMemo>(
                    key, std::make_shared<const RememberedHistogram>(RememberedHistogram{b.range, background_counts_, *foreground}));
        }
    }

    // data_range_ and max_count_ were set by set_background on both paths above, so they hold
    // values here.
    PrecomputedHistogramLayerParams inner = inner_params(p, data_range_->min, data_range_->max,
                                                         *max_count_, foreground, background_counts_);
    Task<void> install =
        this->install(std::make_unique<PrecomputedHistogramLayer>(view_.clone(), std::move(inner)), gpu);
    co_await std::move(install);
    // A foreground that timed out still installs the background bars but reports Incomplete.
    co_return foreground ? PrepareResult::Complete : PrepareResult::Incomplete;
}

void ZarrHistogramLayer::set_background(const ExactRange& range, Floats counts) {
    const ZarrHistogramLayerParams& p = params_;
    // Bars between ends that are not finite would leave the picture empty.
    if (!composite_layers::precomputed_histogram_layer::drawable_bin_range(range.min.to_f64(), range.max.to_f64())) {
        fail("ZarrHistogramLayer {}: the values of {} span {} to {}, which bins cannot show",
             kelvo::quoted(p.layer_id), kelvo::quoted(p.data_key), range.min.to_f64(), range.max.to_f64());
    }
    const bool vertical = p.orientation == BarOrientation::Vertical;
    const viewport::Bounds visible = viewport::get_bounds(view_);
    const MarginParams margins = view_.margins.value_or(MarginParams{});
    d3::scale::ScaleLinear brush;
    // The scale maps the visible data span along the bin axis to that axis's plot pixels between
    // the margins. For example, vertical bars with x from 0 to 10, width 800 and margins of 50
    // left and 20 right map data 0 to pixel 50 and data 10 to pixel 780.
    brush.domain = vertical ? std::pair<double, double>{visible.x_min, visible.x_max}
                            : std::pair<double, double>{visible.y_min, visible.y_max};
    brush.range = vertical ? std::pair<double, double>{margins.left(), static_cast<double>(view_.width) - margins.right()}
                           : std::pair<double, double>{margins.bottom(), static_cast<double>(view_.height) - margins.top()};
    brush_scale_ = brush;
    data_range_ = range;
    float max_count = 0.0f;
    // Starts at 0, so an empty or all-zero count array gives a largest count of 0.
    for (float c : *counts) max_count = std::max(max_count, c);
    max_count_ = max_count;
    background_counts_ = std::move(counts);
}

std::optional<render_traits::LayerBrushingResult> ZarrHistogramLayer::brush(
    render_traits::BrushParams b, std::optional<std::vector<render_traits::DataCoord>>) const {
    const bool vertical = params_.orientation == BarOrientation::Vertical;
    const auto along = vertical ? render_traits::BrushMode::RangeX : render_traits::BrushMode::RangeY;
    // Brushes along the other axis, or before any background was set, answer nothing.
    if (b.brush_mode != along || !brush_scale_) return std::nullopt;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (const auto& v : b.screen_vertices) {
        const double c = vertical ? v.x : v.y;
        if (std::isnan(c)) continue;
        lo = std::min(lo, c);
        hi = std::max(hi, c);
    }
    // Infinite bounds remain only when every coordinate was NaN, or there were no vertices at all.
    if (!std::isfinite(lo) || !std::isfinite(hi)) return std::nullopt;
    // Each end is inverted separately and then ordered, so the answer has min ≤ max even if the
    // scale runs backwards. With the scale above, pixel 415 inverts to data 5.
    const double a = brush_scale_->invert(lo);
    const double c = brush_scale_->invert(hi);
    return render_traits::LayerBrushingResult{
        params_.layer_id, {{"min", shortest_text(std::min(a, c))}, {"max", shortest_text(std::max(a, c))}}, {}};
}

std::optional<render_traits::LayerExtentResult> ZarrHistogramLayer::extent() const {
    // Both members are set together by set_background, so before any background was set neither is
    // present.
    if (!data_range_ || !max_count_) return std::nullopt;
    const std::pair<double, double> counts{0.0, *max_count_};
    const std::pair<double, double> values{data_range_->min.to_f64(), data_range_->max.to_f64()};
    // Vertical bars put the values on the first axis of the result and the counts on the second.
    // Horizontal bars swap the two.
    if (params_.orientation == BarOrientation::Vertical)
        return render_traits::LayerExtentResult{params_.layer_id, values, counts, std::nullopt};
    return render_traits::LayerExtentResult{params_.layer_id, counts, values, std::nullopt};
}

render_traits::LayerPtr make_zarr_histogram_layer(const json::Json& params, const ViewParams& view) {
    // The check runs on the parameters after reading, so a bin count outside 1 to 256 fails before
    // any layer is built.
    return zarr_layer::make<ZarrHistogramLayer>(params, view, read_zarr_histogram_layer_params,
                                                check_zarr_histogram_layer_params);
}

}  // namespace kelvo::layers::zarr_histogram_layer
