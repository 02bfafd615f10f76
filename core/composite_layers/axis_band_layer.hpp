// AxisBandLayer: a categorical axis along one edge of the plot area: the axis line, a
// tick at the centre of each category's band and the category name beside it. The
// categorical twin of the linear axis (axis_linear_layer.hpp), with the same edge
// geometry, tick length, label offset, size, rotation and alignment.
//
// A rebuilding composite (composite_layer.hpp): every prepare builds a LineLayer and,
// for a non-empty domain, a TextLayer, both in output pixels. The bar plot builds it for
// its category axis from `AxisBandLayerParams{}` with the fields set.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/composite_layers/axis_linear_layer.hpp"

namespace kelvo::composite_layers::axis_band_layer {

using axis_linear_layer::AxisPosition;
using render_traits::ViewParams;

// A list of names shared read-only between a composite and the layers it builds.
using SharedNames = layers::text_layer::Texts;

struct AxisBandLayerParams {
    std::string layer_id;  // prefix of the sublayer ids
    AxisPosition position = AxisPosition::Bottom;
    // The category names in axis order; also the labels.
    SharedNames domain = std::make_shared<const std::vector<std::string>>();
};

// An object (unknown keys ignored) or an array of the fields in declaration order.
AxisBandLayerParams read_axis_band_layer_params(const json::Json& v);

// A list of texts, shared.
SharedNames read_names(const json::Json& v);

class AxisBandLayer final : public composite_layer::CompositeLayer<AxisBandLayerParams> {
public:
    // No checks: every record builds.
    AxisBandLayer(ViewParams view, AxisBandLayerParams params) : CompositeLayer(std::move(view), std::move(params)) {}

private:
    // [line, text]: the axis line and one tick per name, then the names when there are any.
    composite_layer::Sublayers build_sublayers() const override;
};

// The factory registered as "AxisBandLayer".
render_traits::LayerPtr make_axis_band_layer(const json::Json& params, const ViewParams& view);

// The centre of each name's band when `range` is cut into one equal band per entry, in
// domain order. A name given twice takes the band of its last entry both times.
std::vector<double> band_centres(const std::vector<std::string>& domain, std::pair<double, double> range);

}  // namespace kelvo::composite_layers::axis_band_layer
