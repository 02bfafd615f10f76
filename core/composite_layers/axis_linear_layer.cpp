#include "core/composite_layers/axis_linear_layer.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "core/d3/scale.hpp"
#include "core/layers/line_layer.hpp"
#include "core/layers/mark_layer.hpp"
#include "core/number_text.hpp"
#include "core/numeric_cast.hpp"
#include "core/registry.hpp"
#include "core/viewport.hpp"

namespace kelvo::composite_layers::axis_linear_layer {

AxisPosition read_axis_position(const json::Json& v) {
    return static_cast<AxisPosition>(json::read_unit_enum(v, kAxisPositionNames));
}

AxisLinearLayerParams read_axis_linear_layer_params(const json::Json& v) {
    json::Record r(v, "struct AxisLinearLayerParams",
                   {"layer_id", "position", "tick_values", "tick_labels", "fit_outer_ticks", "domain"});
    AxisLinearLayerParams p;
    r.take("layer_id", p.layer_id, json::read_string);
    r.take("position", p.position, read_axis_position);
    p.tick_values = r.get_optional("tick_values", [](const json::Json& x) { return json::read_vec(x, json::read_f64); });
    p.tick_labels =
        r.get_optional("tick_labels", [](const json::Json& x) { return json::read_vec(x, json::read_string); });
    r.take("fit_outer_ticks", p.fit_outer_ticks, json::read_bool);
    p.domain = r.get_optional("domain", [&r](const json::Json& x) { return json::read_f64_pair(x, r.origin()); });
    return p;
}

namespace {

// The multiples of the step s (its sign the direction from a to b) that lie in [a, b]:
// s times ceil(a / s) and on, for floor(b / s) - ceil(a / s) + 1 of them. None for a count
// that is negative, not a number or past 16.
std::vector<double> multiples_within(double a, double b, double s) {
    const double start = std::ceil(a / s);
    const auto count = saturating_cast<std::size_t>(std::ceil(std::floor(b / s) - start + 1.0));
    std::vector<double> ticks;
    if (count > 16) return ticks;
    ticks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) ticks.push_back(s * (start + static_cast<double>(i)));
    return ticks;
}

// The step between the doubles of the binade of |v|, at least the smallest subnormal.
double double_spacing(double v) {
    return std::fmax(std::ldexp(1.0, std::ilogb(v) - std::numeric_limits<double>::digits + 1),
                     std::numeric_limits<double>::denorm_min());
}

}  // namespace

std::vector<double> resolve_ticks(const AxisLinearLayerParams& params, double a, double b) {
    if (params.tick_values) return *params.tick_values;
    const double width = std::fabs(b - a);
    // An empty domain has no step, and a width that overflows (or a non-finite end)
    // would give an infinite step and one tick "NaN". (A tenth of a width of a few
    // subnormals is 0: its step below.)
    if (!(width > 0.0) || !std::isfinite(width)) return {};
    const double c = width / 10.0;
    const double p = std::pow(10.0, std::floor(std::log10(c)));
    const double r = c / p;
    double s = p;
    if (r >= 7.0710678118654755) s = 10.0 * p;
    else if (r >= 3.1622776601683795) s = 5.0 * p;
    else if (r >= 1.4142135623730951) s = 2.0 * p;
    const double direction = b < a ? -1.0 : 1.0;
    // A decimal step's multiples stand at the doubles nearest them, up to half the
    // spacing of the doubles off their even places: a sixteenth of a step at most where
    // the step spans 8 spacings or more, and there they stay apart and are counted as
    // they are (the rule gives 6 to 16 of them).
    constexpr double kLeastSpacings = 8.0;
    const double spacing = double_spacing(std::fmax(std::fabs(a), std::fabs(b)));
    if (s >= kLeastSpacings * spacing) {
        std::vector<double> ticks = multiples_within(a, b, direction * s);
        if (!ticks.empty()) return ticks;
    }
    // A domain up to about a hundred steps of the doubles wide: a decimal step's multiples
    // would round onto one another (1.7e9 over 2 steps had 10 ticks at 3 values), skip
    // doubles unevenly, or be miscounted past 16 and not drawn at all (6.02e23 over 2
    // steps); a domain of subnormals has a step of 0, where c lies below the smallest
    // power of ten. The least power of two times the spacing that is at least the step,
    // and leaves at most 16 multiples in the domain, has multiples that are doubles,
    // evenly apart and computed exactly.
    double binary = spacing;
    while (binary < s || width >= 16.0 * binary) binary *= 2.0;
    return multiples_within(a, b, direction * binary);
}

