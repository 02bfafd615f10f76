// ZarrPoint3dLayer: a 3-D scatter whose x, y and z coordinates (float64 arrays) and
// category codes (an int64 array, coloured with Tableau10) are arrays of one Zarr store.
// It draws on the GPU and answers picks with a three-dimensional data coordinate through
// an inner Point3dLayer; it adds nothing to SVG output.
//
// Its memo entries are keyed by the layer id, not by the array keys: the id stands for
// the data, so a later request with the same store and id
// draws what the first one loaded. Its codes are "l_bytes" entries of the "layer_id" kind,
// apart from the 2-D Zarr point layer's, which are keyed by the codes' array.
#pragma once

#include <optional>
#include <string>

#include "core/layers/point_3d_layer.hpp"
#include "zarr/layers/zarr_layer.hpp"

namespace kelvo::layers::zarr_point_3d_layer {

using point_layer::PointShapeMode;
using render_traits::MarginParams;
using render_traits::ViewParams;

struct ZarrPoint3dLayerParams {
    std::string layer_id;  // the inner layer's id, and the last text of every memo key
    std::optional<MarginParams> bounds;
    float point_radius = 1.0f;
    PointShapeMode point_shape_mode = PointShapeMode::Circle;
    std::optional<std::string> store_name;
    std::string x_key;  // float64
    std::string y_key;
    std::string z_key;
    std::optional<std::string> color_key;  // int64; every prepare that loads the codes needs it
};

// An object (absent keys keep their defaults, unknown keys are ignored) or an array of
// the fields in declaration order.
ZarrPoint3dLayerParams read_zarr_point_3d_layer_params(const json::Json& v);

class ZarrPoint3dLayer final : public zarr_layer::ZarrLayer<ZarrPoint3dLayerParams> {
public:
    ZarrPoint3dLayer(ZarrPoint3dLayerParams params, ViewParams view, zarr_layer::LayerStore store);

    Task<render_types::PrepareResult> prepare(const gpu::Context* gpu) override;
    // Appends nothing, prepared or not: the projection has no vector form.
    Task<void> draw_svg(two::SvgContext& svg) const override;
};

// The factory registered as "ZarrPoint3dLayer".
render_traits::LayerPtr make_zarr_point_3d_layer(const json::Json& params, const ViewParams& view);

}  // namespace kelvo::layers::zarr_point_3d_layer
