// "OmeZarrBitmapMultiscaleLayer": a multichannel OME-Zarr image pyramid drawn from
// OmeZarrBitmapLayer tiles (see ome_zarr_multiscale_layer.hpp).
#pragma once

#include <vector>

#include "zarr/layers/ome_zarr_bitmap_layer.hpp"
#include "zarr/layers/ome_zarr_multiscale_layer.hpp"

namespace kelvo::layers::ome_zarr_bitmap_multiscale_layer {

using ome_zarr_multiscale_metadata::OmeZarrMultiscaleMetadata;

// layer_id, bounds, store_name, group_path, multiscale_index, target_z, target_t,
// channel_settings, opacity.
struct OmeZarrBitmapMultiscaleLayerParams {
    ome_zarr_multiscale_layer::OmeZarrMultiscaleParams common;
    std::vector<ome_zarr_utils::OmeZarrChannelSetting> channel_settings;
};

OmeZarrBitmapMultiscaleLayerParams read_ome_zarr_bitmap_multiscale_layer_params(const json::Json& v);

struct BitmapMultiscaleKind {
    using Params = OmeZarrBitmapMultiscaleLayerParams;
    using TileKind = ome_zarr_bitmap_layer::BitmapKind;
    // This layer type's memo of pyramid descriptions.
    struct MetadataCache {
        using Value = OmeZarrMultiscaleMetadata;
        static std::size_t bytes(const Value& v) { return ome_zarr_multiscale_metadata::memo_bytes(v); }
    };
    static ome_zarr_bitmap_layer::OmeZarrBitmapLayerParams tile_params(const Params& p, ome_zarr_tile::OmeZarrArrayParams array);
    // An image pixel draws from itself alone.
    static std::uint32_t band_reach(const bitmap_layer::BitmapLayer&) { return 0; }
};

using OmeZarrBitmapMultiscaleLayer = ome_zarr_multiscale_layer::OmeZarrMultiscaleLayer<BitmapMultiscaleKind>;
using LevelSublayers = OmeZarrBitmapMultiscaleLayer::Level;

// The factory registered as "OmeZarrBitmapMultiscaleLayer".
render_traits::LayerPtr make_ome_zarr_bitmap_multiscale_layer(const json::Json& params, const render_traits::ViewParams& view);

}  // namespace kelvo::layers::ome_zarr_bitmap_multiscale_layer
