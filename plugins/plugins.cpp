// The Zarr-backed layer types, added to the layer registry when the library is loaded.
#include "core/registry.hpp"
#include "zarr/layers/zarr_point_3d_layer.hpp"
#include "zarr/layers/zarr_point_layer.hpp"

namespace kelvo::plugins {

using layers::zarr_point_3d_layer::make_zarr_point_3d_layer;
using layers::zarr_point_layer::make_zarr_point_layer;

KELVO_REGISTER_LAYER("ZarrPointLayer", make_zarr_point_layer);
KELVO_REGISTER_LAYER("ZarrPoint3dLayer", make_zarr_point_3d_layer);

}  // namespace kelvo::plugins
