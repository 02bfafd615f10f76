// The single-resolution OME-Zarr layer frame: one rectangular piece of one plane of an
// OME-Zarr array, loaded under the request's load time limit and drawn by a core image
// layer built from it. The image layer (ome_zarr_bitmap_layer) and the label-mask layer
// (ome_zarr_bitmask_layer) are this frame with their own record and inner layer.
//
// Lifecycle: constructed with its store resolved (nothing read) -> prepare races the
// tile load against the limit; a time-out (the timer's, or a read the store refused as
// not ready) leaves it empty and incomplete, any other read error fails the request ->
// the inner layer is built and prepared -> draws and picks go to the inner layer, picks
// adding the position in the whole array.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/render_stores.hpp"
#include "core/render_traits.hpp"
#include "core/render_types.hpp"
#include "zarr/layers/ome_zarr_tile.hpp"
#include "core/time_limit.hpp"
#include "zarr/reader.hpp"

namespace kelvo::zarr_layers::ome_zarr_image_layer {

using render_traits::ViewParams;
using render_types::PrepareResult;

// The load raced against the view's load time limit: its value, or none when the timer
// or a store time-out came first; any other read error fails the request naming the
// layer type.
template <class T>
Task<std::optional<T>> load_within_limit(Task<T> load, const ViewParams& view, std::string_view type_name) {
    const auto limit = time_limit::load_time_limit(view.timeout);
    Task<std::optional<T>> raced = time_limit::within(std::move(load), limit);
    try {
        std::optional<T> value = co_await std::move(raced);
        co_return value;
    } catch (const zarr::ArrayError& e) {
        if (zarr::is_timed_out_array_error(e)) co_return std::nullopt;
        fail("{} failed to read its data: {}", type_name, e.what());
    }
}

// Spec names the layer type and its records:
//   static constexpr std::string_view kTypeName;
//   using Params (with `array`, an OmeZarrArrayParams, and `channel_settings`, whose
//   entries have `c_index`);
//   using Inner (the core layer);
//   static typename Inner::Params-like inner_params(const Params&, const Region&, NumericData);
template <class Spec>
class OmeZarrImageLayer final : public render_traits::PreparedAndDraw {
public:
    using Params = typename Spec::Params;
    using Inner = typename Spec::Inner;

    // Resolves the store name and takes its handle; both fail the request as the store
    // lookup does. Reads nothing.
    OmeZarrImageLayer(ViewParams view, Params params)
        : params_(std::move(params)),
          view_(std::move(view)),
          store_name_(render_traits::resolve_store_name(params_.array.store_name, view_)),
          store_(render_traits::get_store(view_, store_name_)) {}

    const Params& params() const noexcept { return params_; }
    const std::string& store_name() const noexcept { return store_name_; }

    Task<PrepareResult> prepare(const gpu::Context* gpu) override {
        std::vector<std::uint32_t> c_indices;
        c_indices.reserve(params_.channel_settings.size());
        for (const auto& c : params_.channel_settings) c_indices.push_back(c.c_index);
        Task<numeric_data::NumericData> load =
            ome_zarr_tile::load_tile(store_, store_name_, params_.array, std::move(c_indices), view_.cache_enabled);
        Task<std::optional<numeric_data::NumericData>> raced = load_within_limit(std::move(load), view_, Spec::kTypeName);
        std::optional<numeric_data::NumericData> data = co_await std::move(raced);
        if (!data) co_return PrepareResult::Incomplete;
        const ome_zarr_tile::Region region = ome_zarr_tile::region_of(params_.array, params_.channel_settings.size());
        auto inner = std::make_unique<Inner>(view_.clone(), Spec::inner_params(params_, region, std::move(*data)));
        Task<PrepareResult> inner_prepare = inner->prepare(gpu);
        const PrepareResult result = co_await std::move(inner_prepare);
        inner_ = std::move(inner);
        co_return result;
    }

    Task<void> draw_svg(two::SvgContext& svg) const override {
        if (inner_) co_await inner_->draw_svg(svg);
    }

    Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const override {
        if (inner_) co_await inner_->draw_raster_gpu(gpu, pass);
    }

    std::optional<render_traits::LayerPickingResult> pick(const std::optional<render_traits::DataCoord>& data_coord,
                                                          float screen_x, float screen_y) const override {
        if (!inner_) return std::nullopt;
        auto result = inner_->pick(data_coord, screen_x, screen_y);
        if (result) ome_zarr_tile::add_array_coordinates(*result, params_.array);
        return result;
    }

private:
    Params params_;
    ViewParams view_;
    std::string store_name_;
    render_traits::StoreHandle store_;
    std::unique_ptr<Inner> inner_;
};

// The inner record's fields the two layers fill alike: id, bounds, Data units, placement,
// model matrix, dimension order, shape, opacity and data.
template <class InnerParams, class Params>
InnerParams image_params(const Params& p, const ome_zarr_tile::Region& region, numeric_data::NumericData data) {
    InnerParams out;
    out.layer_id = p.array.layer_id;
    out.bounds = p.array.bounds;
    out.data_unit_mode_x = render_traits::UnitsMode::Data;
    out.data_unit_mode_y = render_traits::UnitsMode::Data;
    out.pixel_offset = region.pixel_offset;
    out.model_matrix = p.array.model_matrix;
    out.dimension_order = ome_zarr_tile::image_order(region);
    out.shape = ome_zarr_tile::image_shape(region, p.channel_settings.size());
    out.opacity = p.array.opacity;
    out.data = std::move(data);
    return out;
}

}  // namespace kelvo::zarr_layers::ome_zarr_image_layer
