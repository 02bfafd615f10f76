/*
 * Reads the band axis parameters from JSON and places one tick at the centre of each category's
 * band. It builds the line and text sublayers through the linear axis's shared edge geometry and
 * registers the factory as AxisBandLayer.
 */
#include "core/composite_layers/axis_band_layer.hpp"

#include <fmt/format.h>

#include "core/d3/scale.hpp"
#include "core/registry.hpp"

namespace kelvo::composite_layers::axis_band_layer {

SharedNames read_names(const json::Json& v) {
    return std::make_shared<const std::vector<std::string>>(json::read_vec(v, json::read_string));
}

AxisBandLayerParams read_axis_band_layer_params(const json::Json& v) {
    json::Record r(v, "struct AxisBandLayerParams", {"layer_id", "position", "domain"});
    AxisBandLayerParams p;
    r.take("layer_id", p.layer_id, json::read_string);
    r.take("position", p.position, axis_linear_layer::read_axis_position);
    r.take("domain", p.domain, read_names);
    return p;
}

std::vector<double> band_centres(const std::vector<std::string>& domain, std::pair<double, double> range) {
    d3::scale::ScaleBand scale;
    scale.range = range;
    scale.set_domain(domain);
    std::vector<double> centres;
    centres.reserve(domain.size());
    // scale(name) is where the band starts, so half the bandwidth more gives its middle; with no
    // padding, three names over (0, 300) have bands 100 wide and centres 50, 150 and 250.
    for (const std::string& name : domain) centres.push_back(scale.scale(name) + 0.5 * scale.bandwidth);
    return centres;
}

composite_layer::Sublayers AxisBandLayer::build_sublayers() const {
    const AxisBandLayerParams& p = params_;
    const axis_linear_layer::AxisEdges edges = axis_linear_layer::axis_edges(view_);
    // The domain is dereferenced without a check, since both the default record and read_names
    // hold a list; an empty domain yields no ticks and no text sublayer.
    const std::vector<double> centres = band_centres(*p.domain, axis_linear_layer::axis_range(p.position, edges));
    // The names are the labels: the text sublayer shares the list.
    return axis_linear_layer::axis_sublayers(view_, axis_linear_layer::axis_geometry(p.position, edges, centres),
                                             p.domain, fmt::format("{}_axis_band_layer_line_sublayer", p.layer_id),
                                             fmt::format("{}_axis_band_layer_text_sublayer", p.layer_id));
}

render_traits::LayerPtr make_axis_band_layer(const json::Json& params, const ViewParams& view) {
    return layers::mark_layer::make<AxisBandLayer>(params, view, read_axis_band_layer_params);
}

KELVO_REGISTER_LAYER("AxisBandLayer", make_axis_band_layer);

}  // namespace kelvo::composite_layers::axis_band_layer
