#include "core/composite_layers/bar_plot_layer.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/composite_layers/axis_linear_layer.hpp"
#include "core/d3/scale.hpp"
#include "core/error.hpp"
#include "core/layers/mark_layer.hpp"
#include "core/layers/rect_layer.hpp"
#include "core/registry.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/numeric_cast.hpp"

namespace kelvo::composite_layers::bar_plot_layer {

BarOrientation read_bar_orientation(const json::Json& v) {
    return static_cast<BarOrientation>(json::read_unit_enum(v, kBarOrientationNames));
}

BarPlotLayerParams read_bar_plot_layer_params(const json::Json& v) {
    constexpr std::string_view kName = "struct BarPlotLayerParams";
    json::Record r(v, kName,
                   {"layer_id", "bounds", "data_unit_mode_for_identifier_dim", "data_unit_mode_for_quantity_dim",
                    "orientation", "identifier", "quantity", "fill_color", "render_categorical_axis",
                    "render_quantitative_axis"});
    // Values are read in declaration order; missing keys are reported after every value
    // that is present was read.
    BarPlotLayerParams p;
    auto optional_bool = [](const json::Json& j) -> std::optional<bool> {
        if (j.is_null()) return std::nullopt;
        return json::read_bool(j);
    };
    r.take("layer_id", p.layer_id, json::read_string);
    r.take("bounds", p.bounds, render_traits::read_margin_params);
    r.take("data_unit_mode_for_identifier_dim", p.data_unit_mode_for_identifier_dim, render_traits::read_units_mode);
    r.take("data_unit_mode_for_quantity_dim", p.data_unit_mode_for_quantity_dim, render_traits::read_units_mode);
    r.take("orientation", p.orientation, read_bar_orientation);
    r.take("identifier", p.identifier, axis_band_layer::read_names);
    r.take("quantity", p.quantity, numeric_data::read_number_column);
    r.take("fill_color", p.fill_color, layers::mark_layer::read_color);
    r.take("render_categorical_axis", p.render_categorical_axis, optional_bool);
    r.take("render_quantitative_axis", p.render_quantitative_axis, optional_bool);

    for (std::string_view key : {"layer_id", "data_unit_mode_for_identifier_dim", "data_unit_mode_for_quantity_dim",
                                 "orientation", "identifier", "quantity"})
        r.required(key);
    if (r.positional() && v.size() < 10) json::invalid_length(v.size(), fmt::format("{} with 10 elements", kName));
    return p;
}

void check_quantity_len(const BarPlotLayerParams& params) {
    if (params.quantity.len() < params.identifier->size())
        fail("quantity has length {} but identifier has length {}", params.quantity.len(),
             params.identifier->size());
    // Checked here, against the bars, rather than by the rectangles drawn from them, whose
    // keys the document does not have.
    if (params.fill_color) params.fill_color->validate_len("fill_color", {params.identifier->size(), "identifier"});
}

std::optional<render_traits::LayerPickingResult> pick_bar(const BarPlotLayerParams& params, const ViewParams& view,
                                                          const std::optional<render_traits::DataCoord>& data_coord,
                                                          float screen_x) {
    if (!data_coord || !std::holds_alternative<render_traits::DataCoord2d>(*data_coord)) return std::nullopt;
    const std::size_t n = params.identifier->size();
    if (n == 0) return std::nullopt;
    if (params.orientation != BarOrientation::Vertical || params.data_unit_mode_for_identifier_dim != UnitsMode::Pixels)
        fail("not yet implemented: Not yet implemented");

    const MarginParams margins = view.margins.value_or(MarginParams{});
    const double extent = static_cast<double>(view.width) - margins.left() - margins.right();
    const auto w = static_cast<float>(extent / static_cast<double>(n));
    const float quotient = (screen_x - margins.left()) / w;
    if (std::isnan(quotient)) return std::nullopt;
    std::size_t k = quotient < 0.0f ? 0 : saturating_cast<std::size_t>(std::floor(quotient));
    if (k >= n) {
        // The right edge itself, or rounding next to it, gives a quotient of n: that is
        // still the last bar. Beyond the edge there is no bar.
        if (static_cast<double>(screen_x) > margins.left() + extent) return std::nullopt;
        k = n - 1;
    }
    check_quantity_len(params);

    log::info(fmt::format("bar_idx is {}.", k));
    return render_traits::LayerPickingResult{params.layer_id,
                                             {{"index", std::to_string(k)},
                                              {"identifier", (*params.identifier)[k]},
                                              {"quantity", params.quantity.format_element(k)}}};
}

double bar_inset(double bandwidth) {
    // 2 pixels on each side while that leaves a bar of a pixel or more; narrower bands
    // give up their gaps first, so that a bar never turns inside out or shrinks below a
    // pixel, and a band under a pixel is the bar itself: each pixel then shows the one bar
    // whose band holds it, and no bar covers a neighbour.
    return std::clamp((bandwidth - 1.0) / 2.0, 0.0, 2.0);
}

composite_layer::Sublayers BarPlotLayer::build_sublayers() const {
    const BarPlotLayerParams& p = params_;
    check_quantity_len(p);
    const bool vertical = p.orientation == BarOrientation::Vertical;
    const MarginParams margins = view_.margins.value_or(MarginParams{});
    // Bands are laid out in pixels from the plot area's left (vertical) or bottom edge.
    const double extent = vertical ? static_cast<double>(view_.width) - margins.left() - margins.right()
                                   : static_cast<double>(view_.height) - margins.bottom() - margins.top();
    d3::scale::ScaleBand bands;
    bands.range = {0.0, extent};
    bands.set_domain(*p.identifier);

    const std::size_t n = p.identifier->size();
    const double inset = bar_inset(bands.bandwidth);
    Elements<float> low(n), high(n);
    for (std::size_t i = 0; i < n; ++i) {
        low[i] = narrowed(bands.position(i) + inset);
        high[i] = narrowed(bands.position(i) + bands.bandwidth - inset);
    }
    // The bars rise from 0 to the quantities as given: their column keeps its type.
    numeric_data::NumericData base = numeric_data::NumericData::from_vector(Elements<float>(n, 0.0f));
    numeric_data::NumericData top = p.quantity.first(n);

    composite_layer::Sublayers sublayers;
    layers::rect_layer::RectLayerParams bars;
    bars.layer_id = p.layer_id;
    bars.bounds = p.bounds;
    bars.position_x0 = vertical ? numeric_data::NumericData::from_vector(std::move(low)) : std::move(base);
    bars.position_x1 = vertical ? numeric_data::NumericData::from_vector(std::move(high)) : std::move(top);
    bars.position_y0 = vertical ? std::move(base) : numeric_data::NumericData::from_vector(std::move(low));
    bars.position_y1 = vertical ? std::move(top) : numeric_data::NumericData::from_vector(std::move(high));
    bars.data_unit_mode_x = vertical ? UnitsMode::Pixels : UnitsMode::Data;
    bars.data_unit_mode_y = vertical ? UnitsMode::Data : UnitsMode::Pixels;
    bars.fill_color = p.fill_color;
    bars.stroke_width = std::nullopt;
    bars.stroke_width_unit_mode = UnitsMode::Pixels;
    bars.model_matrix = std::nullopt;
    sublayers.push_back(std::make_unique<layers::rect_layer::RectLayer>(view_.clone(), std::move(bars)));

    if (p.render_quantitative_axis.value_or(true)) {
        axis_linear_layer::AxisLinearLayerParams axis;
        axis.layer_id = fmt::format("{}_bar_plot_layer_quantitative_axis_sublayer", p.layer_id);
        axis.position = vertical ? axis_linear_layer::AxisPosition::Left : axis_linear_layer::AxisPosition::Bottom;
        sublayers.push_back(std::make_unique<axis_linear_layer::AxisLinearLayer>(view_.clone(), std::move(axis)));
    }
    if (p.render_categorical_axis.value_or(true)) {
        axis_band_layer::AxisBandLayerParams axis;
        axis.layer_id = fmt::format("{}_bar_plot_layer_categorical_axis_sublayer", p.layer_id);
        axis.position = vertical ? axis_linear_layer::AxisPosition::Bottom : axis_linear_layer::AxisPosition::Left;
        axis.domain = p.identifier;  // shared: the same names over the same pixel span
        sublayers.push_back(std::make_unique<axis_band_layer::AxisBandLayer>(view_.clone(), std::move(axis)));
    }
    return sublayers;
}

std::optional<render_traits::LayerPickingResult> BarPlotLayer::pick(
    const std::optional<render_traits::DataCoord>& data_coord, float screen_x, float) const {
    return pick_bar(params_, view_, data_coord, screen_x);
}

render_traits::LayerPtr make_bar_plot_layer(const json::Json& params, const ViewParams& view) {
    return layers::mark_layer::make<BarPlotLayer>(params, view, read_bar_plot_layer_params);
}

KELVO_REGISTER_LAYER("BarPlotLayer", make_bar_plot_layer);

}  // namespace kelvo::composite_layers::bar_plot_layer