std::string resolve_tick_label(const AxisLinearLayerParams& params, std::size_t i, double v) {
    if (params.tick_labels && i < params.tick_labels->size()) return (*params.tick_labels)[i];
    return format_tick_value(v);
}

namespace {

// Correctly rounded to `decimals` decimals, ties to even, as to_chars guarantees.
std::string with_decimals(double v, std::chars_format format, int decimals) {
    char buf[512];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, format, decimals);
    return std::string(buf, end);
}

// "1.23e+06" -> "1.23e6", "1.23e-04" -> "1.23e-4".
std::string compact_exponent(std::string text) {
    const auto e = text.find('e');
    std::string mantissa = text.substr(0, e + 1);
    std::string_view exponent = std::string_view(text).substr(e + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
        negative = exponent.front() == '-';
        exponent.remove_prefix(1);
    }
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    return mantissa + (negative ? "-" : "") + std::string(exponent);
}

}  // namespace

std::string format_tick_value(double v, int decimals, double zero_below) {
    const double magnitude = std::fabs(v);
    // A bound below the smallest gap between doubles, for ticks among subnormals, is 0.
    if (magnitude < zero_below || v == 0.0) return "0";
    if (magnitude >= 1e6 || magnitude < 0.001) {
        if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
        return compact_exponent(with_decimals(v, std::chars_format::scientific, decimals));
    }
    if (std::fabs(v - std::trunc(v)) < 1e-10) return shortest_text(v);
    if (std::isnan(v)) return "NaN";
    return with_decimals(v, std::chars_format::fixed, decimals);
}

std::vector<std::string> format_tick_values(std::span<const double> values) {
    // Seventeen significant digits tell any two doubles apart: 16 decimals in scientific
    // notation, up to 19 in fixed notation, whose values start at 0.001.
    constexpr int kMostDecimals = 19;
    // What lies within 1e-10 of zero reads "0" as rounding left over, unless the run's
    // values are themselves that close together: ticks over [-5e-31, 5e-31] are no noise.
    double zero_below = kZeroBelow;
    for (std::size_t i = 0; i + 1 < values.size(); ++i) {
        const double gap = std::fabs(values[i + 1] - values[i]);
        if (gap > 0.0) zero_below = std::fmin(zero_below, kZeroBelow * gap);
    }
    std::vector<std::string> labels(values.size());
    for (int decimals = 2;; ++decimals) {
        for (std::size_t i = 0; i < values.size(); ++i) labels[i] = format_tick_value(values[i], decimals, zero_below);
        bool apart = true;
        for (std::size_t i = 0; i + 1 < values.size() && apart; ++i)
            apart = labels[i] != labels[i + 1] || !(values[i] != values[i + 1]);
        if (apart || decimals == kMostDecimals) return labels;
    }
}

std::vector<std::string> resolve_tick_labels(const AxisLinearLayerParams& params, std::span<const double> ticks) {
    std::vector<std::string> labels = format_tick_values(ticks);
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (params.tick_labels && i < params.tick_labels->size()) labels[i] = (*params.tick_labels)[i];
    return labels;
}

// ---- Edge geometry --------------------------------------------------------------------

