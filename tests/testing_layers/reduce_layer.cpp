// Test-only layer that makes the reductions observable from Python, path by path:
//   "TestReduceLayer" {"layer_id": text, "data": column, "nan_at": [i, ...],
//                      "inf_at": [i, ...], "minus_inf_at": [i, ...], "num_bins": n,
//                      "path": name}
//   sets the float column's elements at "nan_at" to NaN, at "inf_at" to +inf and at
//   "minus_inf_at" to -inf (a document can carry none of them), and answers a pick with
//   the column's extent as f32s ("extent": "lo,hi") and exactly ("exact": "lo,hi") and
//   its histogram over the exact extent ("bins": "c0,c1,..."), both computed in its
//   prepare on one path:
//     "default" - the request's GPU context as the layers pass it (a software adapter
//                 answers on the CPU as the shader does);
//     "cpu"     - no context;
//     "shader"  - the shader on the device, whatever the adapter;
//     "large"   - the request's context with the column padded past what one data
//                 texture holds, so that the long-column path answers. Floats are
//                 padded with NaN, integers with copies of element 0; "padding" says
//                 how many elements were added.
#include <array>
#include <limits>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/compute/reduce.hpp"
#include "core/gpu/context.hpp"
#include "core/json_read.hpp"
#include "core/number_text.hpp"
#include "core/registry.hpp"
#include "core/render_traits.hpp"

namespace kelvo::testing {
namespace {

using namespace render_traits;
using render_types::PrepareResult;
namespace reduce = compute::reduce;

// The column followed by copies of its padding value, one element more than a data
// texture of the device holds.
NumericData padded_past_one_texture(const NumericData& data, const gpu::Context& gpu, std::uint64_t& added) {
    const std::uint64_t side = gpu.max_texture_dimension_2d();
    const std::uint64_t target = side * side + 1;
    added = target > data.len() ? target - data.len() : 0;
    return data.visit([&](const auto& values) {
        using T = typename std::decay_t<decltype(*values)>::value_type;
        Elements<T> out(values->begin(), values->end());
        T pad{};
        if constexpr (std::is_floating_point_v<T>) pad = std::numeric_limits<T>::quiet_NaN();
        else if (!values->empty()) pad = (*values)[0];
        out.resize(static_cast<std::size_t>(values->size() + added), pad);
        return NumericData::from_vector(std::move(out));
    });
}

class TestReduceLayer final : public PreparedAndDraw {
public:
    TestReduceLayer(std::string id, NumericData data, std::uint32_t bins, std::string path)
        : id_(std::move(id)), data_(std::move(data)), bins_(bins), path_(std::move(path)) {}

    Task<PrepareResult> prepare(const gpu::Context* gpu) override {
        if (path_ != "cpu" && !gpu) fail("TestReduceLayer: the path {} needs a GPU context", path_);
        const gpu::Context* context = path_ == "cpu" ? nullptr : gpu;
        NumericData data = data_;
        std::uint64_t added = 0;
        if (path_ == "large") data = padded_past_one_texture(data_, *gpu, added);
        else if (path_ != "default" && path_ != "cpu" && path_ != "shader") fail("TestReduceLayer: no path {}", path_);
        reduce::Extent e;
        reduce::Histogram h;
        if (path_ == "shader") {
            e = co_await reduce::reduce_extent_on_device(*gpu, data, {}, {});
            h = co_await reduce::reduce_histogram_on_device(*gpu, data, bins_, e.bg_exact.min, e.bg_exact.max, {}, {});
        } else {
            e = co_await reduce::reduce_extent(data, {}, {}, context);
            h = co_await reduce::reduce_histogram_with_known_extent(data, bins_, e.bg_exact.min, e.bg_exact.max, {}, {},
                                                                    context);
        }
        extent_ = shortest_text(e.bg_min) + "," + shortest_text(e.bg_max);
        exact_ = e.bg_exact.min.text() + "," + e.bg_exact.max.text();
        bins_text_ = fmt::format("{}", fmt::join(h.background, ","));
        padding_ = std::to_string(added);
        co_return PrepareResult::Complete;
    }
    Task<void> draw_svg(two::SvgContext&) const override { co_return; }
    Task<void> draw_raster_gpu(const gpu::Context&, gpu::RenderPassEncoder&) const override { co_return; }

    std::optional<LayerPickingResult> pick(const std::optional<DataCoord>&, float, float) const override {
        return LayerPickingResult{
            id_, {{"extent", extent_}, {"exact", exact_}, {"bins", bins_text_}, {"padding", padding_}}};
    }

private:
    std::string id_;
    NumericData data_;
    std::uint32_t bins_;
    std::string path_;
    std::string extent_, exact_, bins_text_, padding_;
};

// The column with the elements at `at` set to NaN (kind 0), +inf (1) or -inf (2).
NumericData with_special_at(const NumericData& data, const Elements<std::uint32_t>& at, int kind) {
    if (at.empty()) return data;
    return data.visit([&](const auto& values) -> NumericData {
        using T = typename std::decay_t<decltype(*values)>::value_type;
        if constexpr (!std::is_floating_point_v<T>) {
            fail("TestReduceLayer: NaN and infinities need a float column");
        } else {
            Elements<T> out(values->begin(), values->end());
            const T special = kind == 0 ? std::numeric_limits<T>::quiet_NaN()
                                        : (kind == 1 ? 1 : -1) * std::numeric_limits<T>::infinity();
            for (const std::uint32_t i : at) out.at(i) = special;
            return NumericData::from_vector(std::move(out));
        }
    });
}

LayerPtr make_reduce_layer(const json::Json& params, const ViewParams&) {
    json::Record r(params, "struct TestReduceLayerParams",
                   {"layer_id", "data", "nan_at", "inf_at", "minus_inf_at", "num_bins", "path"});
    NumericData data =
        r.get_or("data", NumericData(), [](const json::Json& v) { return numeric_data::read_numeric_data(v); });
    const std::array<const char*, 3> keys{"nan_at", "inf_at", "minus_inf_at"};
    for (int kind = 0; kind < 3; ++kind)
        data = with_special_at(data, r.get_or(keys[kind], Elements<std::uint32_t>{}, json::read_u32_list), kind);
    return std::make_unique<TestReduceLayer>(
        r.get_or("layer_id", std::string("reduce"), json::read_string), data,
        r.get_or("num_bins", std::uint32_t{7}, json::read_u32), r.get_or("path", std::string("default"), json::read_string));
}

}  // namespace

KELVO_REGISTER_LAYER("TestReduceLayer", make_reduce_layer);

}  // namespace kelvo::testing
