#include "core/viewport.hpp"

namespace kelvo::viewport {

using render_traits::AspectRatioAlignmentMode;
using render_traits::AspectRatioMode;

Bounds get_bounds(const render_traits::ViewParams& view) {
    const render_traits::MarginParams margins = view.margins.value_or(render_traits::MarginParams{});
    const float hm = margins.left() + margins.right();
    const float vm = margins.top() + margins.bottom();

    // ex, ey are the reciprocals of the aspect-ratio matrix's scales.
    float ex = 1.0f, ey = 1.0f;
    if (view.aspect_ratio_mode != AspectRatioMode::Ignore) {
        const float a = (static_cast<float>(view.width) - hm) / (static_cast<float>(view.height) - vm);
        if (view.aspect_ratio_mode == AspectRatioMode::Contain) {
            if (a > 1.0f) ex = a;
            else if (a < 1.0f) ey = 1.0f / a;
        } else {
            if (a > 1.0f) ey = 1.0f / a;
            else if (a < 1.0f) ex = a;
        }
    }
    float ox = 0.0f, oy = 0.0f;
    if (view.aspect_ratio_alignment_mode == AspectRatioAlignmentMode::Start) {
        ox = ex - 1.0f;
        oy = ey - 1.0f;
    } else if (view.aspect_ratio_alignment_mode == AspectRatioAlignmentMode::End) {
        ox = 1.0f - ex;
        oy = 1.0f - ey;
    }
    float zx = 1.0f, zy = 1.0f, cx = 0.0f, cy = 0.0f;
    if (view.camera_view) {
        const auto& c = *view.camera_view;
        zx = c[0];
        zy = c[5];
        cx = c[12];
        cy = c[13];
    }
    return Bounds{
        ((-1.0f - cx - (ex - 1.0f) + ox) / zx + 1.0f) * 0.5f,
        ((1.0f - cx + (ex - 1.0f) + ox) / zx + 1.0f) * 0.5f,
        ((-1.0f - cy - (ey - 1.0f) + oy) / zy + 1.0f) * 0.5f,
        ((1.0f - cy + (ey - 1.0f) + oy) / zy + 1.0f) * 0.5f,
    };
}

}  // namespace kelvo::viewport