AxisEdges axis_edges(const ViewParams& view) {
    const render_traits::MarginParams m = view.margins.value_or(render_traits::MarginParams{});
    const double width = view.width;
    const double height = view.height;
    return AxisEdges{m.left(), width - m.right(), m.bottom(), height - m.top()};
}

std::pair<double, double> axis_range(AxisPosition position, const AxisEdges& edges) {
    if (position == AxisPosition::Top || position == AxisPosition::Bottom) return {edges.left, edges.right};
    return {edges.bottom, edges.top};
}

namespace {

constexpr double kTickLength = 6.0;
constexpr double kLabelOffset = 9.0;

}  // namespace

AxisGeometry axis_geometry(AxisPosition position, const AxisEdges& e, std::span<const double> positions) {
    AxisGeometry g;
    auto segment = [&g](double x0, double y0, double x1, double y1) {
        g.source_x.push_back(static_cast<float>(x0));
        g.source_y.push_back(static_cast<float>(y0));
        g.target_x.push_back(static_cast<float>(x1));
        g.target_y.push_back(static_cast<float>(y1));
    };
    auto anchor = [&g](double x, double y) {
        g.anchor_x.push_back(static_cast<float>(x));
        g.anchor_y.push_back(static_cast<float>(y));
    };
    const std::size_t n = positions.size();
    for (auto* column : {&g.source_x, &g.source_y, &g.target_x, &g.target_y}) column->reserve(n + 1);
    g.anchor_x.reserve(n);
    g.anchor_y.reserve(n);
    switch (position) {
        case AxisPosition::Top:
            segment(e.left, e.top, e.right, e.top);
            for (double p : positions) segment(p, e.top, p, e.top + kTickLength), anchor(p, e.top + kLabelOffset);
            g.rotation = -90.0f;
            break;
        case AxisPosition::Right:
            segment(e.right, e.bottom, e.right, e.top);
            for (double p : positions) segment(e.right, p, e.right + kTickLength, p), anchor(e.right + kLabelOffset, p);
            break;
        case AxisPosition::Bottom:
            segment(e.left, e.bottom, e.right, e.bottom);
            for (double p : positions)
                segment(p, e.bottom, p, e.bottom - kTickLength), anchor(p, e.bottom - kLabelOffset);
            g.rotation = 90.0f;
            break;
        case AxisPosition::Left:
            segment(e.left, e.bottom, e.left, e.top);
            for (double p : positions) segment(e.left, p, e.left - kTickLength, p), anchor(e.left - kLabelOffset, p);
            g.align_end = true;
            break;
    }
    return g;
}

composite_layer::Sublayers axis_sublayers(const ViewParams& view, AxisGeometry g, layers::text_layer::Texts labels,
                                          std::string line_id, std::string text_id) {
    using numeric_data::NumericData;
    using render_traits::UnitsMode;
    // Margins of 0 make the plot rectangle the whole output, so pixel positions are
    // output pixels.
    const render_traits::MarginParams whole_output{0.0f, 0.0f, 0.0f, 0.0f};
    composite_layer::Sublayers sublayers;

    layers::line_layer::LineLayerParams line;
    line.layer_id = std::move(line_id);
    line.bounds = whole_output;
    line.data_unit_mode_x = UnitsMode::Pixels;
    line.data_unit_mode_y = UnitsMode::Pixels;
    line.stroke_width_unit_mode = UnitsMode::Pixels;
    line.stroke_width = render_traits::SizeMode{1.0f};
    line.stroke_opacity = std::nullopt;
    line.stroke_color = std::nullopt;
    line.model_matrix = std::nullopt;
    line.source_position_x = NumericData::from_vector(std::move(g.source_x));
    line.source_position_y = NumericData::from_vector(std::move(g.source_y));
    line.target_position_x = NumericData::from_vector(std::move(g.target_x));
    line.target_position_y = NumericData::from_vector(std::move(g.target_y));
    sublayers.push_back(std::make_unique<layers::line_layer::LineLayer>(view.clone(), std::move(line)));

    if (labels->empty()) return sublayers;
    layers::text_layer::TextLayerParams text;
    text.layer_id = std::move(text_id);
    text.bounds = whole_output;
    text.data_unit_mode_x = UnitsMode::Pixels;
    text.data_unit_mode_y = UnitsMode::Pixels;
    text.text_size_unit_mode = UnitsMode::Pixels;
    text.text_size = 12.0f;
    text.text_align_mode = g.align_end ? layers::text_layer::TextAlignMode::End : layers::text_layer::TextAlignMode::Start;
    text.text_baseline_mode = layers::text_layer::TextBaselineMode::Middle;
    text.text_rotation = g.rotation;
    text.position_x = NumericData::from_vector(std::move(g.anchor_x));
    text.position_y = NumericData::from_vector(std::move(g.anchor_y));
    text.text_vec = std::move(labels);
    sublayers.push_back(std::make_unique<layers::text_layer::TextLayer>(view.clone(), std::move(text)));
    return sublayers;
}

