/*
 * Formats a TwoColor as an SVG colour string, scaling its 8-bit alpha to a fraction.
 */
#include "core/two/shapes.hpp"

#include <fmt/format.h>

namespace kelvo::two {

std::string TwoColor::to_string() const {
    if (const auto* c = std::get_if<Rgb>(&value)) return fmt::format("rgb({}, {}, {})", c->r, c->g, c->b);
    const auto& c = std::get<Rgba>(value);
    // Alpha 128 gives 128/255 = 0.50196, printed as 0.5020.
    return fmt::format("rgba({}, {}, {}, {:.4f})", c.r, c.g, c.b, static_cast<double>(c.a) / 255.0);
}

}  // namespace kelvo::two
