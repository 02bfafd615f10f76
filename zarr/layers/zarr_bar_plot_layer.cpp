/*
 * Reads the bar-plot layer's parameters and prepares the layer. It loads the label strings and the
 * int64 heights from the store, each through the memo when the view's cache is enabled. It waits
 * for both under the view's load deadline, then builds an inner BarPlotLayer from them and
 * installs it as the layer's sublayer. A load that misses the deadline answers Incomplete and
 * installs nothing.
 */
#include "zarr/layers/zarr_bar_plot_layer.hpp"

#include <cstdint>
#include <memory>
#include <vector>

#include "core/cache.hpp"
#include "core/layers/mark_layer.hpp"

namespace kelvo::layers::zarr_bar_plot_layer {

using composite_layers::bar_plot_layer::BarPlotLayer;
using composite_layers::bar_plot_layer::BarPlotLayerParams;
using render_types::PrepareResult;

ZarrBarPlotLayerParams read_zarr_bar_plot_layer_params(const json::Json& v) {
    // The key list follows the struct's declaration order, which is the order the array form of
    // the record reads its values in.
    json::Record r(v, "struct ZarrBarPlotLayerParams",
                   {"layer_id", "bounds", "orientation", "store_name", "identifier_key", "quantity_key", "fill_color"});
    ZarrBarPlotLayerParams p;
    r.take("layer_id", p.layer_id, json::read_string);
    r.take("bounds", p.bounds, render_traits::read_margin_params);
    r.take("orientation", p.orientation, composite_layers::bar_plot_layer::read_bar_orientation);
    r.take("store_name", p.store_name, mark_layer::read_optional_string);
    r.take("identifier_key", p.identifier_key, json::read_string);
    r.take("quantity_key", p.quantity_key, json::read_string);
    r.take("fill_color", p.fill_color, mark_layer::read_color);
    return p;
}

namespace {

// The int64 values as they are: 16,777,217 stays 16,777,217, and a bar of nanoseconds
// since 1970 ends where its value says.
Task<numeric_data::NumericData> load_values(zarr::StoragePtr store, std::string key) {
    Task<Elements<std::int64_t>> read = zarr_layer::read_whole<std::int64_t>(std::move(store), std::move(key));
    Elements<std::int64_t> values = co_await std::move(read);
    co_return numeric_data::NumericData::from_vector(std::move(values));
}

}  // namespace

ZarrBarPlotLayer::ZarrBarPlotLayer(ZarrBarPlotLayerParams params, ViewParams view, zarr_layer::LayerStore store)
    : ZarrLayer(std::move(params), std::move(view), std::move(store), zarr_layer::PickQuery::TwoD) {}

Task<PrepareResult> ZarrBarPlotLayer::prepare(const gpu::Context* gpu) {
    const ZarrBarPlotLayerParams& p = params_;
    const bool memo = view_.cache_enabled;
    const zarr_layer::Deadline deadline = zarr_layer::load_deadline(view_);

    // Each loader captures its own copies of the storage pointer and the array key, so it keeps no
    // reference to this layer's params.
    cache::MemoLoader<std::vector<std::string>> labels_loader = [storage = store_.storage, key = p.identifier_key] {
        return zarr_layer::read_whole<std::string>(storage, key);
    };
    cache::MemoLoader<numeric_data::NumericData> values_loader = [storage = store_.storage, key = p.quantity_key] {
        return load_values(storage, key);
    };
    auto labels = cache::use_memo_vec_string({"cat_bytes", store_.memo_name, p.layer_id}, memo, std::move(labels_loader));
    auto values = cache::use_memo_numeric_data({"quant_bytes", store_.memo_name, p.layer_id, p.quantity_key}, memo,
                                               std::move(values_loader));
    // The layer's messages call it by its shorter name.
    auto load = zarr_layer::load_all("ZarrBarLayer", deadline, std::move(labels), std::move(values));
    auto loaded = co_await std::move(load);
    // A missed deadline leaves no sublayer installed, and the layer reports the render as
    // incomplete rather than failing it.
    if (!loaded) co_return PrepareResult::Incomplete;
    auto& [identifier, quantity] = *loaded;

    BarPlotLayerParams inner;
    inner.layer_id = p.layer_id + "_bar_plot_sublayer";
    inner.bounds = p.bounds;
    // Along the label axis the bars are laid out in pixels, one slot per label. Along the quantity
    // axis the heights are in data units, so that axis follows the loaded values.
    inner.data_unit_mode_for_identifier_dim = render_traits::UnitsMode::Pixels;
    inner.data_unit_mode_for_quantity_dim = render_traits::UnitsMode::Data;
    inner.orientation = p.orientation;
    inner.identifier = std::move(identifier);
    // The loaded values arrive as a pointer to the memo's shared value, and the sublayer is given
    // the value it points to.
    inner.quantity = *quantity;
    inner.fill_color = p.fill_color;

    // The sublayer is built on a clone of this layer's view. Complete is reported only once the
    // install has finished.
    Task<void> install = this->install(std::make_unique<BarPlotLayer>(view_.clone(), std::move(inner)), gpu);
    co_await std::move(install);
    co_return PrepareResult::Complete;
}

render_traits::LayerPtr make_zarr_bar_plot_layer(const json::Json& params, const ViewParams& view) {
    return zarr_layer::make<ZarrBarPlotLayer>(params, view, read_zarr_bar_plot_layer_params);
}

}  // namespace kelvo::layers::zarr_bar_plot_layer
