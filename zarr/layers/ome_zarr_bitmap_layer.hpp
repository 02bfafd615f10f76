// "OmeZarrBitmapLayer": one piece of one plane of a multichannel OME-Zarr image, drawn
// as a core BitmapLayer; also the tile of the multiscale image layer.
#pragma once

#include <string_view>
#include <vector>

#include "core/layers/bitmap_layer.hpp"
#include "zarr/layers/ome_zarr_image_layer.hpp"
#include "zarr/layers/ome_zarr_tile.hpp"
#include "zarr/layers/ome_zarr_utils.hpp"

namespace kelvo::layers::ome_zarr_bitmap_layer {

// 15 keys, in declaration order: the array keys up to `slice_y`, `channel_settings`,
// then `bounds`, `opacity`, `layer_id`.
struct OmeZarrBitmapLayerParams {
    ome_zarr_tile::OmeZarrArrayParams array;
    std::vector<ome_zarr_utils::OmeZarrChannelSetting> channel_settings;
};

OmeZarrBitmapLayerParams read_ome_zarr_bitmap_layer_params(const json::Json& v);

struct BitmapKind {
    static constexpr std::string_view kTypeName = "OmeZarrBitmapLayer";
    using Params = OmeZarrBitmapLayerParams;
    using Inner = bitmap_layer::BitmapLayer;
    static bitmap_layer::BitmapLayerParams inner_params(const Params& p, const ome_zarr_tile::Region& region,
                                                                numeric_data::NumericData data);
};

using OmeZarrBitmapLayer = ome_zarr_image_layer::OmeZarrImageLayer<BitmapKind>;

// The factory registered as "OmeZarrBitmapLayer".
render_traits::LayerPtr make_ome_zarr_bitmap_layer(const json::Json& params, const render_traits::ViewParams& view);

}  // namespace kelvo::layers::ome_zarr_bitmap_layer
