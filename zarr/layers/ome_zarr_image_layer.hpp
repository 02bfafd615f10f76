// The single-resolution OME-Zarr layer frame: one rectangular piece of one plane of an
// OME-Zarr array, loaded under the request's load time limit and drawn by a core image
// layer built from it. The image layer (ome_zarr_bitmap_layer) and the label-mask layer
// (ome_zarr_bitmask_layer) are this frame with their own record and inner layer; the
// multiscale layers build them as their tiles.
//
// On the Zarr layer frame (zarr_layer.hpp): the store is resolved by the constructor
// (a tile's caller hands it the resolved name), prepare runs the one tile load
// (ome_zarr_tile.hpp), and every pick is passed on, its answer gaining the position in
// the whole array.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/render_traits.hpp"
#include "core/render_types.hpp"
#include "zarr/layers/ome_zarr_tile.hpp"
#include "zarr/layers/zarr_layer.hpp"

namespace kelvo::layers::ome_zarr_image_layer {

using render_traits::ViewParams;
using render_types::PrepareResult;

// Kind names the layer type and its records:
//   static constexpr std::string_view kTypeName;
//   using Params, with `array` (an OmeZarrArrayParams) and `channel_settings` (whose
//     entries have `c_index`);
//   using Inner, the core layer;
//   static Inner's record inner_params(const Params&, const Region&, NumericData).
template <class Kind>
class OmeZarrImageLayer final : public zarr_layer::ZarrLayer<typename Kind::Params> {
    using Base = zarr_layer::ZarrLayer<typename Kind::Params>;

public:
    using Params = typename Kind::Params;
    using Inner = typename Kind::Inner;

    // Resolves the store name and takes its handle; both fail the request as the store
    // lookup does. Reads nothing.
    OmeZarrImageLayer(ViewParams view, Params params)
        : Base(std::move(params), std::move(view), {}, zarr_layer::PickQuery::Any) {
        this->store_ = zarr_layer::resolve_store(this->params_.array.store_name, this->view_);
    }

    Task<PrepareResult> prepare(const gpu::Context* gpu) override {
        return prepare_until(zarr_layer::load_deadline(this->view_), gpu);
    }

    // The prepare, with the load raced against `deadline`: a caller that prepares many
    // layers together hands them one deadline, so that each has ended (loaded or not)
    // by then.
    Task<PrepareResult> prepare_until(zarr_layer::Deadline deadline, const gpu::Context* gpu) {
        const Params& p = this->params_;
        Task<numeric_data::NumericData> tile =
            ome_zarr_tile::load_tile(this->store_.storage, this->store_.memo_name, p.array,
                                     ome_zarr_tile::channel_indices(p.channel_settings), this->view_.cache_enabled);
        auto load = zarr_layer::load_all(Kind::kTypeName, deadline, std::move(tile));
        std::optional<std::tuple<numeric_data::NumericData>> loaded = co_await std::move(load);
        if (!loaded) co_return PrepareResult::Incomplete;
        const ome_zarr_tile::Region region = ome_zarr_tile::region_of(p.array, p.channel_settings.size());
        numeric_data::NumericData data = std::move(std::get<0>(*loaded));
        auto inner = std::make_unique<Inner>(this->view_.clone(), Kind::inner_params(p, region, data));
        Task<void> install = this->install(std::move(inner), gpu);
        co_await std::move(install);
        loaded_.emplace(Loaded{region, std::move(data)});
        grown_.reset();
        co_return PrepareResult::Complete;
    }

    // What the last complete prepare loaded; none before.
    struct Loaded {
        ome_zarr_tile::Region region;
        numeric_data::NumericData data;
    };
    const std::optional<Loaded>& loaded() const noexcept { return loaded_; }
    // The inner layer of the last complete prepare; null before.
    const Inner* inner_layer() const noexcept { return static_cast<const Inner*>(this->inner()); }

    // Draws from now on show `data`, a piece of the same plane covering `region` (which
    // holds the loaded one): the loaded piece with its neighbours' pixels around it, for
    // a caller that keeps the draw to the loaded piece's place. Picks still answer from
    // the loaded piece.
    Task<void> draw_grown(ome_zarr_tile::Region region, numeric_data::NumericData data) {
        auto grown = std::make_unique<Inner>(this->view_.clone(), Kind::inner_params(this->params_, region, std::move(data)));
        Task<PrepareResult> prepare = grown->prepare(nullptr);
        co_await std::move(prepare);
        grown_ = std::move(grown);
    }

    Task<void> draw_svg(two::SvgContext& svg) const override {
        if (!grown_) return Base::draw_svg(svg);
        return grown_->draw_svg(svg);
    }

    Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const override {
        if (!grown_) return Base::draw_raster_gpu(gpu, pass);
        return grown_->draw_raster_gpu(gpu, pass);
    }

    std::optional<render_traits::LayerPickingResult> pick(const std::optional<render_traits::DataCoord>& data_coord,
                                                          float screen_x, float screen_y) const override {
        auto result = Base::pick(data_coord, screen_x, screen_y);
        if (result) ome_zarr_tile::add_array_coordinates(*result, this->params_.array);
        return result;
    }

private:
    std::optional<Loaded> loaded_;
    std::unique_ptr<Inner> grown_;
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

}  // namespace kelvo::layers::ome_zarr_image_layer
