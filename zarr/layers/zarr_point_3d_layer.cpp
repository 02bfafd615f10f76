/*
 * Reads the 3-D point layer's record, and in prepare loads x, y, z and the category codes
 * concurrently through the memo caches against one deadline. Once every load has arrived, it
 * builds a Point3dLayer record coloured with Tableau10 and installs it. If a load does not arrive
 * in time, prepare returns Incomplete and builds nothing. The SVG override is empty, so only GPU
 * drawing and three-dimensional picks reach the inner layer.
 */
#include "zarr/layers/zarr_point_3d_layer.hpp"

#include <cstdint>
#include <memory>
#include <vector>

#include "core/cache.hpp"
#include "core/error.hpp"
#include "core/layers/mark_layer.hpp"

namespace kelvo::layers::zarr_point_3d_layer {

using numeric_data::NumericData;
using render_types::PrepareResult;

ZarrPoint3dLayerParams read_zarr_point_3d_layer_params(const json::Json& v) {
    json::Record r(v, "struct ZarrPoint3dLayerParams",
                   {"layer_id", "bounds", "point_radius", "point_shape_mode", "store_name", "x_key", "y_key", "z_key",
                    "color_key"});
    ZarrPoint3dLayerParams p;
    r.take("layer_id", p.layer_id, json::read_string);
    r.take("bounds", p.bounds, render_traits::read_margin_params);
    r.take("point_radius", p.point_radius, json::read_f32);
    r.take("point_shape_mode", p.point_shape_mode, point_layer::read_point_shape_mode);
    // store_name and color_key may be absent; a missing color_key fails only when prepare's codes
    // loader runs.
    r.take("store_name", p.store_name, mark_layer::read_optional_string);
    r.take("x_key", p.x_key, json::read_string);
    r.take("y_key", p.y_key, json::read_string);
    r.take("z_key", p.z_key, json::read_string);
    r.take("color_key", p.color_key, mark_layer::read_optional_string);
    return p;
}

namespace {

// The whole float64 array at `key`, each value rounded to the nearest f32.
Task<Elements<float>> load_coordinates(zarr::StoragePtr store, std::string key) {
    Task<Elements<double>> read = zarr_layer::read_whole<double>(std::move(store), std::move(key));
    const Elements<double> wide = co_await std::move(read);
    co_return Elements<float>(wide.begin(), wide.end());
}

}  // namespace

ZarrPoint3dLayer::ZarrPoint3dLayer(ZarrPoint3dLayerParams params, ViewParams view, zarr_layer::LayerStore store)
    : ZarrLayer(std::move(params), std::move(view), std::move(store), zarr_layer::PickQuery::ThreeD) {}

Task<void> ZarrPoint3dLayer::draw_svg(two::SvgContext&) const { co_return; }

Task<PrepareResult> ZarrPoint3dLayer::prepare(const gpu::Context* gpu) {
    const ZarrPoint3dLayerParams& p = params_;
    const bool memo = view_.cache_enabled;
    const zarr_layer::Deadline deadline = zarr_layer::load_deadline(view_);
    const zarr::StoragePtr& storage = store_.storage;

    // The array key is captured by the loader but is not part of the memo key, so two requests
    // with the same store and layer id share coordinates even if their keys differ.
    const auto coordinates = [&](const char* tag, const std::string& key) {
        // Captured by value, so the loader holds its own handle and key rather than references
        // into this coroutine frame.
        cache::MemoLoader<Elements<float>> loader = [storage, key] { return load_coordinates(storage, key); };
        return cache::use_memo_vec_f32({tag, store_.memo_name, p.layer_id}, memo, std::move(loader));
    };
    cache::MemoLoader<Elements<std::int32_t>> codes_loader = [storage, key = p.color_key] {
        // The check is inside the loader, so it runs only when the codes are actually loaded, not
        // when the layer is constructed.
        if (!key) fail("Color key");
        return zarr_layer::load_codes(storage, *key);
    };
    // Keyed by the layer id; the second text keeps these entries apart from the 2-D layer's,
    // keyed by an array key that may read the same as a layer id.
    auto codes = cache::use_memo_vec_i32({"l_bytes", "layer_id", store_.memo_name, p.layer_id}, memo, std::move(codes_loader));
    // The codes come last in argument order, so if x and the codes both fail, x's error decides
    // between Incomplete and a failed request.
    auto load = zarr_layer::load_all("ZarrPoint3dLayer", deadline, coordinates("x_bytes", p.x_key),
                                     coordinates("y_bytes", p.y_key), coordinates("z_bytes", p.z_key),
                                     std::move(codes));
    auto loaded = co_await std::move(load);
    // No inner record is built and install is not called, so nothing replaces the current inner
    // layer.
    if (!loaded) co_return PrepareResult::Incomplete;
    auto& [xs, ys, zs, category_codes] = *loaded;

    point_3d_layer::Point3dLayerParams inner;
    inner.layer_id = p.layer_id;
    inner.bounds = p.bounds;
    inner.point_radius = p.point_radius;
    inner.point_shape_mode = p.point_shape_mode;
    inner.position_x = NumericData(xs);
    inner.position_y = NumericData(ys);
    inner.position_z = NumericData(zs);
    // The int32 codes become categorical colour indices; the 2-D layer uses Category10 instead.
    inner.fill_color = render_traits::ColorMode{
        render_traits::CategoricalParams{NumericData(category_codes), render_traits::CategoricalColormap::Tableau10}};

    // The inner layer gets a fresh clone of the view, while view_ stays with this layer.
    Task<void> install =
        this->install(std::make_unique<point_3d_layer::Point3dLayer>(view_.clone(), std::move(inner)), gpu);
    co_await std::move(install);
    co_return PrepareResult::Complete;
}

render_traits::LayerPtr make_zarr_point_3d_layer(const json::Json& params, const ViewParams& view) {
    // No check is passed, so NoChecks runs and the only failures after reading the record come
    // from resolving the store.
    return zarr_layer::make<ZarrPoint3dLayer>(params, view, read_zarr_point_3d_layer_params);
}

}  // namespace kelvo::layers::zarr_point_3d_layer
