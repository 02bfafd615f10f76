// ZarrBarPlotLayer: a bar chart whose category labels (a string array) and bar heights
// (an int64 array) are arrays of one Zarr store. It draws and picks through an inner
// BarPlotLayer named "<layer_id>_bar_plot_sublayer", with both axes.
//
// The labels are remembered by the layer id alone (the id stands for the categories),
// the values by the layer id and their array key.
#pragma once

#include <optional>
#include <string>

#include "core/color_mode.hpp"
#include "core/composite_layers/bar_plot_layer.hpp"
#include "zarr/layers/zarr_layer.hpp"

namespace kelvo::layers::zarr_bar_plot_layer {

using composite_layers::bar_plot_layer::BarOrientation;
using render_traits::ColorMode;
using render_traits::MarginParams;
using render_traits::ViewParams;

struct ZarrBarPlotLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    BarOrientation orientation = BarOrientation::Vertical;
    std::optional<std::string> store_name;
    std::string identifier_key;  // a string array: one bar per label
    std::string quantity_key;    // an int64 array: the bar heights, at least one per label
    std::optional<ColorMode> fill_color;
};

// An object (absent keys keep their defaults, unknown keys are ignored) or an array of
// the fields in declaration order.
ZarrBarPlotLayerParams read_zarr_bar_plot_layer_params(const json::Json& v);

class ZarrBarPlotLayer final : public zarr_layer::ZarrLayer<ZarrBarPlotLayerParams> {
public:
    ZarrBarPlotLayer(ZarrBarPlotLayerParams params, ViewParams view, zarr_layer::LayerStore store);

    Task<render_types::PrepareResult> prepare(const gpu::Context* gpu) override;
};

// The factory registered as "ZarrBarPlotLayer".
render_traits::LayerPtr make_zarr_bar_plot_layer(const json::Json& params, const ViewParams& view);

}  // namespace kelvo::layers::zarr_bar_plot_layer
