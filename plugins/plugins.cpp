// The Zarr-backed layer types, added to the layer registry when the library is loaded.
#include "core/registry.hpp"
#include "zarr/layers/adata_zarr_dotplot_layer.hpp"
#include "zarr/layers/ome_zarr_bitmap_layer.hpp"
#include "zarr/layers/ome_zarr_bitmap_multiscale_layer.hpp"
#include "zarr/layers/ome_zarr_bitmask_layer.hpp"
#include "zarr/layers/ome_zarr_bitmask_multiscale_layer.hpp"
#include "zarr/layers/zarr_bar_plot_layer.hpp"
#include "zarr/layers/zarr_histogram_layer.hpp"
#include "zarr/layers/zarr_histogram_layer.hpp"
#include "zarr/layers/zarr_point_3d_layer.hpp"
#include "zarr/layers/zarr_point_layer.hpp"

namespace kelvo::plugins {

using layers::adata_zarr_dotplot_layer::make_adata_zarr_dotplot_layer;
using layers::ome_zarr_bitmap_layer::make_ome_zarr_bitmap_layer;
using layers::ome_zarr_bitmap_multiscale_layer::make_ome_zarr_bitmap_multiscale_layer;
using layers::ome_zarr_bitmask_layer::make_ome_zarr_bitmask_layer;
using layers::ome_zarr_bitmask_multiscale_layer::make_ome_zarr_bitmask_multiscale_layer;
using layers::zarr_bar_plot_layer::make_zarr_bar_plot_layer;
using layers::zarr_histogram_layer::make_zarr_histogram_layer;
using layers::zarr_histogram_layer::make_zarr_histogram_layer;
using layers::zarr_point_3d_layer::make_zarr_point_3d_layer;
using layers::zarr_point_layer::make_zarr_point_layer;

// Each entry pairs the string name of a layer type with the make_ function that the using
// declarations above bring in from that type's namespace, so renaming a factory means changing
// both places.
KELVO_REGISTER_LAYER("ZarrPointLayer", make_zarr_point_layer);
KELVO_REGISTER_LAYER("ZarrPoint3dLayer", make_zarr_point_3d_layer);
KELVO_REGISTER_LAYER("ZarrBarPlotLayer", make_zarr_bar_plot_layer);
KELVO_REGISTER_LAYER("ZarrHistogramLayer", make_zarr_histogram_layer);
// The OME-Zarr bitmap and bitmask types each come in single-scale and multiscale forms, and each
// form has its own name and factory.
KELVO_REGISTER_LAYER("OmeZarrBitmapLayer", make_ome_zarr_bitmap_layer);
KELVO_REGISTER_LAYER("OmeZarrBitmaskLayer", make_ome_zarr_bitmask_layer);
KELVO_REGISTER_LAYER("OmeZarrBitmapMultiscaleLayer", make_ome_zarr_bitmap_multiscale_layer);
KELVO_REGISTER_LAYER("OmeZarrBitmaskMultiscaleLayer", make_ome_zarr_bitmask_multiscale_layer);
// The casing of this string does not follow the factory's name (DotPlot against dotplot), so the
// pairing is kept by hand and not derived from either one.
KELVO_REGISTER_LAYER("AdataZarrDotPlotLayer", make_adata_zarr_dotplot_layer);

}  // namespace kelvo::plugins
