/*
 * Finds a layer's widest stroke in plot pixels by turning each candidate width into pixels and
 * keeping the largest.
 */
#include "core/placement/stroke_widths.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "core/placement/coordinate_columns.hpp"

namespace kelvo::placement {

double widest_pixels(const PixelPlacement& placement, UnitsMode units, const std::optional<render_traits::SizeMode>& width,
                     float absent, const std::optional<double>& background_width) {
    double per_unit = 1.0;
    if (units == UnitsMode::Normalized) per_unit = placement.rect.height;
    if (units == UnitsMode::Data) {
        const positioning::Vec2d d = placement.data_size(1.0);
        // One data unit's pixel extent along x and y; the longer one is used, so extents of (3,
        // -5) give 5 pixels per unit.
        per_unit = std::max(std::fabs(d.x), std::fabs(d.y));
    }
    // Starting at zero makes the result 0 when no width counts.
    double widest = 0.0;
    const auto take = [&](double w) {
        const double px = w * per_unit;
        if (px > widest) widest = px;  // NaN never is, nor a negative width, which draws nothing
    };
    if (!width) {
        take(absent);
    } else if (const auto* uniform = std::get_if<double>(&width->value)) {
        take(*uniform);
    } else {
        // The lowest and highest finite per-instance widths; none, so nothing is taken, when no
        // value is finite.
        const auto range = finite_range(std::get<render_traits::InstancedSizeParams>(width->value).values);
        if (range) {
            take((*range)[0]);
            take((*range)[1]);
        }
    }
    if (background_width) take(*background_width);
    return widest;
}

}  // namespace kelvo::placement
