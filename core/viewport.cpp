#include "core/viewport.hpp"

namespace kelvo::viewport {

using render_traits::AspectRatioAlignmentMode;
using render_traits::AspectRatioMode;

Bounds get_bounds(const render_traits::ViewParams& view) {
    const render_traits::MarginParams margins = view.margins.value_or(render_traits::MarginParams{});
    const double hm = static_cast<double>(margins.left()) + margins.right();
    const double vm = static_cast<double>(margins.top()) + margins.bottom();

    // ex, ey are the reciprocals of the aspect-ratio matrix's scales.
    double ex = 1.0, ey = 1.0;
    if (view.aspect_ratio_mode != AspectRatioMode::Ignore) {
        const double a = (static_cast<double>(view.width) - hm) / (static_cast<double>(view.height) - vm);
        if (view.aspect_ratio_mode == AspectRatioMode::Contain) {
            if (a > 1.0) ex = a;
            else if (a < 1.0) ey = 1.0 / a;
        } else {
            if (a > 1.0) ey = 1.0 / a;
            else if (a < 1.0) ex = a;
        }
    }
    double ox = 0.0, oy = 0.0;
    if (view.aspect_ratio_alignment_mode == AspectRatioAlignmentMode::Start) {
        ox = ex - 1.0;
        oy = ey - 1.0;
    } else if (view.aspect_ratio_alignment_mode == AspectRatioAlignmentMode::End) {
        ox = 1.0 - ex;
        oy = 1.0 - ey;
    }
    double zx = 1.0, zy = 1.0, cx = 0.0, cy = 0.0;
    if (view.camera_view) {
        const auto& c = *view.camera_view;
        zx = c[0];
        zy = c[5];
        cx = c[12];
        cy = c[13];
    }
    // ((e - c) / z + 1) / 2, summed as ((z - c) + e) / z / 2: a camera framing [0, 1e-30]
    // has a zoom and a translation both near 1e30, whose difference is the edge.
    const auto edge = [](double e, double z, double c) { return ((z - c) + e) / z * 0.5; };
    return Bounds{
        edge(-1.0 - (ex - 1.0) + ox, zx, cx),
        edge(1.0 + (ex - 1.0) + ox, zx, cx),
        edge(-1.0 - (ey - 1.0) + oy, zy, cy),
        edge(1.0 + (ey - 1.0) + oy, zy, cy),
    };
}

}  // namespace kelvo::viewport
