/*
 * Places data on the CPU in double precision, following the matrix layout and order the header
 * describes. data_to_clip composes the aspect-ratio matrix, the camera and a fixed 0..1 to -1..1
 * map, and data_to_normalized maps that result back to 0..1. clip_placement and place build on
 * those products, and each axis picks its own unit mode. get_point_position and get_point_size
 * share place and differ only in the fourth coordinate passed in.
 */
#include "core/positioning.hpp"

namespace kelvo::positioning {

using render_traits::AspectRatioAlignmentMode;
using render_traits::AspectRatioMode;
using render_traits::UnitsMode;

Mat4d widened(const std::optional<Mat4>& m) {
    // With no model matrix the identity is returned, so callers can multiply by the result
    // unconditionally.
    if (!m) return identity<double>();
    Mat4d out{};
    for (std::size_t i = 0; i < 16; ++i) out[i] = (*m)[i];
    return out;
}

std::optional<Mat4d> invert(const Mat4d& m) {
    // Cofactor expansion; the layout (row or column major) does not matter for the inverse.
    Mat4d inv{};
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
             m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
             m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
             m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
              m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
             m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
             m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
             m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
              m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
             m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
              m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
              m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
             m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
              m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    // This is a Laplace expansion along elements 0..3. Before the division, inv[0], inv[4], inv[8]
    // and inv[12] already hold their cofactors, so the determinant costs four products.
    const double det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    if (det == 0.0) return std::nullopt;
    for (double& x : inv) x /= det;
    return inv;
}

Mat4d get_aspect_ratio_mat(AspectRatioMode mode, AspectRatioAlignmentMode alignment, double aspect) {
    double sx = 1.0, sy = 1.0;
    // Comparisons with NaN are false, so a NaN aspect leaves both scales at 1.
    if (mode == AspectRatioMode::Contain) {
        // Contain shrinks the longer side so that the square -1..1 fits the area. For example,
        // aspect 2 gives sx = 0.5 and sy = 1. Cover instead grows the shorter side: aspect 2 gives
        // sy = 2.
        if (aspect > 1.0) sx = 1.0 / aspect;
        else if (aspect < 1.0) sy = aspect;
    } else if (mode == AspectRatioMode::Cover) {
        if (aspect > 1.0) sy = aspect;
        else if (aspect < 1.0) sx = 1.0 / aspect;
    }
    double tx = 0.0, ty = 0.0;
    // Start keeps the low edge fixed. With sx = 0.5, x spans -0.5..0.5, and tx = -0.5 shifts that
    // to -1..0. End shifts it to 0..1 instead. Any other alignment leaves the scaled range
    // centred.
    if (alignment == AspectRatioAlignmentMode::Start) {
        tx = sx - 1.0;
        ty = sy - 1.0;
    } else if (alignment == AspectRatioAlignmentMode::End) {
        tx = 1.0 - sx;
        ty = 1.0 - sy;
    }
    return multiply(translation<double>(tx, ty, 0.0), scaling<double>(sx, sy, 1.0));
}

Mat4d data_to_clip(const Mat4d& camera_view, AspectRatioMode mode, AspectRatioAlignmentMode alignment,
                   double aspect) {
    // Computed once: x maps to 2x - 1, so 0..1 becomes -1..1.
    static const Mat4d norm_to_ndc = multiply(translation<double>(-1.0, -1.0, 0.0), scaling<double>(2.0, 2.0, 1.0));
    return multiply(multiply(get_aspect_ratio_mat(mode, alignment, aspect), camera_view), norm_to_ndc);
}

Mat4d data_to_normalized(const Mat4d& camera_view, AspectRatioMode mode, AspectRatioAlignmentMode alignment,
                         double aspect) {
    // Computed once: x maps to 0.5x + 0.5, which undoes the map to -1..1 applied inside
    // data_to_clip.
    static const Mat4d ndc_to_norm = multiply(translation<double>(0.5, 0.5, 0.0), scaling<double>(0.5, 0.5, 1.0));
    return multiply(ndc_to_norm, data_to_clip(camera_view, mode, alignment, aspect));
}

Vec2d ClipPlacement::at(double px, double py) const {
    // Evaluates the two stored affine rows at model point (px, py). The model's z is taken as 0,
    // and its w as 1.
    return {x[0] * px + x[1] * py + x[2], y[0] * px + y[1] * py + y[2]};
}

ClipPlacement clip_placement(const Mat4d& camera_view, AspectRatioMode mode, AspectRatioAlignmentMode alignment,
                             double width, double height, UnitsMode x_units, UnitsMode y_units,
                             const std::optional<Mat4>& model_matrix) {
    const Mat4d model = widened(model_matrix);
    // Only Data axes read this product. The model matrix is applied first, then data_to_clip.
    const Mat4d data = multiply(data_to_clip(camera_view, mode, alignment, width / height), model);
    // Rows 0 and 1 of a matrix applied to (x, y, 0, 1): columns 0, 1 and 3.
    const auto row = [](const Mat4d& m, int r) { return std::array<double, 3>{m[r], m[4 + r], m[12 + r]}; };
    // Pixels and Normalized axes skip the camera and the aspect-ratio matrix. Pixels first divides
    // by the area's size. For example, a width of 800 with an identity model turns px = 400 into
    // 0.5 and then into clip x 2·0.5 - 1 = 0.
    const auto axis = [&](int r, UnitsMode units, double size) {
        if (units == UnitsMode::Data) return row(data, r);
        std::array<double, 3> n = row(model, r);
        if (units == UnitsMode::Pixels)
            for (double& v : n) v /= size;
        // From the 0-1 space of the plot area to clip space.
        return std::array<double, 3>{2.0 * n[0], 2.0 * n[1], 2.0 * n[2] - 1.0};
    };
    return ClipPlacement{axis(0, x_units, width), axis(1, y_units, height)};
}

namespace {

// Position (w = 1) and size (w = 0) share every step; w = 0 lets translations drop out.
Vec2d place(const Mat4d& camera_view, UnitsMode x_units, UnitsMode y_units, AspectRatioMode mode,
            AspectRatioAlignmentMode alignment, const std::optional<Mat4>& model_matrix, double x, double y,
            double width, double height, double w) {
    const Mat4d model = widened(model_matrix);
    const Vec4<double> v{x, y, 0.0, w};
    Vec2d pixels{x, y};
    const bool x_data = x_units == UnitsMode::Data;
    const bool y_data = y_units == UnitsMode::Data;
    // The model-only result is needed whenever at least one axis is not Data. A Data axis still
    // gets overwritten below.
    if (!(x_data && y_data)) {
        const Vec4<double> orig = mul_vec(model, v);
        // A Normalized value is a fraction of the area. For example, 0.25 across a width of 800
        // lands at 200 pixels, while a Pixels value passes through as the model gives it.
        pixels.x = x_units == UnitsMode::Normalized ? orig.x * width : orig.x;
        pixels.y = y_units == UnitsMode::Normalized ? orig.y * height : orig.y;
        // With no Data axis, the camera and aspect-ratio work is skipped entirely.
        if (!x_data && !y_data) return pixels;
    }
    // A Data axis goes through model, camera and aspect ratio into 0..1 and is then scaled by the
    // area's size. The aspect passed is width over height.
    const Mat4d transform = multiply(data_to_normalized(camera_view, mode, alignment, width / height), model);
    const Vec4<double> p = mul_vec(transform, v);
    // Each axis is taken from its own path, so mixed modes (for example x in Data and y in Pixels)
    // combine in a single result.
    return {x_data ? p.x * width : pixels.x, y_data ? p.y * height : pixels.y};
}

}  // namespace

Vec2d get_point_position(const Mat4d& camera_view, UnitsMode x_units, UnitsMode y_units, AspectRatioMode mode,
                         AspectRatioAlignmentMode alignment, const std::optional<Mat4>& model_matrix, double x,
                         double y, double width, double height) {
    // w = 1 keeps the translations of the model, camera, aspect and normalizing matrices.
    return place(camera_view, x_units, y_units, mode, alignment, model_matrix, x, y, width, height, 1.0);
}

Vec2d get_point_size(const Mat4d& camera_view, UnitsMode x_units, UnitsMode y_units, AspectRatioMode mode,
                     AspectRatioAlignmentMode alignment, const std::optional<Mat4>& model_matrix, double x, double y,
                     double width, double height) {
    // w = 0 drops every translation. A size of (10, 0) in data units therefore comes out as just
    // its scaled length, whatever the camera's pan.
    return place(camera_view, x_units, y_units, mode, alignment, model_matrix, x, y, width, height, 0.0);
}

}  // namespace kelvo::positioning
