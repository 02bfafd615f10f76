/*
 * Reads the label-mask layer's record and turns it, with a loaded region and its data, into the
 * record of the core bitmask layer that draws that piece. The factory reads the JSON and builds
 * the frame layer around the record and a clone of the view.
 */
#include "zarr/layers/ome_zarr_bitmask_layer.hpp"

namespace kelvo::layers::ome_zarr_bitmask_layer {

OmeZarrBitmaskLayerParams read_ome_zarr_bitmask_layer_params(const json::Json& v) {
    // Like the image record's list, with stroke_width_unit_mode added after channel_settings: 16
    // keys, in declaration order.
    json::Record r(v, "struct OmeZarrBitmaskLayerParams",
                   {"store_name", "array_path", "array_metadata", "array_shape", "array_chunk_shape",
                    "array_dimension_order", "target_z", "target_t", "model_matrix", "slice_x", "slice_y",
                    "channel_settings", "stroke_width_unit_mode", "bounds", "opacity", "layer_id"});
    OmeZarrBitmaskLayerParams p;
    ome_zarr_tile::take_leading_fields(r, p.array);
    r.take("channel_settings", p.channel_settings, ome_zarr_utils::read_bitmask_channel_settings);
    // A missing key keeps the default of Pixels.
    r.take("stroke_width_unit_mode", p.stroke_width_unit_mode, render_traits::read_units_mode);
    ome_zarr_tile::take_trailing_fields(r, p.array);
    return p;
}

// Beyond the shared image fields, the stroke unit mode and each channel entry's `settings`, in
// list order, go to the inner record.
bitmask_layer::BitmaskLayerParams BitmaskKind::inner_params(const Params& p, const ome_zarr_tile::Region& region,
                                                                    numeric_data::NumericData data) {
    auto out = ome_zarr_image_layer::image_params<bitmask_layer::BitmaskLayerParams>(p, region, std::move(data));
    out.stroke_width_unit_mode = p.stroke_width_unit_mode;
    out.channel_settings.reserve(p.channel_settings.size());
    // Copies: per-element arrays inside the style modes are shared, not copied.
    for (const auto& c : p.channel_settings) out.channel_settings.push_back(c.settings);
    return out;
}

render_traits::LayerPtr make_ome_zarr_bitmask_layer(const json::Json& params, const render_traits::ViewParams& view) {
    auto record = read_ome_zarr_bitmask_layer_params(params);
    return std::make_unique<OmeZarrBitmaskLayer>(view.clone(), std::move(record));
}

}  // namespace kelvo::layers::ome_zarr_bitmask_layer
