/*
 * Reads and checks the 2-D Zarr point layer's record, then in prepare loads x, y, the codes and
 * both criteria lists concurrently against one deadline. When the radius or opacity is absent, it
 * computes the data's extent, which is memoized but not raced. It combines that extent with the
 * visible bounds, margins and point count into AutomaticStyleInputs and derives only the missing
 * values. Finally it fills a PointLayer record coloured with Category10 and installs it.
 */
#include "zarr/layers/zarr_point_layer.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "core/cache.hpp"
#include "core/compute/reduce.hpp"
#include "core/error.hpp"
#include "core/layers/mark_layer.hpp"
#include "core/viewport.hpp"
#include "zarr/zarr_numeric_data.hpp"

namespace kelvo::layers::zarr_point_layer {

using numeric_data::NumericData;
using render_types::PrepareResult;

ZarrPointLayerParams read_zarr_point_layer_params(const json::Json& v) {
    json::Record r(v, "struct ZarrPointLayerParams",
                   {"layer_id", "bounds", "data_unit_mode_x", "data_unit_mode_y", "point_radius_unit_mode_x",
                    "point_radius_unit_mode_y", "point_shape_mode", "model_matrix", "point_radius", "point_opacity",
                    "store_name", "x_key", "y_key", "color_key", "selection_criteria", "filtering_criteria",
                    "background_fill_color", "background_stroke_color"});
    using render_traits::read_units_mode;
    using zarr_emphasis_criteria::read_zarr_emphasis_criteria_list;
    ZarrPointLayerParams p;
    mark_layer::take_placement(r, p);
    r.take("point_radius_unit_mode_x", p.point_radius_unit_mode_x, read_units_mode);
    r.take("point_radius_unit_mode_y", p.point_radius_unit_mode_y, read_units_mode);
    r.take("point_shape_mode", p.point_shape_mode, point_layer::read_point_shape_mode);
    r.take("model_matrix", p.model_matrix, mark_layer::read_model_matrix);
    r.take("point_radius", p.point_radius, mark_layer::read_optional_f32);
    r.take("point_opacity", p.point_opacity, mark_layer::read_optional_f32);
    r.take("store_name", p.store_name, mark_layer::read_optional_string);
    r.take("x_key", p.x_key, json::read_string);
    r.take("y_key", p.y_key, json::read_string);
    r.take("color_key", p.color_key, mark_layer::read_optional_string);
    r.take("selection_criteria", p.selection_criteria, read_zarr_emphasis_criteria_list);
    r.take("filtering_criteria", p.filtering_criteria, read_zarr_emphasis_criteria_list);
    r.take("background_fill_color", p.background_fill_color, mark_layer::read_rgb);
    r.take("background_stroke_color", p.background_stroke_color, mark_layer::read_rgb);
    return p;
}

void check_zarr_point_layer_params(const ZarrPointLayerParams& p) {
    // True only for a radius in Data units on a Pixels axis; Data on Data and Pixels on Pixels
    // both pass.
    const auto data_radius_on_pixels = [](UnitsMode radius, UnitsMode data) {
        return radius == UnitsMode::Data && data == UnitsMode::Pixels;
    };
    // Either axis alone fails the request; the factory runs this before resolving the store.
    if (data_radius_on_pixels(p.point_radius_unit_mode_x, p.data_unit_mode_x) ||
        data_radius_on_pixels(p.point_radius_unit_mode_y, p.data_unit_mode_y))
        fail("point_radius_unit_mode cannot be 'data' when data_unit_mode is 'pixels'");
}

// ---- Automatic radius and opacity ----------------------------------------------------

namespace {

// 2^-23: keeps the divisions below finite when a span is 0.
constexpr float kEpsilon = 1.1920929e-7f;
// Upper bound of the automatic radius in pixels; automatic_radius also fails if its lower bound
// rises above this.
constexpr float kMaxAutomaticRadius = 10.0f;
constexpr float kMinAutomaticOpacity = 0.015725492f;

// `v` raised to at least lo, then lowered to at most hi; NaN gives lo (fmax and fmin take
// the number over NaN).
float clamp_or_low(float v, float lo, float hi) { return std::fmin(std::fmax(v, lo), hi); }

}  // namespace

AutomaticStyleInputs AutomaticStyleInputs::of(std::size_t n, const std::array<float, 4>& extent,
                                              const ViewParams& view) {
    // The visible spans come from the view's bounds; absent margins count as a default
    // MarginParams.
    const viewport::Bounds b = viewport::get_bounds(view);
    const render_traits::MarginParams m = view.margins.value_or(render_traits::MarginParams{});
    AutomaticStyleInputs in;
    in.count = static_cast<float>(n);
    // fabs makes each span independent of orientation, so a reversed extent or an inverted axis
    // gives the same positive span.
    in.data_span_x = std::fabs(extent[1] - extent[0]);
    in.data_span_y = std::fabs(extent[3] - extent[2]);
    in.visible_span_x = std::fabs(b.x_max - b.x_min);
    in.visible_span_y = std::fabs(b.y_max - b.y_min);
    // Example: width 800 with left and right margins 50 and 30 gives 720; margins wider than the
    // view are held to 1, so later divisions and the square root stay positive.
    in.width = std::fmax(static_cast<float>(view.width) - (m.left() + m.right()), 1.0f);
    in.height = std::fmax(static_cast<float>(view.height) - (m.top() + m.bottom()), 1.0f);
    return in;
}

float automatic_radius(const AutomaticStyleInputs& in, float device_pixel_ratio) {
    // Example: a ratio of 2 gives lo = 1, and a ratio of 0.1 gives 20, which exceeds 10 and fails.
    // The negated comparison also catches NaN.
    const float lo = 2.0f / device_pixel_ratio;
    if (!(lo <= kMaxAutomaticRadius))
        fail("Automatic point radius: its lower bound {} (2 / device_pixel_ratio {}) is above its upper bound {}", lo,
             device_pixel_ratio, kMaxAutomaticRadius);
    // 50 points count as 100, and a million count as 10,000.
    const float n = std::fmin(std::fmax(in.count, 100.0f), 10'000.0f);
    // kx is 2 over the data's share of the visible span: a data span of 5 in a visible span of 10
    // gives kx = 4. A zero data span makes kx infinite, so r becomes 0 and is raised to lo.
    const float kx = 2.0f / (in.data_span_x / std::fmax(in.visible_span_x, kEpsilon));
    const float ky = 2.0f / (in.data_span_y / std::fmax(in.visible_span_y, kEpsilon));
    const float diagonal = std::sqrt(in.width * in.width + in.height * in.height);
    // Example: 1000 points, a 720 by 540 plot (diagonal 900) and kx = ky = 4 give 0.005 / 5.657 *
    // 900 ≈ 0.80. That is below lo at a ratio of 2, so the result is 1.
    const float r = (5.0f / n) / std::fmax(std::sqrt(kx * kx + ky * ky), kEpsilon) * diagonal;
    return clamp_or_low(r, lo, kMaxAutomaticRadius);
}

float automatic_opacity(const AutomaticStyleInputs& in) {
    // a is count / 1000, so min(1 / a, 1) is 1 up to 1000 points and 1000 / count beyond that.
    const float a = std::pow(10.0f, std::log10(in.count) - 3.0f);
    // The spans pair across axes, but the product equals the data's area over the visible area.
    // Example: spans of 5 in 10 give 0.25, times 720 * 540 / 1000 points ≈ 97, which is clamped to
    // 1; with a million points the factor 0.001 takes the result below the floor.
    const float o = (in.data_span_x / std::fmax(in.visible_span_y, kEpsilon)) *
                    ((in.data_span_y / std::fmax(in.visible_span_x, kEpsilon)) *
                     ((in.height * (std::fmin(1.0f / a, 1.0f) * in.width)) / in.count));
    return clamp_or_low(o, kMinAutomaticOpacity, 1.0f);
}

// ---- The layer ------------------------------------------------------------------------

namespace {

// [x min, x max, y min, y max] over every element.
Task<Elements<float>> data_extent(NumericData x, NumericData y, const gpu::Context* gpu) {
    // The x and y reductions are awaited one after the other; the result has four floats, which
    // prepare checks before indexing.
    Task<compute::reduce::Extent> reduce_x = compute::reduce::reduce_extent(std::move(x), {}, {}, gpu);
    const compute::reduce::Extent ex = co_await std::move(reduce_x);
    Task<compute::reduce::Extent> reduce_y = compute::reduce::reduce_extent(std::move(y), {}, {}, gpu);
    const compute::reduce::Extent ey = co_await std::move(reduce_y);
    co_return Elements<float>{ex.bg_min, ex.bg_max, ey.bg_min, ey.bg_max};
}

}  // namespace

ZarrPointLayer::ZarrPointLayer(ZarrPointLayerParams params, ViewParams view, zarr_layer::LayerStore store)
    : ZarrLayer(std::move(params), std::move(view), std::move(store), zarr_layer::PickQuery::TwoD) {}

Task<PrepareResult> ZarrPointLayer::prepare(const gpu::Context* gpu) {
    const ZarrPointLayerParams& p = params_;
    const bool memo = view_.cache_enabled;
    const zarr_layer::Deadline deadline = zarr_layer::load_deadline(view_);

    // x and y are memoized under their array keys and memo_name, not the layer id; the loaded
    // values are handles, dereferenced below with *xs and xs->len().
    auto x = zarr_numeric_data::load_arr_as_numeric_data_memoized(store_.storage, store_.memo_name, p.x_key, memo);
    auto y = zarr_numeric_data::load_arr_as_numeric_data_memoized(store_.storage, store_.memo_name, p.y_key, memo);
    // The color-key check runs only when this loader runs, not when the layer is constructed.
    cache::MemoLoader<Elements<std::int32_t>> codes_loader = [storage = store_.storage, key = p.color_key] {
        if (!key) fail("Color key");
        return zarr_layer::load_codes(storage, *key);
    };
    // Keyed by the codes' array; the second text keeps these entries apart from the 3-D
    // layer's, which are keyed by a layer id that may read the same as an array key.
    auto codes = cache::use_memo_vec_i32({"l_bytes", "color_key", store_.memo_name, p.color_key.value_or("")}, memo,
                                         std::move(codes_loader));
    // Both criteria lists resolve against the same store and memo name, and are moved unchanged
    // into the inner record.
    auto filtering = zarr_emphasis_criteria::resolve_zarr_emphasis_criteria(store_.storage, store_.memo_name,
                                                                           p.filtering_criteria, memo);
    auto selection = zarr_emphasis_criteria::resolve_zarr_emphasis_criteria(store_.storage, store_.memo_name,
                                                                           p.selection_criteria, memo);
    // Five loads in this order: the first read error in this order decides between Incomplete and
    // a failed request.
    auto load = zarr_layer::load_all("ZarrPointLayer", deadline, std::move(x), std::move(y), std::move(codes),
                                     std::move(filtering), std::move(selection));
    auto loaded = co_await std::move(load);
    if (!loaded) co_return PrepareResult::Incomplete;
    auto& [xs, ys, category_codes, filtering_criteria, selection_criteria] = *loaded;

    // 0 is only a placeholder, overwritten below whenever the option is absent; given values are
    // used as they are.
    float radius = p.point_radius.value_or(0.0f);
    float opacity = p.point_opacity.value_or(0.0f);
    if (!p.point_radius || !p.point_opacity) {
        // Reads no storage, so it is not raced against the time limit.
        cache::MemoLoader<Elements<float>> extent_loader = [x = *xs, y = *ys, gpu] { return data_extent(x, y, gpu); };
        // The key holds the layer id and both array keys, so the extent is shared only by requests
        // with the same store, id and axes.
        auto lookup = cache::use_memo_vec_f32({"point_extent", store_.memo_name, p.layer_id, p.x_key, p.y_key}, memo,
                                              std::move(extent_loader));
        const std::shared_ptr<const Elements<float>> extent = co_await std::move(lookup);
        // Guards the four indexed reads below against a remembered entry of another length.
        if (extent->size() != 4) fail("ZarrPointLayer: a remembered extent has {} values, not 4", extent->size());
        // The x array's length serves as the point count.
        const auto in =
            AutomaticStyleInputs::of(xs->len(), {(*extent)[0], (*extent)[1], (*extent)[2], (*extent)[3]}, view_);
        // Only the missing value is derived; a given radius with an absent opacity still needs the
        // extent.
        if (!p.point_radius) radius = automatic_radius(in, view_.device_pixel_ratio);
        if (!p.point_opacity) opacity = automatic_opacity(in);
    }

    point_layer::PointLayerParams inner;
    inner.layer_id = p.layer_id;
    inner.bounds = p.bounds;
    inner.data_unit_mode_x = p.data_unit_mode_x;
    inner.data_unit_mode_y = p.data_unit_mode_y;
    inner.point_radius_unit_mode_x = p.point_radius_unit_mode_x;
    inner.point_radius_unit_mode_y = p.point_radius_unit_mode_y;
    inner.point_shape_mode = p.point_shape_mode;
    inner.model_matrix = p.model_matrix;
    inner.background_fill_color = p.background_fill_color;
    inner.background_stroke_color = p.background_stroke_color;
    // The radius and opacity, given or derived, enter the inner layer as constant modes.
    inner.point_radius = render_traits::SizeMode{radius};
    inner.fill_opacity = render_traits::OpacityMode{opacity};
    inner.fill_color = render_traits::ColorMode{
        render_traits::CategoricalParams{NumericData(category_codes), render_traits::CategoricalColormap::Category10}};
    inner.position_x = *xs;
    inner.position_y = *ys;
    inner.filtering_criteria = std::move(filtering_criteria);
    inner.selection_criteria = std::move(selection_criteria);

    // The inner layer gets its own clone of the view, and install awaits its prepare before
    // putting it in place.
    Task<void> install = this->install(std::make_unique<point_layer::PointLayer>(view_.clone(), std::move(inner)), gpu);
    co_await std::move(install);
    co_return PrepareResult::Complete;
}

render_traits::LayerPtr make_zarr_point_layer(const json::Json& params, const ViewParams& view) {
    // The unit check runs after reading and before the store is resolved, so a unit conflict is
    // reported even when the store name is bad.
    return zarr_layer::make<ZarrPointLayer>(params, view, read_zarr_point_layer_params, check_zarr_point_layer_params);
}

}  // namespace kelvo::layers::zarr_point_layer
