#include "core/composite_layers/axis_linear_layer.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "core/d3/scale.hpp"
#include "core/error.hpp"
#include "core/layers/line_layer.hpp"
#include "core/layers/mark_layer.hpp"
#include "core/number_text.hpp"
#include "core/numeric_cast.hpp"
#include "core/placement/pixel_placement.hpp"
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

// The multiples k·s of the step s (its sign the direction from a to b) that lie in [a, b],
// k from ceil(a / s) on, each the value `at(k)`: none for a count that is negative, not a
// number or past 16.
template <class At>
std::vector<double> multiples_within(double a, double b, double s, At at) {
    const double start = std::ceil(a / s);
    const auto count = saturating_cast<std::size_t>(std::ceil(std::floor(b / s) - start + 1.0));
    std::vector<double> ticks;
    if (count > 16) return ticks;
    ticks.reserve(count);
    const double lo = std::fmin(a, b), hi = std::fmax(a, b);
    for (std::size_t i = 0; i < count; ++i) {
        const double v = at(start + static_cast<double>(i));
        if (lo <= v && v <= hi) ticks.push_back(v);
    }
    return ticks;
}

std::vector<double> multiples_within(double a, double b, double s) {
    return multiples_within(a, b, s, [s](double k) { return s * k; });
}

// The multiple k of the decimal step m·10^e as the double nearest it, the value its label
// names. k·m is a whole number the doubles hold exactly below 2^53 and 10^|e| up to 10^22
// is a double, so one division or product rounds once; the step as a double times k
// would carry the step's own rounding k times over (at 1.7e9 in steps of 2e-6, two steps
// of the doubles, so a tick labelled 1.700000000000004e9 stood where that value's mark
// does not).
double decimal_multiple(double k, double m, int e) {
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const double whole = k * m;
    const int magnitude = e < 0 ? -e : e;
    if (std::fabs(whole) < 0x1p53 && magnitude <= 22) {
        const double power = kPowers[magnitude];
        return e < 0 ? whole / power : whole * power;
    }
    return whole * std::pow(10.0, e);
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
    const int e = saturating_cast<int>(std::floor(std::log10(c)));
    const double p = std::pow(10.0, e);
    const double r = c / p;
    double m = 1.0;  // the step is m·10^e
    if (r >= 7.0710678118654755) m = 10.0;
    else if (r >= 3.1622776601683795) m = 5.0;
    else if (r >= 1.4142135623730951) m = 2.0;
    const double s = m * p;
    const double direction = b < a ? -1.0 : 1.0;
    // A decimal step's multiples stand at the doubles nearest them, up to half the
    // spacing of the doubles off their even places: a sixteenth of a step at most where
    // the step spans 8 spacings or more, and there they stay apart and are counted as
    // they are (the rule gives 6 to 16 of them).
    constexpr double kLeastSpacings = 8.0;
    const double spacing = double_spacing(std::fmax(std::fabs(a), std::fabs(b)));
    if (s >= kLeastSpacings * spacing) {
        std::vector<double> ticks =
            multiples_within(a, b, direction * s, [=](double k) { return decimal_multiple(direction * k, m, e); });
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

// The value a label reads as; NaN where it reads as none.
double read_back(const std::string& label) {
    double v = std::numeric_limits<double>::quiet_NaN();
    std::from_chars(label.data(), label.data() + label.size(), v);
    return v;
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

std::vector<std::string> format_tick_values(std::span<const double> values, bool naming) {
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
        for (std::size_t i = 0; i < values.size() && apart && naming; ++i)
            apart = !std::isfinite(values[i]) || std::fabs(values[i]) < zero_below || read_back(labels[i]) == values[i];
        if (apart || decimals == kMostDecimals) return labels;
    }
}

std::vector<std::string> resolve_tick_labels(const AxisLinearLayerParams& params, std::span<const double> ticks) {
    std::vector<std::string> labels = format_tick_values(ticks, !params.tick_values);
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
        g.source_x.push_back(x0);
        g.source_y.push_back(y0);
        g.target_x.push_back(x1);
        g.target_y.push_back(y1);
    };
    auto anchor = [&g](double x, double y) {
        g.anchor_x.push_back(x);
        g.anchor_y.push_back(y);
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
    line.source_position_x = numeric_data::position_column(g.source_x);
    line.source_position_y = numeric_data::position_column(g.source_y);
    line.target_position_x = numeric_data::position_column(g.target_x);
    line.target_position_y = numeric_data::position_column(g.target_y);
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
    text.position_x = numeric_data::position_column(g.anchor_x);
    text.position_y = numeric_data::position_column(g.anchor_y);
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
    const std::vector<double> ticks = resolve_ticks(domain.first, domain.second);
    std::vector<std::string> all_labels = resolve_tick_labels(p, ticks);
    std::vector<double> positions;
    std::vector<std::string> labels;
    std::vector<std::size_t> shown;  // the ticks drawn, by their index among all
    positions.reserve(ticks.size());
    if (p.domain) {
        const d3::scale::ScaleLinear scale{domain, axis_range(p.position, edges), false};
        for (std::size_t i = 0; i < ticks.size(); ++i) {
            // Ticks are drawn wherever the domain puts them, however far off the axis,
            // but one past what a double holds has no place at all: only a given tick
            // value can lie so far out of the domain.
            const double position = scale.scale(ticks[i]);
            if (std::isinf(position))
                fail("tick_values[{}]: Cannot draw a tick at {} on the domain [{}, {}]: it would stand {} pixels along "
                     "the axis",
                     i, ticks[i], domain.first, domain.second, position);
            positions.push_back(position);
            shown.push_back(i);
        }
    } else {
        // A tick stands where a mark of its value stands. The view's ends as doubles lie
        // up to half a step of the doubles from where the camera puts them, a sixtieth
        // of a view thirty steps wide, so the ticks are placed as the marks are rather
        // than spread between those ends, and one that lands past an end of the axis
        // by more than half a pixel is left out with its label.
        using render_traits::UnitsMode;
        const placement::PixelPlacement at(view_, std::nullopt, horizontal ? UnitsMode::Data : UnitsMode::Pixels,
                                           horizontal ? UnitsMode::Pixels : UnitsMode::Data, std::nullopt);
        const auto [first, last] = axis_range(p.position, edges);
        for (std::size_t i = 0; i < ticks.size(); ++i) {
            const double position = horizontal ? edges.left + at.position(ticks[i], 0.0).x
                                               : edges.bottom + at.position(0.0, ticks[i]).y;
            if (position < first - 0.5 || position > last + 0.5) continue;
            positions.push_back(position);
            shown.push_back(i);
        }
    }
    for (const std::size_t i : shown) labels.push_back(std::move(all_labels[i]));
    AxisGeometry geometry = axis_geometry(p.position, edges, positions);
    for (std::size_t j = 0; j < shown.size(); ++j) {
        if (shown[j] >= p.label_offsets.size()) continue;
        geometry.anchor_x[j] += p.label_offsets[shown[j]][0];
        geometry.anchor_y[j] += p.label_offsets[shown[j]][1];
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
