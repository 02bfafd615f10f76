/*
 * Reads the label-mask pyramid's record and derives each tile's record from it. The factory reads
 * the JSON and builds the multiscale layer around the record and a clone of the view.
 */
#include "zarr/layers/ome_zarr_bitmask_multiscale_layer.hpp"

namespace kelvo::layers::ome_zarr_bitmask_multiscale_layer {

OmeZarrBitmaskMultiscaleLayerParams read_ome_zarr_bitmask_multiscale_layer_params(const json::Json& v) {
    // Ten keys in declaration order. The common readers handle the seven before channel_settings
    // and opacity after stroke_width_unit_mode.
    json::Record r(v, "struct OmeZarrBitmaskMultiscaleLayerParams",
                   {"layer_id", "bounds", "store_name", "group_path", "multiscale_index", "target_z", "target_t",
                    "channel_settings", "stroke_width_unit_mode", "opacity"});
    OmeZarrBitmaskMultiscaleLayerParams p;
    ome_zarr_multiscale_layer::take_leading_fields(r, p.common);
    r.take("channel_settings", p.channel_settings, ome_zarr_utils::read_bitmask_channel_settings);
    r.take("stroke_width_unit_mode", p.stroke_width_unit_mode, render_traits::read_units_mode);
    ome_zarr_multiscale_layer::take_trailing_fields(r, p.common);
    return p;
}

// Every tile gets a copy of the pyramid's channel settings and stroke mode beside its own array
// fields, which are moved in. The braces follow the tile record's field order: array, channel
// settings, stroke mode.
ome_zarr_bitmask_layer::OmeZarrBitmaskLayerParams BitmaskMultiscaleKind::tile_params(const Params& p,
                                                                                    ome_zarr_tile::OmeZarrArrayParams array) {
    return {std::move(array), p.channel_settings, p.stroke_width_unit_mode};
}

render_traits::LayerPtr make_ome_zarr_bitmask_multiscale_layer(const json::Json& params,
                                                               const render_traits::ViewParams& view) {
    auto record = read_ome_zarr_bitmask_multiscale_layer_params(params);
    return std::make_unique<OmeZarrBitmaskMultiscaleLayer>(view.clone(), std::move(record));
}

}  // namespace kelvo::layers::ome_zarr_bitmask_multiscale_layer