// ---- The layer ------------------------------------------------------------------------

std::vector<double> AxisLinearLayer::resolve_ticks(double a, double b) const {
    return axis_linear_layer::resolve_ticks(params_, a, b);
}

std::string AxisLinearLayer::resolve_tick_label(std::size_t i, double v) const {
    return axis_linear_layer::resolve_tick_label(params_, i, v);
}

composite_layer::Sublayers AxisLinearLayer::build_sublayers() const {
    const AxisLinearLayerParams& p = params_;
    const bool horizontal = p.position == AxisPosition::Top || p.position == AxisPosition::Bottom;
    std::pair<double, double> domain;
    if (p.domain) {
        domain = *p.domain;
    } else {
        // Ticks of a view narrower than the doubles about it would stand at one value:
        // refused as the marks over it are.
        using render_traits::UnitsMode;
        placement::check_view_holds_doubles(view_, horizontal ? UnitsMode::Data : UnitsMode::Pixels,
                                                     horizontal ? UnitsMode::Pixels : UnitsMode::Data);
        const viewport::Bounds visible = viewport::get_bounds(view_);
        domain = horizontal ? std::pair<double, double>{visible.x_min, visible.x_max}
                            : std::pair<double, double>{visible.y_min, visible.y_max};
    }
    const AxisEdges edges = axis_edges(view_);
    const d3::scale::ScaleLinear scale{domain, axis_range(p.position, edges), false};

    const std::vector<double> ticks = resolve_ticks(domain.first, domain.second);
    std::vector<double> positions;
    std::vector<std::string> labels;
    positions.reserve(ticks.size());
    labels.reserve(ticks.size());
    for (const double tick : ticks) positions.push_back(scale.scale(tick));
    labels = resolve_tick_labels(p, ticks);
    AxisGeometry geometry = axis_geometry(p.position, edges, positions);
    for (std::size_t i = 0; i < p.label_offsets.size() && i < geometry.anchor_x.size(); ++i) {
        geometry.anchor_x[i] += p.label_offsets[i][0];
        geometry.anchor_y[i] += p.label_offsets[i][1];
    }
    return axis_sublayers(view_, std::move(geometry),
                          std::make_shared<const std::vector<std::string>>(std::move(labels)),
                          fmt::format("{}_axis_layer_line_sublayer", p.layer_id),
                          fmt::format("{}_axis_layer_text_sublayer", p.layer_id));
}

render_traits::LayerPtr make_axis_linear_layer(const json::Json& params, const ViewParams& view) {
    return layers::mark_layer::make<AxisLinearLayer>(params, view, read_axis_linear_layer_params);
}

KELVO_REGISTER_LAYER("AxisLinearLayer", make_axis_linear_layer);

}  // namespace kelvo::composite_layers::axis_linear_layer
