#include "core/composite_layers/bar_plot_layer.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/layers/mark_layer.hpp"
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
    r.take("quantity", p.quantity, [](const json::Json& j) {
        return std::make_shared<const std::vector<float>>(json::read_vec(j, json::read_f32));
    });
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
    if (params.quantity->size() < params.identifier->size())
        fail("quantity has length {} but identifier has length {}", params.quantity->size(),
             params.identifier->size());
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
                                              {"quantity", shortest_text((*params.quantity)[k])}}};
}

}  // namespace kelvo::composite_layers::bar_plot_layer
