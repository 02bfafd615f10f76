// "OmeZarrBitmaskLayer": one piece of one plane of an OME-Zarr label array, drawn as a
// core BitmaskLayer; also the tile of the multiscale label-mask layer.
#pragma once

#include <string_view>
#include <vector>

#include "core/layers/bitmask_layer.hpp"
#include "zarr/layers/ome_zarr_image_layer.hpp"
#include "zarr/layers/ome_zarr_tile.hpp"
#include "zarr/layers/ome_zarr_utils.hpp"

namespace kelvo::layers::ome_zarr_bitmask_layer {

// 16 keys, in declaration order: the array keys up to `slice_y`, `channel_settings`,
// `stroke_width_unit_mode`, then `bounds`, `opacity`, `layer_id`.
struct OmeZarrBitmaskLayerParams {
    ome_zarr_tile::OmeZarrArrayParams array;
    std::vector<ome_zarr_utils::OmeZarrBitmaskChannelSetting> channel_settings;
    render_traits::UnitsMode stroke_width_unit_mode = render_traits::UnitsMode::Pixels;
};

OmeZarrBitmaskLayerParams read_ome_zarr_bitmask_layer_params(const json::Json& v);

struct BitmaskKind {
    static constexpr std::string_view kTypeName = "OmeZarrBitmaskLayer";
    using Params = OmeZarrBitmaskLayerParams;
    using Inner = bitmask_layer::BitmaskLayer;
    static bitmask_layer::BitmaskLayerParams inner_params(const Params& p, const ome_zarr_tile::Region& region,
                                                                  numeric_data::NumericData data);
};

using OmeZarrBitmaskLayer = ome_zarr_image_layer::OmeZarrImageLayer<BitmaskKind>;

// The factory registered as "OmeZarrBitmaskLayer".
render_traits::LayerPtr make_ome_zarr_bitmask_layer(const json::Json& params, const render_traits::ViewParams& view);

}  // namespace kelvo::layers::ome_zarr_bitmask_layer
