// "OmeZarrBitmaskMultiscaleLayer": an OME-Zarr label-mask pyramid drawn from
// OmeZarrBitmaskLayer tiles (see ome_zarr_multiscale_layer.hpp).
#pragma once

#include <vector>

#include "zarr/layers/ome_zarr_bitmask_layer.hpp"
#include "zarr/layers/ome_zarr_multiscale_layer.hpp"

namespace kelvo::layers::ome_zarr_bitmask_multiscale_layer {

using ome_zarr_multiscale_metadata::OmeZarrMultiscaleMetadata;

// layer_id, bounds, store_name, group_path, multiscale_index, target_z, target_t,
// channel_settings, stroke_width_unit_mode, opacity.
struct OmeZarrBitmaskMultiscaleLayerParams {
    ome_zarr_multiscale_layer::OmeZarrMultiscaleParams common;
    std::vector<ome_zarr_utils::OmeZarrBitmaskChannelSetting> channel_settings;
    render_traits::UnitsMode stroke_width_unit_mode = render_traits::UnitsMode::Pixels;
};

OmeZarrBitmaskMultiscaleLayerParams read_ome_zarr_bitmask_multiscale_layer_params(const json::Json& v);

struct BitmaskMultiscaleKind {
    using Params = OmeZarrBitmaskMultiscaleLayerParams;
    using TileKind = ome_zarr_bitmask_layer::BitmaskKind;
    // This layer type's memo of pyramid descriptions, apart from the image's.
    struct MetadataCache {
        using Value = OmeZarrMultiscaleMetadata;
        static std::size_t bytes(const Value& v) { return ome_zarr_multiscale_metadata::memo_bytes(v); }
    };
    static ome_zarr_bitmask_layer::OmeZarrBitmaskLayerParams tile_params(const Params& p,
                                                                         ome_zarr_tile::OmeZarrArrayParams array);
    // A band near a tile edge tests the pixels across it.
    static std::uint32_t band_reach(const bitmask_layer::BitmaskLayer& tile) {
        return bitmask_layer::band_reach(tile.params(), tile.view());
    }
};

using OmeZarrBitmaskMultiscaleLayer = ome_zarr_multiscale_layer::OmeZarrMultiscaleLayer<BitmaskMultiscaleKind>;
using LevelSublayers = OmeZarrBitmaskMultiscaleLayer::Level;

// The factory registered as "OmeZarrBitmaskMultiscaleLayer".
render_traits::LayerPtr make_ome_zarr_bitmask_multiscale_layer(const json::Json& params,
                                                               const render_traits::ViewParams& view);

}  // namespace kelvo::layers::ome_zarr_bitmask_multiscale_layer
