#include "core/layers/mark_svg.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/color_mode.hpp"
#include "core/layers/mark_records.hpp"
#include "core/number_text.hpp"
#include "core/two/svg.hpp"

namespace kelvo::layers::mark_layer {

// ---- SVG ------------------------------------------------------------------------------

void append_group(two::SvgContext& svg, const PlotRect& rect, const std::string& layer_id,
                  std::vector<two::TwoElement> marks) {
    // Margins that leave the plot area no inside show nothing of the layer, as the raster's
    // empty viewport does: no group, rather than a clip rectangle of negative size.
    if (!(rect.width > 0.0f && rect.height > 0.0f)) return;
    two::TwoElement::Group group;
    group.translate = std::pair<double, double>{rect.left, rect.top};
    group.id = layer_id;
    group.children = std::move(marks);
    if (!svg.clip) {
        group.clip_rect = std::array<double, 4>{0.0, 0.0, rect.width, rect.height};
        two::svg::update_svg(svg, {two::TwoElement(std::move(group))});
        return;
    }
    // One clip path, the parts within the plot rectangle in the group's own coordinates:
    // a clipped group inside another one is more than some renderers get right.
    std::vector<std::array<double, 4>> parts;
    for (const auto& [x0, y0, x1, y1] : *svg.clip) {
        const double left = std::max(x0 - rect.left, 0.0), top = std::max(y0 - rect.top, 0.0);
        const double right = std::min(x1 - rect.left, static_cast<double>(rect.width));
        const double bottom = std::min(y1 - rect.top, static_cast<double>(rect.height));
        if (left < right && top < bottom) parts.push_back({left, top, right - left, bottom - top});
    }
    if (parts.empty()) return;
    const std::size_t before = svg.current.children.size();
    two::svg::update_svg(svg, {two::TwoElement(std::move(group))});
    // The writer leaves out a group it cannot place.
    if (svg.current.children.size() == before) return;
    std::get<two::svg::Element>(svg.current.children.back().value).set("clip-path", two::svg::clip_path_url(svg, parts));
}

double svg_number(float value) {
    if (!std::isfinite(value)) return value;
    // from_chars, unlike strtod, ignores the process locale.
    const std::string text = shortest_text(value);
    double out = value;
    std::from_chars(text.data(), text.data() + text.size(), out);
    return out;
}


two::TwoColor background_color(const std::optional<render_traits::Rgb8>& rgb) {
    const render_traits::Rgb8 c = rgb.value_or(kBackgroundGrey);
    return two::TwoColor::Rgb{c[0], c[1], c[2]};
}

std::array<float, 2> quantitative_domain(const std::optional<render_traits::ColorMode>& mode) {
    if (mode) {
        if (const auto* q = std::get_if<render_traits::QuantitativeParams>(&mode->value); q && q->domain) {
            return {q->domain->first, q->domain->second};
        }
    }
    return {0.0f, 1.0f};
}

two::TwoColor svg_color(const std::optional<render_traits::ColorMode>& mode, std::size_t i,
                        std::array<float, 2> domain) {
    const std::uint32_t bgr = color_mode::cpu_fill_color(mode, i, domain);
    return two::TwoColor::Rgb{static_cast<std::uint8_t>(bgr & 0xFFu), static_cast<std::uint8_t>((bgr >> 8) & 0xFFu),
                              static_cast<std::uint8_t>((bgr >> 16) & 0xFFu)};
}

two::TwoColor element_color(const std::optional<render_traits::ColorMode>& mode, std::size_t i, bool background,
                            const std::optional<render_traits::Rgb8>& background_rgb) {
    if (background) return background_color(background_rgb);
    return svg_color(mode, i, quantitative_domain(mode));
}

}  // namespace kelvo::layers::mark_layer
