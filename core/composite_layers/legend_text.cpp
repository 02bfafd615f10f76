#include "core/composite_layers/legend_text.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <utility>

#include "core/fonts/builtin_fonts.hpp"

namespace kelvo::composite_layers::legend_text {

namespace {

// Between a moved text's ink and the ink it keeps clear of.
constexpr double kClearance = 1.0;
// Ink this far past a canvas edge is the glyph bitmaps' rim and the overshoot of round
// letters above the ascender line: a text that reaches no further stays where it is.
constexpr double kSlack = 0.5;

// The least shift that brings [lo, hi] wholly inside [0, extent], 0 for a span within
// the slack of it; a span longer than the extent keeps its low end in when `keep_low`,
// else its high end.
double into(double lo, double hi, double extent, bool keep_low) {
    if (lo >= -kSlack && hi <= extent + kSlack) return 0.0;
    if (hi - lo > extent) return keep_low ? -lo : extent - hi;
    return lo < 0.0 ? -lo : extent - hi;
}

float finite_or_zero(double v) { return std::isfinite(v) ? static_cast<float>(v) : 0.0f; }

}  // namespace

double text_width(const std::string& text) {
    // The layers name no family, so they draw in the built-in face.
    return layers::text_layer::text_width(fonts::default_face(), std::string(layers::text_layer::kDefaultFontKey), text,
                                          kTextSize);
}

std::vector<std::optional<InkBox>> ink_boxes(std::span<const std::string> texts, std::span<const double> x,
                                             std::span<const double> y, TextAlignMode align,
                                             TextBaselineMode baseline, float rotation) {
    std::vector<std::optional<InkBox>> boxes = layers::text_layer::text_ink_boxes(
        fonts::default_face(), std::string(layers::text_layer::kDefaultFontKey), texts, kTextSize, align, baseline);
    // Clockwise on screen is clockwise with y down: with y up, (u, v) turns to
    // (u cos a + v sin a, v cos a - u sin a).
    const double a = static_cast<double>(rotation) * std::numbers::pi / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (!boxes[i]) continue;
        const InkBox b = *boxes[i];
        InkBox turned{INFINITY, -INFINITY, INFINITY, -INFINITY};
        for (const double u : {b.left, b.right}) {
            for (const double v : {b.bottom, b.top}) {
                const double tx = u * c + v * s, ty = v * c - u * s;
                turned.left = std::min(turned.left, tx);
                turned.right = std::max(turned.right, tx);
                turned.bottom = std::min(turned.bottom, ty);
                turned.top = std::max(turned.top, ty);
            }
        }
        boxes[i] = InkBox{turned.left + x[i], turned.right + x[i], turned.bottom + y[i], turned.top + y[i]};
    }
    return boxes;
}

std::array<float, 2> fit(const InkBox& box, Along along, double width, double height, std::span<const InkBox> avoid) {
    double dx = into(box.left, box.right, width, true);
    double dy = into(box.bottom, box.top, height, false);
    const bool on_x = along == Along::X;
    // The text's span along its direction, and across it where the canvas put it.
    const double lo = on_x ? box.left : box.bottom, hi = on_x ? box.right : box.top;
    const double across_lo = on_x ? box.bottom + dy : box.left + dx, across_hi = on_x ? box.top + dy : box.right + dx;
    const double extent = on_x ? width : height;
    double& shift = on_x ? dx : dy;

    // The shifts that would bring the text within the clearance of a box it faces.
    std::vector<std::pair<double, double>> blocked;
    for (const InkBox& other : avoid) {
        const double other_lo = on_x ? other.bottom : other.left, other_hi = on_x ? other.top : other.right;
        if (!(other_lo < across_hi && across_lo < other_hi)) continue;
        const double a = on_x ? other.left : other.bottom, b = on_x ? other.right : other.top;
        blocked.emplace_back(a - kClearance - hi, b + kClearance - lo);
    }
    // The shifts that keep the text inside the canvas, the one chosen above among them.
    const double lowest = std::min(-lo, shift), highest = std::max(extent - hi, shift);
    auto clear = [&](double t) {
        if (t < lowest || t > highest) return false;
        return std::none_of(blocked.begin(), blocked.end(), [t](const auto& b) { return b.first < t && t < b.second; });
    };
    std::optional<double> best;
    auto consider = [&](double t) {
        if (clear(t) && (!best || std::fabs(t) < std::fabs(*best))) best = t;
    };
    consider(shift);
    for (const auto& [from, to] : blocked) consider(from), consider(to);
    if (best) shift = *best;
    return {finite_or_zero(dx), finite_or_zero(dy)};
}

double drop_below(std::span<const InkBox> group, std::span<const InkBox> above) {
    double drop = 0.0;
    for (const InkBox& g : group) {
        for (const InkBox& a : above) {
            if (a.left < g.right && g.left < a.right && g.bottom < a.top + kClearance)
                drop = std::max(drop, g.top + kClearance - a.bottom);
        }
    }
    return std::isfinite(drop) ? drop : 0.0;
}

InkBox moved(const InkBox& box, std::array<float, 2> shift) {
    return InkBox{box.left + shift[0], box.right + shift[0], box.bottom + shift[1], box.top + shift[1]};
}

render_traits::LayerPtr screen_text_layer(const render_traits::ViewParams& view, std::string layer_id,
                                          const Elements<double>& x, const Elements<double>& y,
                                          std::vector<std::string> texts, TextAlignMode align,
                                          TextBaselineMode baseline) {
    using render_traits::UnitsMode;
    layers::text_layer::TextLayerParams text;
    text.layer_id = std::move(layer_id);
    text.position_x = numeric_data::position_column(x);
    text.position_y = numeric_data::position_column(y);
    text.text_vec = std::make_shared<const std::vector<std::string>>(std::move(texts));
    text.bounds = kWholeOutput;
    text.data_unit_mode_x = UnitsMode::Pixels;
    text.data_unit_mode_y = UnitsMode::Pixels;
    text.text_size = kTextSize;
    text.text_size_unit_mode = UnitsMode::Pixels;
    text.text_align_mode = align;
    text.text_baseline_mode = baseline;
    return std::make_unique<layers::text_layer::TextLayer>(view.clone(), std::move(text));
}

}  // namespace kelvo::composite_layers::legend_text
