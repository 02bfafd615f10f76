// How wide the strokes of a layer may be, in plot pixels: how far its marks reach past
// their geometry, and whether some stroke is far wider than the plot area.
#pragma once

#include <optional>

#include "core/placement/pixel_placement.hpp"
#include "core/render_traits.hpp"
#include "core/scalar_mode.hpp"

namespace kelvo::placement {

// The widest a stroke may be, in pixels: every value of `width` (or `absent` when there is
// none) and the background width when given. Data widths by the longer of their two
// extents, Normalized ones as a fraction of the inner height. Values that are not numbers
// are passed over, and so are negative ones, which draw nothing.
double widest_pixels(const PixelPlacement& placement, UnitsMode units, const std::optional<render_traits::SizeMode>& width,
                     float absent, const std::optional<double>& background_width);

// widest_pixels of a record's stroke: its `stroke_width` in its `stroke_width_unit_mode`
// (`absent` when it has none), and its `background_stroke_width` where
// `enable_background_stroke_width` lets it apply.
template <class Params>
double widest_stroke(const PixelPlacement& placement, const Params& p, float absent) {
    return widest_pixels(placement, p.stroke_width_unit_mode, p.stroke_width, absent,
                         p.enable_background_stroke_width ? p.background_stroke_width : std::nullopt);
}

}  // namespace kelvo::placement
