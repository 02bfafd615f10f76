#include "core/unproject.hpp"

#include "core/error.hpp"
#include "core/positioning.hpp"

namespace kelvo::viewport {

namespace {
// Inverse by adjugate over determinant, in f32 like the forward matrix.
std::optional<positioning::Mat4> invert(const positioning::Mat4& m) {
    std::array<float, 16> inv{};
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] + m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] - m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] + m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] - m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] - m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] + m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] - m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] + m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] + m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] - m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] + m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] - m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] - m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] + m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] - m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] + m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    if (det == 0.0f) return std::nullopt;
    for (float& v : inv) v /= det;
    return inv;
}
}  // namespace

std::optional<render_traits::DataCoord> unproject(const render_traits::ViewParams& view,
                                                  const std::optional<render_traits::MarginParams>& margins, float screen_x,
                                                  float screen_y) {
    using namespace positioning;
    const render_traits::MarginParams m = margins ? *margins : view.margins.value_or(render_traits::MarginParams{});
    Mat4 camera = view.camera_view ? *view.camera_view : identity();
    float yb = screen_y - m.bottom();
    float ih = static_cast<float>(view.height) - m.top() - m.bottom();
    if (yb > ih || yb < 0.0f) return std::nullopt;
    float xa = screen_x - m.left();
    if (xa < 0.0f) return std::nullopt;
    float iw = static_cast<float>(view.width) - m.left() - m.right();
    if (xa > iw) return std::nullopt;
    Mat4 a = get_aspect_ratio_mat(view.aspect_ratio_mode, view.aspect_ratio_alignment_mode, iw / ih);
    const Mat4 norm_to_ndc = multiply(translation(-1.0f, -1.0f, 0.0f), scaling(2.0f, 2.0f, 1.0f));
    const Mat4 ndc_to_norm = multiply(translation(0.5f, 0.5f, 0.0f), scaling(0.5f, 0.5f, 1.0f));
    Mat4 forward = multiply(multiply(ndc_to_norm, multiply(a, camera)), norm_to_ndc);
    auto inverse = invert(forward);
    if (!inverse) fail("Forward projection matrix is not invertible");
    Vec4 d = mul_vec(*inverse, Vec4{xa / iw, yb / ih, 0.0f, 1.0f});
    return render_traits::DataCoord{render_traits::DataCoord2d{d.x, d.y}};
}

}  // namespace kelvo::viewport
