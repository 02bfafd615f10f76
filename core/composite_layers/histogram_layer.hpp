// HistogramLayer: the histogram of a list of numbers given in the document. Each prepare
// finds the data range (unless both ends are given), counts the values into equal-width
// bins as the reductions do (compute/reduce.hpp: a Float32 list on the GPU with a GPU
// context, every other list on the CPU), and hands the counts to one
// PrecomputedHistogramLayer, which draws the bars and the two axes.
//
// The numbers are kept in the type they arrive in (read_number_column): integers as 64-bit
// integers, so that nanosecond timestamps count as numpy counts them and not as the f32
// each rounds to, and floats as f64 unless an f32 holds each exactly.
//
// Range and counts are memoised under keys built from the layer id and a digest of the
// data: ["extent", layer_id, digest] (the exact range, RangeMemo) and ["histogram",
// layer_id, num_bins, min, max, digest] (the counts). While `cache_enabled` is on, a later
// prepare with the same layer id and the same data, on whichever worker thread, reuses
// them; hashing the data is far cheaper than reducing it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/cache.hpp"
#include "core/composite_layer.hpp"
#include "core/compute/reduce.hpp"
#include "core/composite_layers/precomputed_histogram_layer.hpp"

namespace kelvo::composite_layers::histogram_layer {

using bar_plot_layer::BarOrientation;
using render_traits::MarginParams;
using render_traits::Rgb8;
using render_traits::ViewParams;

// The bins the layer counts into: one to as many as the GPU's local histograms hold.
inline constexpr std::uint32_t kMaxBins = 256;

// The JSON form has no defaults: `layer_id`, `orientation`, `data` and `num_bins` are
// required. The defaults here serve code that fills the record itself.
struct HistogramLayerParams {
    std::string layer_id;  // the sublayer id and the memo keys are built from it
    std::optional<MarginParams> bounds;  // the bars' own margins
    BarOrientation orientation = BarOrientation::Vertical;
    numeric_data::NumericData data;  // the values in the type they came in
    std::uint32_t num_bins = 50;  // 1 to kMaxBins
    // The binned range, used only when both are given; otherwise the data's own range.
    // Each is the number as the document gives it: an integer exactly (a nanosecond
    // timestamp is no f32 and no f64), any other number as its f64.
    std::optional<compute::reduce::ExactValue> data_min;
    std::optional<compute::reduce::ExactValue> data_max;
    std::optional<Rgb8> fill_color;  // absent: the precomputed histogram's default
};

// An object (the four required keys present, unknown keys ignored, null optional keys
// absent) or an array of all eight fields in declaration order.
HistogramLayerParams read_histogram_layer_params(const json::Json& v);

// A number as an ExactValue: a JSON integer as itself, any other number as its f64; null
// is absent.
std::optional<compute::reduce::ExactValue> read_optional_exact(const json::Json& v);

class HistogramLayer final : public composite_layer::CompositeLayer<HistogramLayerParams> {
public:
    // Throws kelvo::Error unless num_bins lies in 1 .. kMaxBins.
    HistogramLayer(ViewParams view, HistogramLayerParams params);

    // Range and counts (memoised), then the one precomputed sublayer.
    Task<render_types::PrepareResult> prepare(const gpu::Context* gpu) override;

    // What the last prepare counted: the exact range and num_bins counts; null before it.
    const std::shared_ptr<const compute::reduce::ExactRange>& range() const noexcept { return range_; }
    const json::SharedVector<float>& counts() const noexcept { return counts_; }

private:
    Task<std::shared_ptr<const compute::reduce::ExactRange>> find_range(const gpu::Context* gpu) const;
    Task<json::SharedVector<float>> count(const compute::reduce::ExactRange& range, const gpu::Context* gpu) const;

    // [the precomputed histogram of the counts].
    composite_layer::Sublayers build_sublayers() const override;

    std::shared_ptr<const compute::reduce::ExactRange> range_;
    json::SharedVector<float> counts_;
    std::string data_digest_;  // of `data`, for the memo keys (only made when they are used)
};

// The memo of the data ranges: exact, so that counts made over a remembered range are the
// counts over the data's own.
struct RangeMemo {
    using Value = compute::reduce::ExactRange;
    static std::size_t bytes(const Value&) { return sizeof(Value); }
};

// The memo keys of the range and of the counts, which name the data by its digest (its
// element type and a hash of its bytes); min and max are written as the exact text of
// the numbers ("1", "0.5", "1700000000000000001").
std::string data_digest(const numeric_data::NumericData& data);
cache::MemoKey range_memo_key(const std::string& layer_id, const std::string& digest);
cache::MemoKey counts_memo_key(const std::string& layer_id, const std::string& digest, std::uint32_t num_bins,
                               const compute::reduce::ExactValue& min, const compute::reduce::ExactValue& max);

// The factory registered as "HistogramLayer".
render_traits::LayerPtr make_histogram_layer(const json::Json& params, const ViewParams& view);

}  // namespace kelvo::composite_layers::histogram_layer
