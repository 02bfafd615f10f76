// The range of data coordinates the plot area shows, for a camera that only zooms and
// pans: the inverse of the placement in positioning for the corners of the area.
#pragma once

#include "core/render_traits.hpp"

namespace kelvo::viewport {

// In double, as the camera is read: a view of an hour at 1.7e9 seconds has edges that
// 32-bit floats put 128 seconds apart.
struct Bounds {
    double x_min = 0.0;
    double x_max = 1.0;
    double y_min = 0.0;
    double y_max = 1.0;
    bool operator==(const Bounds&) const = default;
};

// Uses the request's margins (not a layer's own bounds) and reads only the camera's
// zoom (elements 0 and 5) and pan (elements 12 and 13).
Bounds get_bounds(const render_traits::ViewParams& view);

}  // namespace kelvo::viewport
