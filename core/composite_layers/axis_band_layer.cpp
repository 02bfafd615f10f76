#include "core/composite_layers/axis_band_layer.hpp"

#include "core/d3/scale.hpp"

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
    for (const std::string& name : domain) centres.push_back(scale.scale(name) + 0.5 * scale.bandwidth);
    return centres;
}

}  // namespace kelvo::composite_layers::axis_band_layer
