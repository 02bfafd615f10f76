#include "core/unproject.hpp"

#include "core/error.hpp"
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
    const Mat4d forward = data_to_normalized(camera, view.aspect_ratio_mode, view.aspect_ratio_alignment_mode, iw / ih);
    auto inverse = picking_geometry::invert(forward);
    if (!inverse) fail("Forward projection matrix is not invertible");
    const Vec4<double> d = mul_vec(*inverse, Vec4<double>{xa / iw, yb / ih, 0.0, 1.0});
    return render_traits::DataCoord{render_traits::DataCoord2d{d.x, d.y}};
}

}  // namespace kelvo::viewport
