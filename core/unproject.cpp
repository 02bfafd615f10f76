#include "core/unproject.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/error.hpp"
#include "core/placement/gpu_placement.hpp"
#include "core/picking_geometry.hpp"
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
    Mat4d forward = data_to_normalized(camera, view.aspect_ratio_mode, view.aspect_ratio_alignment_mode, iw / ih);
    // Each row scaled by a power of two that brings its factors near 1, and the screen point
    // with it: a view 1e300 wide has factors near 1e-300, whose products, and so the
    // determinant, underflow to 0 unscaled. Powers of two scale exactly: where nothing
    // underflows, the point found is the same to the bit.
    std::array<int, 4> row_exponent{};
    for (std::size_t r = 0; r < 4; ++r) {
        double m = 0.0;
        for (std::size_t c = 0; c < 3; ++c) m = std::max(m, std::fabs(forward[c * 4 + r]));  // column-major
        row_exponent[r] = placement::scale_exponent(m, false);
        for (std::size_t c = 0; c < 4; ++c) forward[c * 4 + r] = std::ldexp(forward[c * 4 + r], -row_exponent[r]);
    }
    auto inverse = picking_geometry::invert(forward);
    if (!inverse) fail("Forward projection matrix is not invertible");
    const Vec4<double> d = mul_vec(*inverse, Vec4<double>{std::ldexp(xa / iw, -row_exponent[0]),
                                                          std::ldexp(yb / ih, -row_exponent[1]), 0.0,
                                                          std::ldexp(1.0, -row_exponent[3])});
    return render_traits::DataCoord{render_traits::DataCoord2d{d.x, d.y}};
}

}  // namespace kelvo::viewport
