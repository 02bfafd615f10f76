#include "core/placement/unproject.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/error.hpp"
#include "core/placement/exact_placement.hpp"
#include "core/positioning.hpp"

namespace kelvo::viewport {

std::optional<render_traits::DataCoord> unproject(const render_traits::ViewParams& view,
                                                  const std::optional<render_traits::MarginParams>& margins, float screen_x,
                                                  float screen_y) {
    using namespace positioning;
    const render_traits::MarginParams m = margins ? *margins : view.margins.value_or(render_traits::MarginParams{});
    const Mat4d camera = view.camera_view ? *view.camera_view : identity<double>();
    const double yb = static_cast<double>(screen_y) - m.bottom();
    const double ih = static_cast<double>(view.height) - m.top() - m.bottom();
    if (yb > ih || yb < 0.0) return std::nullopt;
    const double xa = static_cast<double>(screen_x) - m.left();
    if (xa < 0.0) return std::nullopt;
    const double iw = static_cast<double>(view.width) - m.left() - m.right();
    if (xa > iw) return std::nullopt;
    // A camera that keeps x and y apart from z and w (every 2-D camera) places data as the
    // marks are placed: the point is found by the one exact placement, to the nearest
    // double, where the plain inverse of a view a few dozen steps of the doubles wide is
    // off by several steps.
    const bool flat = camera[3] == 0.0 && camera[7] == 0.0 && camera[8] == 0.0 && camera[9] == 0.0 &&
                      camera[10] != 0.0 && camera[11] == 0.0 && camera[15] == 1.0;
    if (flat) {
        const placement::ExactPlacement place =
            placement::exact_placement(camera, view.aspect_ratio_mode, view.aspect_ratio_alignment_mode, iw, ih,
                                       render_traits::UnitsMode::Data, render_traits::UnitsMode::Data, std::nullopt);
        const double cx = 2.0 * (xa / iw) - 1.0, cy = 2.0 * (yb / ih) - 1.0;
        const auto d = place.unplace(cx, cy);
        if (!d) fail("Forward projection matrix is not invertible");
        // With what the doubles found leave out of the point: integers 1 apart at 1.7e18
        // lie between two of them.
        const Vec2d rest = place.remainder(*d, cx, cy);
        return render_traits::DataCoord{render_traits::DataCoord2d{d->x, d->y, rest.x, rest.y}};
    }
    const Mat4d forward = data_to_normalized(camera, view.aspect_ratio_mode, view.aspect_ratio_alignment_mode, iw / ih);
    const auto inverse = placement::scaled_inverse(forward);
    if (!inverse) fail("Forward projection matrix is not invertible");
    const Vec4<double> d = mul_vec(*inverse, Vec4<double>{xa / iw, yb / ih, 0.0, 1.0});
    return render_traits::DataCoord{render_traits::DataCoord2d{d.x, d.y}};
}

}  // namespace kelvo::viewport
