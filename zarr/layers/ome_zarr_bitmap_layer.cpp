/*
 * Reads the image layer's record and turns it, with a loaded region and its data, into the record
 * of the core bitmap layer that draws that piece. The factory reads the JSON and builds the frame
 * layer around the record and a clone of the view.
 */
#include "zarr/layers/ome_zarr_bitmap_layer.hpp"

namespace kelvo::layers::ome_zarr_bitmap_layer {

OmeZarrBitmapLayerParams read_ome_zarr_bitmap_layer_params(const json::Json& v) {
    // The key list follows the record's declaration order, so the array form maps its elements to
    // these 15 keys.
    json::Record r(v, "struct OmeZarrBitmapLayerParams",
                   {"store_name", "array_path", "array_metadata", "array_shape", "array_chunk_shape",
                    "array_dimension_order", "target_z", "target_t", "model_matrix", "slice_x", "slice_y",
                    "channel_settings", "bounds", "opacity", "layer_id"});
    OmeZarrBitmapLayerParams p;
    // Takes follow the key list: the array's keys up to slice_y, then channel_settings, then the
    // array's trailing keys.
    ome_zarr_tile::take_leading_fields(r, p.array);
    r.take("channel_settings", p.channel_settings, ome_zarr_utils::read_channel_settings);
    ome_zarr_tile::take_trailing_fields(r, p.array);
    return p;
}

// image_params fills the fields shared with the mask layer. Only each entry's `settings` is passed
// on, in list order.
bitmap_layer::BitmapLayerParams BitmapKind::inner_params(const Params& p, const ome_zarr_tile::Region& region,
                                                                 numeric_data::NumericData data) {
    auto out = ome_zarr_image_layer::image_params<bitmap_layer::BitmapLayerParams>(p, region, std::move(data));
    out.channel_settings.reserve(p.channel_settings.size());
    for (const auto& c : p.channel_settings) out.channel_settings.push_back(c.settings);
    return out;
}

render_traits::LayerPtr make_ome_zarr_bitmap_layer(const json::Json& params, const render_traits::ViewParams& view) {
    auto record = read_ome_zarr_bitmap_layer_params(params);
    return std::make_unique<OmeZarrBitmapLayer>(view.clone(), std::move(record));
}

}  // namespace kelvo::layers::ome_zarr_bitmap_layer
